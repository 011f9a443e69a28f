#pragma once
// The input form's connection test: one worker thread at a time that starts the object under
// test (the live object for a capture device, the file player for a network or SRT address),
// waits for its first picture and reports what it saw. Every report reaches the form through
// its callbacks, posted to the thread of the form's context object (the user-interface thread);
// the worker touches no control.

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "sdk/MPlatform.h"

class InputConnectionTest {
 public:
  // What the operator chose, read on the user-interface thread when the test starts.
  struct Request {
    int source = -1;  // the form's input source: 0 device, 1 network, 2 SRT
    QString srtHost, srtPort;
    int srtMode = 0;  // 0 caller, 1 listener, 2 rendezvous
    QString url;
    bool audio = false, video = false;  // the preview's sound and picture
  };
  // Each is called on the context's thread; an empty one is skipped.
  struct Callbacks {
    std::function<void()> started;
    std::function<void(const QString& text)> status;
    // The SRT address that the test opens, for the form's URL field.
    std::function<void(const QString& url)> urlResolved;
    // The object under test was started: the form may show its preview.
    std::function<void(const std::shared_ptr<IMObject>& object, bool audio, bool video)> objectStarted;
    // The first picture came; whether the recording would store the source as it comes.
    std::function<void(bool storedAsItComes)> firstFrame;
    // The worker is done (FimThread): the form judges the object's state and calls join().
    std::function<void()> finished;
  };

  // How long a test waits for the first picture. SRT may take up to ten seconds to connect;
  // the margin keeps a slow machine from failing a source that does answer.
  static constexpr int kWaitMs = 12000;

  InputConnectionTest(QObject* context, Callbacks callbacks);
  // Abandons a running test and waits for its worker.
  ~InputConnectionTest();
  InputConnectionTest(const InputConnectionTest&) = delete;
  InputConnectionTest& operator=(const InputConnectionTest&) = delete;

  // Starts a test of `live` (source 0) or `file` (sources 1 and 2); false while one runs.
  bool start(const Request& request, std::shared_ptr<MLive> live, std::shared_ptr<MFile> file);
  bool running() const { return MyThreadInput.joinable(); }
  // The worker's verdict: a picture arrived before the wait ran out. Read after `finished`.
  bool frameReceived() const { return frameReceived_; }
  // Joins a worker that has finished (from `finished`).
  void join();
  // Asks a running worker to stop waiting for a picture, and waits for it.
  void abandon();

 private:
  void run(Request request, std::shared_ptr<MLive> live, std::shared_ptr<MFile> file);
  std::shared_ptr<IMObject> startDevice(const std::shared_ptr<MLive>& live);
  std::shared_ptr<IMObject> startAddress(const Request& request, const std::shared_ptr<MFile>& file);
  void waitForFirstFrame(IMObject& object);
  void post(std::function<void()> f);

  QObject* context_;
  Callbacks callbacks_;
  // Who touches what: the worker alone drives the object under test while it runs; the
  // context's thread starts it, joins it and reads the verdict once it has finished.
  // abandon_ asks the worker to stop waiting; frameReceived_ is its verdict.
  std::thread MyThreadInput;
  std::atomic<bool> abandon_{false};
  std::atomic<bool> frameReceived_{false};
};
