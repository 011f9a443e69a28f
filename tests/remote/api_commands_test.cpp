// The API against a command table of its own, without a window: each route presses its own
// button and nothing else, a refusal names why, and the status reads the snapshot it is given.
#include "engine/OperatorCommands.h"
#include "remote/ApiServer.h"
#include "remote/HttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

const QByteArray kToken(64, '3');

kv::remote::HttpRequest post(const QByteArray& path, const QByteArray& body = {}) {
  kv::remote::HttpRequest r;
  r.method = "POST";
  r.path = path;
  r.body = body;
  r.headers.append({"authorization", "Bearer " + kToken});
  return r;
}

QJsonObject json(const kv::remote::HttpResponse& r) { return QJsonDocument::fromJson(r.body).object(); }

// A station whose buttons are all available unless a case says otherwise; every action is
// written down in `log` in the order it ran.
struct Station {
  QStringList log;
  std::map<std::string, kv::engine::ControlState> buttons;
  kv::engine::LockState lock{true, true, true, QStringLiteral("LOCK OFF")};
  kv::engine::StreamControl stream;
  kv::engine::StatusSnapshot snapshot;
  bool playStaysEnabled = false;

  kv::engine::ButtonCommand button(const std::string& name) {
    buttons[name] = kv::engine::ControlState{true, true, true};
    return {[this, name] { return buttons[name]; },
            [this, name] {
              log << QString::fromStdString(name);
              if (name == "play" && !playStaysEnabled) buttons[name].enabledItself = false;
            }};
  }

  kv::engine::OperatorCommands commands() {
    kv::engine::OperatorCommands c;
    c.acceptsCommands = [] { return true; };
    c.snapshot = [this] { return snapshot; };
    c.lock = [this] { return lock; };
    c.record = button("record");
    c.stopRecording = button("stopRecording");
    c.play = button("play");
    c.pause = button("pause");
    c.stop = button("stop");
    c.rewind = button("rewind");
    c.forward = button("forward");
    c.goTo = button("goTo");
    c.stream = button("stream");
    c.typeDelay = [this](const QString& d) { log << QStringLiteral("delay ") + d; };
    c.typeTime = [this](const QString& t) { log << QStringLiteral("time ") + t; };
    c.stepForward = [this] { log << QStringLiteral("stepForward"); };
    c.stepBack = [this] { log << QStringLiteral("stepBack"); };
    c.streamControl = [this] { return stream; };
    c.timeline = [] { return kv::engine::PlayerTimeline{}; };
    return c;
  }
};

TEST(ApiCommands, EachRoutePressesItsOwnButtonOnly) {
  struct Case {
    const char* path;
    const char* body;
    QStringList pressed;
  };
  const Case cases[] = {
      {"/api/v1/recording/start", "", {"record"}},
      {"/api/v1/recording/stop", "", {"stopRecording"}},
      {"/api/v1/transport/play", "", {"play"}},
      {"/api/v1/transport/pause", "", {"pause"}},
      {"/api/v1/transport/stop", "", {"stop"}},
      {"/api/v1/transport/rewind", "", {"rewind"}},
      {"/api/v1/transport/forward", "", {"forward"}},
      {"/api/v1/transport/goto", R"({"delay": 5})", {"delay 5.00", "goTo"}},
      {"/api/v1/transport/goto", R"({"time": "14:03:27"})", {"time 14:03:27", "goTo"}},
      {"/api/v1/transport/step", R"({"direction": "back", "frames": 3})", {"stepBack", "stepBack", "stepBack"}},
      {"/api/v1/transport/step", R"({"direction": "forward"})", {"stepForward"}},
      {"/api/v1/stream/start", "", {"stream"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Station s;
    kv::remote::ApiServer api(s.commands(), kToken);
    const kv::remote::HttpResponse r = api.handle(post(c.path, c.body));
    EXPECT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(s.log, c.pressed);
  }
}

TEST(ApiCommands, RefusalsNameTheReasonAndPressNothing) {
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    std::function<void(Station&)> arrange;
    int status;
    QString error;
  };
  const Case cases[] = {
      {"locked transport", "/api/v1/transport/pause", "",
       [](Station& s) {
         s.buttons["pause"].enabled = false;  // its panel is disabled, the button itself is not
         s.lock.transportEnabledItself = false;
         s.lock.text = QStringLiteral("LOCKED");
       },
       409, QStringLiteral("the transport is locked (LOCKED)")},
      {"button off by itself", "/api/v1/transport/rewind", "",
       [](Station& s) { s.buttons["rewind"] = {true, false, false}; }, 409, QStringLiteral("<< is not available now")},
      {"steps while locked", "/api/v1/transport/step", R"({"direction": "forward"})",
       [](Station& s) {
         s.lock.transportEnabled = false;
         s.lock.text = QStringLiteral("LOCKED");
       },
       409, QStringLiteral("the transport is locked (LOCKED)")},
      {"already streaming", "/api/v1/stream/start", "",
       [](Station& s) { s.stream = {false, true, eMS_Running}; }, 409, QStringLiteral("already streaming")},
      {"stream worker busy", "/api/v1/stream/stop", "", [](Station& s) { s.stream = {true, true, eMS_Closed}; }, 409,
       QStringLiteral("the stream is being started or stopped; try again when it is done")},
      {"unexpected field", "/api/v1/transport/stop", R"({"now": true})", [](Station&) {}, 400,
       QStringLiteral("unexpected field \"now\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s;
    kv::engine::OperatorCommands commands = s.commands();
    c.arrange(s);
    kv::remote::ApiServer api(std::move(commands), kToken);
    const kv::remote::HttpResponse r = api.handle(post(c.path, c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(json(r)[QStringLiteral("error")].toString().startsWith(c.error)) << r.body.toStdString();
    EXPECT_TRUE(s.log.isEmpty()) << s.log.join(QLatin1Char(',')).toStdString();
  }
}

TEST(ApiCommands, PlayWithoutABufferIsNotTakenForAStart) {
  Station s;
  s.playStaysEnabled = true;  // PLAY without a buffer file leaves the button as it was
  kv::remote::ApiServer api(s.commands(), kToken);
  const kv::remote::HttpResponse r = api.handle(post("/api/v1/transport/play"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json(r)[QStringLiteral("error")].toString(), QStringLiteral("nothing to play: the delay buffer does not exist yet"));
  EXPECT_EQ(s.log, QStringList{QStringLiteral("play")});
}

TEST(ApiCommands, StatusReadsTheSnapshot) {
  Station s;
  kv::engine::StatusSnapshot& n = s.snapshot;
  n.playingBuffer = true;
  n.inPoint = 2;
  n.outPoint = 0;  // no out point: the length is the duration
  n.duration = 30;
  n.position = 12;
  n.countdownShown = true;
  n.countdownSeconds = 0;  // shown but run out: not counting
  n.countdownText = QStringLiteral("stale");
  n.stream = {true, true, eMS_Running};
  n.droppedRenderer = 4;
  kv::remote::ApiServer api(s.commands(), kToken);
  const QJsonObject o = api.status();
  const QJsonObject player = o[QStringLiteral("player")].toObject();
  EXPECT_EQ(player[QStringLiteral("length")].toDouble(), 30);
  // Without the player's own measure, the lag is what is buffered beyond the position.
  EXPECT_EQ(o[QStringLiteral("delay")].toObject()[QStringLiteral("measured_seconds")].toDouble(), 18);
  EXPECT_FALSE(o[QStringLiteral("countdown")].toObject()[QStringLiteral("active")].toBool());
  EXPECT_EQ(o[QStringLiteral("countdown")].toObject()[QStringLiteral("text")].toString(), QString());
  // While a worker drives the writer its state is unknown, not "transmitting".
  const QJsonObject stream = o[QStringLiteral("stream")].toObject();
  EXPECT_TRUE(stream[QStringLiteral("state_code")].isNull());
  EXPECT_FALSE(stream[QStringLiteral("transmitting")].toBool());
  const QJsonObject dropped = o[QStringLiteral("dropped_frames")].toObject();
  EXPECT_EQ(dropped.keys(), QStringList{QStringLiteral("renderer")});

  n.playingBuffer = false;
  EXPECT_TRUE(api.status()[QStringLiteral("delay")].toObject()[QStringLiteral("measured_seconds")].isNull());
}

}  // namespace
