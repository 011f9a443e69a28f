// What the two VU meters of a main window cost the user-interface thread: two frames, each
// bound to a running media object, refreshing every 100 ms and painting offscreen, for a while
// (20 s by default). Prints the UI thread's CPU time over that period as a share of one core.
// Goal: under 2 %.
//
//   vu_ui_cost [seconds] [live|player]
//
// live (default): two live objects on the built-in test pattern with its tone.
// player: two players looping a clip with a tone on 8 channels, made with the ffmpeg command.

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QTimer>
#include <QWidget>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "audio/UFrameVU.h"
#include "platform/Log.h"
#include "sdk/MPlatform.h"

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

std::shared_ptr<MLive> startPattern() {
  auto live = MLiveCreate();
  if (!live) return nullptr;
  const MResult set = live->DeviceSet("video", "Test Pattern", "");
  if (set.failed()) {
    std::fprintf(stderr, "test pattern not available: %s\n", set.message.c_str());
    return nullptr;
  }
  const MResult start = live->ObjectStart(nullptr);
  if (start.failed()) {
    std::fprintf(stderr, "live object did not start: %s\n", start.message.c_str());
    return nullptr;
  }
  return live;
}

// Eight channels of tone at levels from -3 to -45 dB, so that every strip moves.
QString makeClip(const QString& folder) {
  const QString path = folder + "/vu_clip.mkv";
  QString expr;
  for (int c = 0; c < 8; ++c) expr += QString("%1%2*sin(2*PI*440*t)").arg(c ? "|" : "").arg(0.7 / (c + 1) / (c + 1));
  QProcess ff;
  ff.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "color=c=gray:s=640x360:r=25:d=10", "-f", "lavfi", "-i",
                      "aevalsrc=" + expr + ":s=48000:d=10", "-c:v", "libx264", "-preset", "ultrafast",
                      "-c:a", "pcm_s16le", "-shortest", path});
  if (!ff.waitForFinished(120000) || ff.exitCode() != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", ff.readAllStandardError().constData());
    return {};
  }
  return path;
}

std::shared_ptr<MFile> startPlayer(const QString& clip) {
  auto player = MFileCreate();
  if (!player) return nullptr;
  const MResult name = player->FileNameSet(clip.toStdString(), "loop=true");
  const MResult play = name.ok() ? player->FilePlayStart() : name;
  if (play.failed()) {
    std::fprintf(stderr, "player did not start: %s\n", play.message.c_str());
    return nullptr;
  }
  return player;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  kv::log::init("vu_ui_cost");
  kv::log::setLevel(kv::log::Level::Warning);
  kv::log::routeFfmpeg();
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

  const bool usePlayers = argc > 2 && std::string(argv[2]) == "player";
  QTemporaryDir tmp;
  std::shared_ptr<IMObject> objIn, objOut;
  if (usePlayers) {
    const QString clip = makeClip(tmp.path());
    if (clip.isEmpty()) return 1;
    objIn = startPlayer(clip);
    objOut = startPlayer(clip);
  } else {
    objIn = startPattern();
    objOut = startPattern();
  }
  if (!objIn || !objOut) return 1;

  // The main window's bottom panels: two frames of about the size they have there.
  QWidget window;
  window.resize(1280, 160);
  auto* layout = new QHBoxLayout(&window);
  auto* frameIn = new TFrameVU(&window);
  auto* frameOut = new TFrameVU(&window);
  layout->addWidget(frameIn);
  layout->addWidget(frameOut);
  window.show();
  QApplication::processEvents();

  frameIn->SetControlledObject(objIn);
  frameOut->SetControlledObject(objOut);

  // Settle: first frames, rebuild for the real channel count, first paints.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 2000) QApplication::processEvents(QEventLoop::AllEvents, 50);

  const double cpu0 = threadCpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
  app.exec();
  const double cpu = threadCpuSeconds() - cpu0;
  const double elapsed = wall.nsecsElapsed() / 1e9;

  const TAudioChannel* ch0 = frameIn->GetChannel(0);
  std::printf("vu_ui_cost (%s): 2 frames x 16 strips, refresh every %d ms, %.1f s\n",
              usePlayers ? "players" : "live objects", TFrameVU::kUpdateIntervalMs, elapsed);
  std::printf("  valid channels: in %d, out %d; strip 0 of IN last showed %.1f dB (before gain %.1f dB)\n",
              frameIn->RealChannelCount(), frameOut->RealChannelCount(), ch0 ? ch0->Level() : -999.0,
              ch0 ? ch0->LevelOrg() : -999.0);
  std::printf("  UI thread CPU: %.3f s = %.2f %% of one core (goal < 2 %%)\n", cpu, 100.0 * cpu / elapsed);

  frameIn->SetControlledObject(nullptr);
  frameOut->SetControlledObject(nullptr);
  objIn->ObjectClose();
  objOut->ObjectClose();
  return 0;
}
