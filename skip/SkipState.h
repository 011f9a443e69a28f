#pragma once
// The skip state shared by the skip editor, the recording start, the player's frame callback
// and the playback tick, and the skip list with the step that advances it.
//
// Threads: the list (SkipArray) and skip_disable belong to the user-interface thread. The
// active skip's values, dblFilePos and delay are atomics because the frame callback reads them
// (and sets InBlack) on the player's media thread.

#include <QString>

#include <array>
#include <atomic>
#include <vector>

// The active skip (seconds on the delayed-playback file's time line).
extern std::atomic<int> skip_flag;         // 0 none, 1 "ByPass", 2 "Fade"
extern std::atomic<double> Skip_IN;
extern std::atomic<double> Skip_OUT;
extern std::atomic<double> Skip_Time;      // progress of a "Fade" black phase, 0.5 per tick
extern std::atomic<bool> InBlack;          // set by the frame callback, cleared by the play timer
extern std::atomic<double> dblFilePos;     // the player's position at the last play-timer tick
extern std::atomic<double> delay;          // the delay in effect since the last START

// One skip-list entry: IN and OUT as time codes, the action's caption, IN and OUT in seconds
// as text (user locale's separator), the action's index.
using SkipEntry = std::array<QString, 6>;

// The skip list in the order the entries were saved; entry 0 is the next or current skip.
extern std::vector<SkipEntry> SkipArray;
// True while the skip editor is open: the list does not advance then.
extern bool skip_disable;

// Advances the list (agenda timer, every 800 ms): drops entry 0 once the position has passed its
// OUT and others follow, then makes entry 0 the active skip.
void processaArray();
// Whether entry `index` overlaps the next one (its OUT after the next one's IN).
bool CheckIntegrigadeArray(int index);

namespace kv::skip {

// Captions of the actions by index: "None", "ByPass", "Fade".
QString ActionCaption(int action);
// The action index of a caption (exact), or -1.
int ActionFromCaption(const QString& caption);
// Seconds as cells 3 and 4 hold them: up to 15 significant digits, the user locale's decimal
// separator, no group separator.
QString SecondsCell(double seconds);
// An entry from its parts; the time codes are those of `in` and `out` unless given.
SkipEntry MakeEntry(double in, double out, int action, const QString& labelIn = {},
                    const QString& labelOut = {});
// Cells 3, 4 and 5 read back as the list step reads them (malformed text gives 0).
double EntryIn(const SkipEntry& e);
double EntryOut(const SkipEntry& e);
int EntryAction(const SkipEntry& e);

// Makes entry 0 the active skip. With an empty list there is no active skip any more: a
// deleted entry must not go on being applied.
void LoadActiveFromFirst();

}  // namespace kv::skip
