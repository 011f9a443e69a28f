/*
 * Gives tests unique folders, event-loop waiting and build paths, taking its roots from
 * environment variables.
 */
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>
#include <QUuid>

namespace kv::test {

QString freshFolder(const QString& name) {
  QString root = qEnvironmentVariable("KV_TEST_TMP");
  if (root.isEmpty()) root = QDir::tempPath();
  // Eight hex digits of a new UUID keep repeated calls with one name apart.
  QString path = root + "/" + name + "-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
  QDir().mkpath(path);
  return path;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    // One last check catches a condition met during the final sleep.
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

QString builtProgram(const QString& relativePath) {
  return qEnvironmentVariable("KV_BUILD_DIR") + "/" + relativePath;
}

}  // namespace kv::test
