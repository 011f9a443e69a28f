/*
 * Keeps the active skip and the skip list, and makes entry 0 of the list the active skip. Entries
 * are rows of text, so MakeEntry writes the numbers as text and EntryIn, EntryOut and EntryAction
 * read them back. processaArray drops an entry the position has passed and then calls
 * LoadActiveFromFirst, which hands the bounds and the action to the frame callback through the
 * atomics.
 */
#include "skip/SkipState.h"

#include "platform/TimeTexts.h"
#include "skip/SkipList.h"

#include <QLocale>

std::atomic<int> skip_flag{0};
std::atomic<double> Skip_IN{0.0};
std::atomic<double> Skip_OUT{0.0};
std::atomic<double> Skip_Time{0.0};
std::atomic<bool> InBlack{false};
std::atomic<double> dblFilePos{0.0};
std::atomic<double> delay{0.0};

std::vector<SkipEntry> SkipArray;
bool skip_disable = false;

namespace kv::skip {

QString ActionCaption(int action) {
  switch (action) {
    case 1: return QStringLiteral("ByPass");
    case 2: return QStringLiteral("Fade");
    default: return QStringLiteral("None");
  }
}

int ActionFromCaption(const QString& caption) {
  for (int i = 0; i <= 2; ++i)
    if (caption == ActionCaption(i)) return i;
  return -1;
}

QString SecondsCell(double seconds) {
  QLocale local;
  // Without this, 3600.5 could become "3.600,5" under a comma locale; it is written as "3600,5".
  local.setNumberOptions(QLocale::OmitGroupSeparator);
  return local.toString(seconds, 'g', 15);
}

SkipEntry MakeEntry(double in, double out, int action, const QString& labelIn, const QString& labelOut) {
  return {labelIn.isEmpty() ? DBLTime2Timecode(in) : labelIn,
          labelOut.isEmpty() ? DBLTime2Timecode(out) : labelOut,
          ActionCaption(action),
          SecondsCell(in),
          SecondsCell(out),
          QString::number(action)};
}

double EntryIn(const SkipEntry& e) { return StrToFloat_Universal(e[3]); }
double EntryOut(const SkipEntry& e) { return StrToFloat_Universal(e[4]); }
int EntryAction(const SkipEntry& e) {
  bool ok = false;
  const int v = e[5].trimmed().toInt(&ok);
  return ok ? v : 0;
}

void LoadActiveFromFirst() {
  if (SkipArray.empty()) {
    // Writes only when a skip is still loaded. The flag is cleared before the bounds.
    if (skip_flag.load() != 0 || Skip_OUT.load() != 0) {
      skip_flag.store(0);
      InBlack.store(false);
      Skip_Time.store(0);
      Skip_IN.store(0);
      Skip_OUT.store(0);
    }
    return;
  }
  const SkipEntry& e = SkipArray.front();
  const double in = EntryIn(e), out = EntryOut(e);
  const int flag = EntryAction(e);
  // Unchanged values end here, so repeated calls leave the progress of a running skip alone.
  if (Skip_IN.load() == in && Skip_OUT.load() == out && skip_flag.load() == flag) return;
  // A new span: a black phase of the previous one must not run on with the new bounds, and the
  // frame callback must not see half of the change.
  skip_flag.store(0);
  if (!InBlack.load()) Skip_Time.store(0);
  Skip_IN.store(in);
  Skip_OUT.store(out);
  // Stored last: a reader that sees the new flag also sees both new bounds.
  skip_flag.store(flag);
}

}  // namespace kv::skip

void processaArray() {
  if (SkipArray.empty() || skip_disable) return;
  // With entries 10-20 and 40-50 and the position at 20.5, the first is dropped and 40-50 is
  // loaded below. A sole entry stays after its OUT.
  if (dblFilePos.load() > Skip_OUT.load() && SkipArray.size() > 1 && skip_flag.load() > 0)
    kv::skip::RemoveEntry(0, kv::skip::Origin::Playback);
  kv::skip::LoadActiveFromFirst();
}

bool CheckIntegrigadeArray(int index) {
  // Entry index + 1 must exist: of three entries, 0 and 1 can be compared, 2 gives false.
  if (index < 0 || static_cast<size_t>(index) + 2 > SkipArray.size()) return false;
  const QLocale local;
  auto toNumber = [&local](const QString& t) {
    bool ok = false;
    const double v = local.toDouble(t, &ok);
    return ok ? v : 0.0;
  };
  return toNumber(SkipArray[static_cast<size_t>(index)][4]) > toNumber(SkipArray[static_cast<size_t>(index) + 1][3]);
}
