/*
 * Tries one input on a worker thread and polls it until a picture, an error state, an abandon
 * request or the deadline ends the wait. Control goes from start() to run(), which prepares the
 * object through startDevice() or startAddress(), starts it and enters waitForFirstFrame().
 * Reports go back as closures queued to the context's thread, started first and finished last. The
 * thread handle stays joinable after the worker returns, so join() or abandon() must come before
 * start() accepts another test.
 */
#include "devices/InputConnectionTest.h"

#include <chrono>

#include "platform/GetLocalIP.h"
#include "platform/Log.h"
#include "platform/LogResult.h"

namespace {

constexpr const char* kLog = "inputconfig";

}  // namespace

InputConnectionTest::InputConnectionTest(QObject* context, Callbacks callbacks)
    : context_(context), callbacks_(std::move(callbacks)) {}

InputConnectionTest::~InputConnectionTest() { abandon(); }

bool InputConnectionTest::start(const Request& request, std::shared_ptr<MLive> live, std::shared_ptr<MFile> file) {
  if (MyThreadInput.joinable()) return false;
  // Both flags are reset before the thread exists, so the new worker cannot see the last run's
  // request or verdict.
  abandon_ = false;
  frameReceived_ = false;
  MyThreadInput = std::thread(&InputConnectionTest::run, this, request, std::move(live), std::move(file));
  return true;
}

void InputConnectionTest::join() {
  if (MyThreadInput.joinable()) MyThreadInput.join();
}

void InputConnectionTest::abandon() {
  if (!MyThreadInput.joinable()) return;
  // Set before the join: the wait loop reads it on each turn, so the join need not last the full
  // kWaitMs.
  abandon_ = true;
  MyThreadInput.join();
}

void InputConnectionTest::post(std::function<void()> f) {
  // Queued, so the worker does not wait for the interface thread, which may itself be blocked in
  // abandon() joining this worker.
  QMetaObject::invokeMethod(context_, std::move(f), Qt::QueuedConnection);
}

void InputConnectionTest::run(Request request, std::shared_ptr<MLive> live, std::shared_ptr<MFile> file) {
  post([this] {
    if (callbacks_.started) callbacks_.started();
  });
  std::shared_ptr<IMObject> object;
  // A missing live or file object, or a source such as -1, leaves object null, and the run goes
  // straight to finished.
  if (request.source == 0 && live) object = startDevice(live);
  else if ((request.source == 1 || request.source == 2) && file) object = startAddress(request, file);
  if (object) {
    kv::log::ifFailed(kLog, "ObjectStart", object->ObjectStart(nullptr));
    // The closure holds its own reference, which keeps the object alive until the form has handled
    // the report.
    post([this, object, audio = request.audio, video = request.video] {
      if (callbacks_.objectStarted) callbacks_.objectStarted(object, audio, video);
    });
    waitForFirstFrame(*object);
  }
  post([this] {
    if (callbacks_.finished) callbacks_.finished();
  });
}

std::shared_ptr<IMObject> InputConnectionTest::startDevice(const std::shared_ptr<MLive>& live) {
  kv::log::ifFailed(kLog, "PropsSet device::vanc.capture", live->PropsSet("device::vanc.capture", "true"));
  kv::log::ifFailed(kLog, "PropsSet device::vanc.capture_cc", live->PropsSet("device::vanc.capture_cc", "true"));
  kv::log::ifFailed(kLog, "PropsSet device::vanc.capture_anc", live->PropsSet("device::vanc.capture_anc", "false"));
  kv::log::ifFailed(kLog, "PropsSet device::output.10bit", live->PropsSet("device::output.10bit", "true"));
  kv::log::ifFailed(kLog, "PropsSet device::capture.screen_index", live->PropsSet("device::capture.screen_index", "1"));
  kv::log::ifFailed(kLog, "PropsSet device::capture.external_process",
                    live->PropsSet("device::capture.external_process", "true"));
  return live;
}

std::shared_ptr<IMObject> InputConnectionTest::startAddress(const Request& request,
                                                             const std::shared_ptr<MFile>& file) {
  QString url = request.url;
  if (request.source == 2) {
    kv::log::ifFailed(kLog, "PropsSet file::open_url.max_wait", file->PropsSet("file::open_url.max_wait", "2000"));
    kv::log::ifFailed(kLog, "PropsSet object::watch_dog.lock_maxtime",
                      file->PropsSet("object::watch_dog.lock_maxtime", "1500"));
    post([this] {
      if (callbacks_.status) callbacks_.status(QStringLiteral("Aguarde! Tempo de conexão SRT pode durar até 10 seg."));
    });
    const QString base = QStringLiteral("srt://") + request.srtHost + QStringLiteral(":") + request.srtPort;
    // Any mode other than 1 or 2, including -1 for no choice, falls back to caller.
    if (request.srtMode == 1) url = base + QStringLiteral("?mode=listener");
    else if (request.srtMode == 2) url = base + QStringLiteral("?mode=rendezvous&localip=") + GetLocalIP();
    else url = base + QStringLiteral("?mode=caller");
    // Posted before the address is opened, so the form shows it even when FileNameSet refuses it.
    post([this, url] {
      if (callbacks_.urlResolved) callbacks_.urlResolved(url);
    });
  }
  if (file->FileNameSet(url.toStdString(), "live").failed()) {
    // Nothing to wait for: the address was refused before any connection was tried.
    // The message may repeat the address, which can carry an SRT passphrase.
    kv::log::warning(kLog, "input test: address refused: " + kv::log::RedactUrl(url.toStdString()));
    return nullptr;
  }
  kv::log::ifFailed(kLog, "FilePlayStart", file->FilePlayStart());
  return file;
}

// Starting returns at once; the source opens on its own thread. The test is judged by a picture
// actually arriving, not by the object having been asked to run.
void InputConnectionTest::waitForFirstFrame(IMObject& object) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!abandon_ && std::chrono::steady_clock::now() < deadline) {
    // Starts as closed so that a failed query, which leaves no answer, does not end the wait.
    eMState state = eMS_Closed;
    kv::log::ifFailed(kLog, "ObjectStateGet", object.ObjectStateGet(state), kv::log::Level::Debug);
    if (state == eMS_Error) return;
    MFramePtr frame;
    if (object.ObjectFrameGet(frame, "").ok() && frame) {
      frameReceived_ = true;
      // Stays empty when the object has no properties or the query fails, which then reports
      // "encode".
      std::string asItComes;
      if (auto* props = dynamic_cast<IMProps*>(&object))
        kv::log::ifFailed(kLog, "PropsGet stat::input.stored_as_it_comes",
                          props->PropsGet("stat::input.stored_as_it_comes", asItComes));
      const bool stored = asItComes == "true";
      kv::log::info(kLog, std::string("input test: the recording would ") +
                              (stored ? "store this source as it comes" : "encode this source"));
      post([this, stored] {
        if (callbacks_.firstFrame) callbacks_.firstFrame(stored);
      });
      return;
    }
    // At 50 ms a turn, 12000 ms allow at most about 240 polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
