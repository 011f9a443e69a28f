#pragma once
// Every change of the skip list goes through here, so that each one is written to the skip
// record and, where the buffer is continued across starts, saved beside the buffer.
//
// The skip record ("skip-record.jsonl" in the instance's storage folder) is one JSON object per
// line, appended and synced to disk line by line and never rewritten: what was added, removed
// and applied, from where, the span on the buffer's time line and as wall-clock capture times,
// and for an applied skip when the output left the material and came back to it.
//
// The saved list ("live.sbe.skips" beside the buffer) names the buffer it belongs to (its
// identity), so a list is only ever restored onto the time line it was marked on.
//
// User-interface thread only.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "skip/SkipState.h"

namespace kv::skip {

enum class Origin { Window, Api, Playback };

// The storage folder and the delay buffer file of this instance. Until set, nothing is
// recorded or saved.
void SetStorage(const QString& storageFolder, const QString& bufferFile);
QString RecordPath();
QString SavedListPath();

// Appends an entry (action 1 or 2, out > in) and records it.
void AddEntry(const SkipEntry& entry, Origin origin);
// Removes entry `index` (later ones move up) and records it; false when there is no such entry.
bool RemoveEntry(int index, Origin origin);
// Removes every entry, recording each.
void ClearEntries(Origin origin);
// Raised by every change of the list made here (added, removed, cleared, restored, or the list
// step dropping a passed entry), so that a reader can tell when to read the list again.
std::uint64_t ListRevision();

// The output jumped over the active skip (ByPass) at `leftMs`, or was black from `leftMs` to
// `backMs` (Fade); wall-clock milliseconds since the epoch.
void NoteApplied(int action, double in, double out, qint64 leftMs, qint64 backMs);
// The output dumped the span [from, to] of the buffer's time line (captured from `fromUs` to
// `toUs`, microseconds since the epoch) at the operator's request from `origin`.
void NoteDump(double from, double to, qint64 fromUs, qint64 toUs, Origin origin);
// What moved the output by a jump whose landing the record keeps: a skip applied (its action
// index) or the operator's GO TO.
enum class Jump { ByPass = 1, Fade = 2, GoTo = 3 };
// The record's caption of a jump: the skip action's caption, "GO TO" for a GO TO.
QString JumpCaption(Jump jump);
// After `jump` the output came back at `landed`, not at `asked` (positions on the buffer's time
// line, seconds): a copied stream resumes at the next key frame. `landedUs`: the capture time
// there, microseconds since the epoch (0 unknown).
void NoteLanded(Jump jump, double asked, double landed, qint64 landedUs);
// Skips applied since start, per action index (1 ByPass, 2 Fade).
std::uint64_t AppliedCount(int action);

// Whether "clear_storage" continues the buffer at the next start (its reset-on-open is off).
bool ContinuesBuffer();
// Brings back the list saved for the buffer now on disk, when the clearing mode continues it.
// Returns the number of entries restored.
int RestoreList();

// An entry as the API and the record show it: index, action, positions in seconds and as time
// code, capture times of IN and OUT (ISO 8601, null when the buffer has no frame for them).
QJsonObject EntryJson(const SkipEntry& e, int index);
// The wall-clock capture time of a buffer position as ISO 8601 text with milliseconds and
// offset, or null.
QJsonValue CaptureTimeJson(double position);

// The record, oldest first; lines that are not JSON objects are left out. At most the last
// `limit` lines.
QJsonArray ReadRecord(int limit = 100000);

}  // namespace kv::skip
