/*
 * Keeps the list of skips, writes its history to disk and brings the list back after a restart. A
 * change to the list goes through memory first, then the revision, then one appended record line,
 * then a rewrite of the saved list, and a disk failure in the last two steps is logged without
 * undoing the change. The record and the saved list are separate files: the record only grows,
 * while the saved list mirrors the present entries and is tied to one buffer by its identity.
 * Playback reports what it carried out into the same record without touching the list. SetStorage
 * has to run first, since an empty storage folder turns off writing and restoring, and the shared
 * state has no lock.
 */
#include "skip/SkipList.h"

#include "config/funcoes.h"
#include "platform/Log.h"
#include "platform/PrivateFile.h"
#include "platform/TimeTexts.h"
#include "sdk/BufferTimes.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>

namespace kv::skip {
namespace {

constexpr std::string_view kLog = "skip";

QString g_storage;
QString g_buffer;
// Indexed directly by action number, so slot 0 stays unused. The counts live in memory only and
// start from zero with the process.
std::array<std::uint64_t, 3> g_applied{};
std::uint64_t g_revision = 0;

QString originText(Origin o) {
  switch (o) {
    case Origin::Window: return QStringLiteral("window");
    case Origin::Api: return QStringLiteral("api");
    case Origin::Playback: return QStringLiteral("playback");
  }
  return {};
}

// The fixed offset makes Qt print it in the text, which a plain local time would lack. With an
// offset of one hour, 0 ms becomes 1970-01-01T01:00:00.000+01:00. The offset is the one in force
// now, so a time from before a clock change still names the right instant, though its wall-clock
// hour may differ.
QString isoMs(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
      .toString(Qt::ISODateWithMs);
}

// A write may take only part of the data: of 100 bytes it may accept 60, and the loop goes on with
// the other 40. An interrupted call is repeated; on another error errno is left for the caller to
// log.
bool writeAllFd(int fd, const QByteArray& data) {
  const char* p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

// Reads only a regular file of this user, never through a link and never waiting on a FIFO
// (the record is read on the user-interface thread).
bool openOwnFile(QFile& f, const QString& path) {
  std::string why;
  const int fd = kv::files::openOwnFileForReading(QFile::encodeName(path).toStdString(), &why);
  if (fd < 0) {
    if (!why.empty()) kv::log::warning(kLog, QStringLiteral("%1 not read: %2").arg(path, QString::fromLocal8Bit(why.c_str())));
    return false;
  }
  // On success the descriptor belongs to the QFile, which closes it; on failure it is still ours
  // and has to be closed here.
  if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return false;
  }
  return true;
}

// One line at the end of the record, on disk before this returns. A failure is logged and
// the list change stands: an operator's skip is never refused because the record is not
// writable.
void appendRecord(QJsonObject line) {
  if (g_storage.isEmpty()) return;
  line.insert(QStringLiteral("when"), isoMs(QDateTime::currentMSecsSinceEpoch()));
  // Compact JSON escapes line breaks inside strings, so an object takes exactly one line.
  // ReadRecord depends on that when it splits the file.
  const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
  // Whoever can write the storage folder must not be able to point the record at another
  // file (a link, a FIFO, a hard link): the buffer's own opener refuses those.
  std::string why;
  const int fd = kv::files::openPrivateFile(QFile::encodeName(RecordPath()).toStdString(), O_WRONLY | O_CREAT | O_APPEND, &why);
  if (fd < 0) {
    // Taken before anything else runs, because the text building below may overwrite errno.
    const int err = errno;
    kv::log::error(kLog, QStringLiteral("skip record not written: %1")
                             .arg(QString::fromLocal8Bit(kv::files::openFailureText(QFile::encodeName(RecordPath()).toStdString(), err, why).c_str())));
    return;
  }
  if (!writeAllFd(fd, bytes) || ::fsync(fd) != 0)
    kv::log::error(kLog, QStringLiteral("skip record %1 not written: %2").arg(RecordPath(), QString::fromLocal8Bit(std::strerror(errno))));
  ::close(fd);
}

void recordEntry(const char* event, const SkipEntry& e, int index, Origin origin) {
  QJsonObject o = EntryJson(e, index);
  o.insert(QStringLiteral("event"), QLatin1String(event));
  o.insert(QStringLiteral("origin"), originText(origin));
  appendRecord(o);
}

// The list beside the buffer, replaced as a whole: written to a temporary file, synced, then
// renamed over the old one, so a crash leaves either the old list or the new one.
void saveList() {
  // When the buffer does not carry over to the next run, the stored positions would point at
  // nothing, so no list is kept for it.
  if (g_storage.isEmpty() || !ContinuesBuffer()) return;
  QJsonArray entries;
  for (const SkipEntry& e : SkipArray) {
    QJsonArray cells;
    for (const QString& c : e) cells.append(c);
    entries.append(cells);
  }
  // The identity is stored as text because a JSON number read as a double is exact only up to
  // 2^53: 9007199254740993 would come back as 9007199254740992 and the comparison in RestoreList
  // would fail.
  const QJsonObject doc{{QStringLiteral("buffer"), QString::number(kv::media::BufferIdentity(g_buffer.toStdString()))},
                        {QStringLiteral("entries"), entries}};
  const QByteArray bytes = QJsonDocument(doc).toJson(QJsonDocument::Indented);
  const QString final = SavedListPath();
  const QByteArray tmp = QFile::encodeName(final + QStringLiteral(".tmp"));
  std::string why;
  const int fd = kv::files::openPrivateFile(tmp.toStdString(), O_WRONLY | O_CREAT | O_TRUNC, &why);
  if (fd < 0) {
    // Whatever stands there is left alone: a link planted in its place names someone else's
    // file, and a FIFO or a foreign file is not ours to remove.
    const int err = errno;
    kv::log::error(kLog, QStringLiteral("skip list not saved to %1: %2")
                             .arg(final, QString::fromLocal8Bit(kv::files::openFailureText(tmp.toStdString(), err, why).c_str())));
    return;
  }
  bool ok = writeAllFd(fd, bytes) && ::fsync(fd) == 0;
  ::close(fd);
  // The rename happens only after a complete write and sync; otherwise the old list stays in place
  // and the temporary file is removed.
  ok = ok && ::rename(tmp.constData(), QFile::encodeName(final).constData()) == 0;
  if (!ok) {
    kv::log::error(kLog, QStringLiteral("skip list not saved to %1: %2").arg(final, QString::fromLocal8Bit(std::strerror(errno))));
    ::unlink(tmp.constData());
    return;
  }
  const int dir = ::open(QFile::encodeName(g_storage).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

void SetStorage(const QString& storageFolder, const QString& bufferFile) {
  g_storage = storageFolder;
  g_buffer = bufferFile;
}

QString RecordPath() { return g_storage + QStringLiteral("/skip-record.jsonl"); }
QString SavedListPath() { return g_buffer + QStringLiteral(".skips"); }

// The entry is appended before it is recorded, so its index is the new size minus one: a third
// entry is recorded with index 2.
void AddEntry(const SkipEntry& entry, Origin origin) {
  SkipArray.push_back(entry);
  ++g_revision;
  recordEntry("added", entry, static_cast<int>(SkipArray.size()) - 1, origin);
  saveList();
}

bool RemoveEntry(int index, Origin origin) {
  if (index < 0 || static_cast<size_t>(index) >= SkipArray.size()) return false;
  // Copied before the erase, since the record line still needs the cells of the removed entry.
  const SkipEntry e = SkipArray[static_cast<size_t>(index)];
  SkipArray.erase(SkipArray.begin() + index);
  ++g_revision;
  recordEntry("removed", e, index, origin);
  saveList();
  return true;
}

// Each removal is recorded with index 0 because the front entry goes first: three entries give
// three lines, and replaying them in order empties the list. The revision rises once and the list
// is saved once, even when it was empty already.
void ClearEntries(Origin origin) {
  while (!SkipArray.empty()) {
    const SkipEntry e = SkipArray.front();
    SkipArray.erase(SkipArray.begin());
    recordEntry("removed", e, 0, origin);
  }
  ++g_revision;
  saveList();
}

// Meant to be compared for a difference. It moves with changes made through the functions here,
// not with a direct change to SkipArray.
std::uint64_t ListRevision() { return g_revision; }

void NoteApplied(int action, double in, double out, qint64 leftMs, qint64 backMs) {
  if (action >= 1 && action <= 2) ++g_applied[static_cast<size_t>(action)];
  // The range comes from playback and not from a list position, so no index is written.
  QJsonObject o = EntryJson(MakeEntry(in, out, action), -1);
  o.remove(QStringLiteral("index"));
  o.insert(QStringLiteral("event"), QStringLiteral("applied"));
  o.insert(QStringLiteral("origin"), originText(Origin::Playback));
  o.insert(QStringLiteral("output_left"), isoMs(leftMs));
  o.insert(QStringLiteral("output_back"), isoMs(backMs));
  appendRecord(o);
  kv::log::info(kLog, QStringLiteral("%1 %2 to %3 applied").arg(ActionCaption(action)).arg(in).arg(out));
}

void NoteDump(double from, double to, qint64 fromUs, qint64 toUs, Origin origin) {
  QJsonObject o;
  o.insert(QStringLiteral("event"), QStringLiteral("applied"));
  o.insert(QStringLiteral("action"), QStringLiteral("Dump"));
  o.insert(QStringLiteral("origin"), originText(origin));
  o.insert(QStringLiteral("in"), from);
  o.insert(QStringLiteral("out"), to);
  o.insert(QStringLiteral("in_timecode"), DBLTime2Timecode(from));
  o.insert(QStringLiteral("out_timecode"), DBLTime2Timecode(to));
  o.insert(QStringLiteral("in_captured"), isoMs(fromUs / 1000));
  o.insert(QStringLiteral("out_captured"), isoMs(toUs / 1000));
  o.insert(QStringLiteral("seconds"), to - from);
  appendRecord(o);
  kv::log::info(kLog, QStringLiteral("Dump %1 to %2 (%3 s) from the %4").arg(from).arg(to).arg(to - from).arg(originText(origin)));
}

QString JumpCaption(Jump jump) {
  if (jump == Jump::GoTo) return QStringLiteral("GO TO");
  // The other jumps are cast straight to action numbers, so their enumerator values have to stay
  // in line with those ActionCaption knows.
  return ActionCaption(static_cast<int>(jump));
}

void NoteLanded(Jump jump, double asked, double landed, qint64 landedUs) {
  QJsonObject o;
  o.insert(QStringLiteral("event"), QStringLiteral("landed"));
  o.insert(QStringLiteral("action"), JumpCaption(jump));
  o.insert(QStringLiteral("origin"), originText(Origin::Playback));
  o.insert(QStringLiteral("asked"), asked);
  o.insert(QStringLiteral("landed"), landed);
  o.insert(QStringLiteral("asked_timecode"), DBLTime2Timecode(asked));
  o.insert(QStringLiteral("landed_timecode"), DBLTime2Timecode(landed));
  // An unknown capture time is written as null, so that 0 does not appear as a date in 1970.
  o.insert(QStringLiteral("landed_captured"), landedUs > 0 ? QJsonValue(isoMs(landedUs / 1000)) : QJsonValue());
  o.insert(QStringLiteral("late_seconds"), landed - asked);
  appendRecord(o);
  kv::log::info(kLog, QStringLiteral("%1 landed at %2 instead of %3: the copied stream resumed at a key frame")
                          .arg(JumpCaption(jump))
                          .arg(landed)
                          .arg(asked));
}

std::uint64_t AppliedCount(int action) {
  return action >= 1 && action <= 2 ? g_applied[static_cast<size_t>(action)] : 0;
}

// A setting that throws on reading or is not a number counts as no: " 2 " gives true, "0" and
// "abc" give false.
bool ContinuesBuffer() {
  QString modo;
  try {
    modo = registrar(QStringLiteral("ler"), QStringLiteral("clear_storage"), QStringLiteral("0"));
  } catch (const std::exception&) {
    return false;
  }
  bool ok = false;
  const int v = modo.trimmed().toInt(&ok);
  // Modes 1 and 2 open the buffer without resetting it (1 deletes it on a clean close only, so
  // after a crash its material is still there).
  return ok && (v == 1 || v == 2);
}

// Each early return gives 0 and leaves the list in memory and its revision as they were. A
// successful restore replaces the list instead of merging, and adds no record lines.
int RestoreList() {
  if (g_storage.isEmpty() || !ContinuesBuffer()) return 0;
  QFile f;
  if (!openOwnFile(f, SavedListPath())) return 0;
  QJsonParseError erro{};
  const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &erro);
  if (erro.error != QJsonParseError::NoError || !doc.isObject()) {
    kv::log::warning(kLog, QStringLiteral("saved skip list %1 unreadable: %2").arg(SavedListPath(), erro.errorString()));
    return 0;
  }
  const qint64 identidade = kv::media::BufferIdentity(g_buffer.toStdString());
  // Identity 0 is refused even if the file also holds "0", so two buffers without an identity
  // never match.
  if (identidade == 0 || doc.object().value(QStringLiteral("buffer")).toString() != QString::number(identidade)) {
    kv::log::info(kLog, QStringLiteral("saved skip list belongs to another buffer: not restored"));
    return 0;
  }
  std::vector<SkipEntry> lista;
  for (const QJsonValue& v : doc.object().value(QStringLiteral("entries")).toArray()) {
    const QJsonArray cells = v.toArray();
    // A row with the wrong number of cells or an action other than 1 or 2 is dropped alone: of
    // three rows with one bad, two are restored.
    if (cells.size() != 6) continue;
    SkipEntry e;
    for (int i = 0; i < 6; ++i) e[static_cast<size_t>(i)] = cells[i].toString();
    if (EntryAction(e) < 1 || EntryAction(e) > 2) continue;
    lista.push_back(e);
  }
  SkipArray = std::move(lista);
  ++g_revision;
  LoadActiveFromFirst();
  kv::log::info(kLog, QStringLiteral("%1 skips restored from %2").arg(SkipArray.size()).arg(SavedListPath()));
  return static_cast<int>(SkipArray.size());
}

QJsonValue CaptureTimeJson(double position) {
  if (g_buffer.isEmpty()) return QJsonValue();
  const auto c = kv::media::BufferCaptureTime(g_buffer.toStdString(), position);
  if (!c) return QJsonValue();
  // Adding 500 rounds to the nearest millisecond: 1500 us gives 2 ms, 1499 us gives 1 ms.
  return isoMs((c->captureUs + 500) / 1000);
}

// A negative index leaves the field out. The labels are the stored cells as they stand, while
// times and timecodes are worked out from the entry, and capture times are looked up in the buffer
// at each call, null when not found.
QJsonObject EntryJson(const SkipEntry& e, int index) {
  const double in = EntryIn(e), out = EntryOut(e);
  QJsonObject o;
  if (index >= 0) o.insert(QStringLiteral("index"), index);
  o.insert(QStringLiteral("action"), e[2]);
  o.insert(QStringLiteral("in"), in);
  o.insert(QStringLiteral("out"), out);
  o.insert(QStringLiteral("in_timecode"), DBLTime2Timecode(in));
  o.insert(QStringLiteral("out_timecode"), DBLTime2Timecode(out));
  o.insert(QStringLiteral("in_label"), e[0]);
  o.insert(QStringLiteral("out_label"), e[1]);
  o.insert(QStringLiteral("in_captured"), CaptureTimeJson(in));
  o.insert(QStringLiteral("out_captured"), CaptureTimeJson(out));
  return o;
}

// Returns the newest lines, oldest first. A limit of 0 gives an empty array.
QJsonArray ReadRecord(int limit) {
  QFile f;
  QJsonArray out;
  if (!openOwnFile(f, RecordPath())) return out;
  std::deque<QByteArray> linhas;
  while (!f.atEnd()) {
    QByteArray l = f.readLine().trimmed();
    if (l.isEmpty()) continue;
    linhas.push_back(std::move(l));
    // Only the last lines are held while reading: with limit 2, lines A, B, C leave B and C. Blank
    // lines take no place, but a line that is not a JSON object does and is dropped below, so the
    // result can be shorter than the limit.
    if (static_cast<int>(linhas.size()) > limit) linhas.pop_front();
  }
  for (const QByteArray& l : linhas) {
    const QJsonDocument d = QJsonDocument::fromJson(l);
    if (d.isObject()) out.append(d.object());
  }
  return out;
}

}  // namespace kv::skip
