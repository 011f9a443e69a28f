// The API against a command table of its own, without a window: each route presses its own
// button and nothing else, a refusal names why, and the status reads the snapshot it is given.
#include "engine/OperatorCommands.h"
#include "remote/ApiServer.h"
#include "remote/HttpServer.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

QJsonObject delayOf(const QJsonObject& status) { return status[QStringLiteral("delay")].toObject(); }

// A station whose buttons are all available unless a case says otherwise; every action is
// written down in `log` in the order it ran.
struct Station {
  QStringList log;
  std::map<std::string, kv::engine::ControlState> buttons;
  kv::engine::LockState lock{true, true, true, QStringLiteral("LOCK OFF")};
  kv::engine::StreamControl stream;
  kv::engine::StatusSnapshot snapshot;
  bool playStaysEnabled = false;
  bool acceptsCommands = true;
  // DUMP: the lengths it was asked for (none: the stored one), the delay on air that caps a
  // dump, and its refusal when it gives one.
  std::vector<std::optional<double>> dumpsAsked;
  double storedDumpSeconds = 5;
  double delayOnAir = 30;
  QString dumpRefusal;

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
    c.acceptsCommands = [this] { return acceptsCommands; };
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
    buttons["dump"] = kv::engine::ControlState{true, true, true};
    c.dump.state = [this] { return buttons["dump"]; };
    c.dump.press = [this](std::optional<double> seconds) {
      log << QStringLiteral("dump");
      dumpsAsked.push_back(seconds);
      kv::engine::DumpOutcome outcome;
      if (!dumpRefusal.isEmpty()) {
        outcome.refusal = dumpRefusal;
        return outcome;
      }
      outcome.done = true;
      outcome.seconds = std::min(seconds.value_or(storedDumpSeconds), delayOnAir);
      return outcome;
    };
    c.typeDelay = [this](const QString& d) { log << QStringLiteral("delay ") + d; };
    c.typeTime = [this](const QString& t) { log << QStringLiteral("time ") + t; };
    c.stepForward = [this] { log << QStringLiteral("stepForward"); };
    c.stepBack = [this] { log << QStringLiteral("stepBack"); };
    c.streamControl = [this] { return stream; };
    c.timeline = [] { return kv::engine::PlayerTimeline{}; };
    c.skips.list = [this] {
      kv::engine::SkipListView v;
      v.status.listLength = skipEntries;
      return v;
    };
    c.skips.editing = [this] { return skipEditorOpen; };
    c.skips.add = [this](double in, double out, int action) {
      log << QStringLiteral("skip add %1 %2 %3").arg(in).arg(out).arg(action);
      ++skipEntries;
    };
    c.skips.remove = [this](int index) {
      log << QStringLiteral("skip remove %1").arg(index);
      if (index >= skipEntries) return false;
      --skipEntries;
      return true;
    };
    c.skips.clear = [this] {
      log << QStringLiteral("skip clear");
      skipEntries = 0;
    };
    c.skips.record = [] { return QJsonArray{QJsonObject{{QStringLiteral("event"), QStringLiteral("added")}}}; };
    return c;
  }
  // The skip list: its length, and whether the operator has its editor open.
  int skipEntries = 0;
  bool skipEditorOpen = false;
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
      {"/api/v1/dump", "", {"dump"}},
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

// The skip routes change the list only through the operator commands, and not while the
// operator edits it.
TEST(ApiCommands, SkipRoutesGoThroughTheSkipCommands) {
  struct Case {
    const char* name;
    QByteArray method;
    const char* path;
    const char* body;
    int entries;
    bool editing;
    int status;
    QStringList ran;
  };
  const Case cases[] = {
      {"append", "POST", "/api/v1/skips", R"({"in": 10, "out": 20, "action": "Fade"})", 0, false, 200, {"skip add 10 20 2"}},
      {"append (old path)", "POST", "/api/v1/skip", R"({"in": 1, "out": 2, "action": "bypass"})", 0, false, 200, {"skip add 1 2 1"}},
      {"remove one", "DELETE", "/api/v1/skips/1", "", 2, false, 200, {"skip remove 1"}},
      {"remove a missing one", "DELETE", "/api/v1/skips/5", "", 2, false, 404, {"skip remove 5"}},
      {"clear", "DELETE", "/api/v1/skips", "", 3, false, 200, {"skip clear"}},
      {"editor open", "POST", "/api/v1/skips", R"({"in": 10, "out": 20, "action": "Fade"})", 0, true, 409, {}},
      {"bad action", "POST", "/api/v1/skips", R"({"in": 10, "out": 20, "action": "Cut"})", 0, false, 400, {}},
      {"read", "GET", "/api/v1/skips", "", 4, false, 200, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station s;
    s.skipEntries = c.entries;
    s.skipEditorOpen = c.editing;
    kv::remote::ApiServer api(s.commands(), kToken);
    kv::remote::HttpRequest r = post(c.path, c.body);
    r.method = c.method;
    const kv::remote::HttpResponse response = api.handle(r);
    EXPECT_EQ(response.status, c.status) << response.body.toStdString();
    EXPECT_EQ(s.log, c.ran);
    if (c.status == 200 || c.status == 409) {
      EXPECT_EQ(json(response)[QStringLiteral("length")].toInt(), s.skipEntries);
    }
  }
  Station s;
  kv::remote::ApiServer api(s.commands(), kToken);
  kv::remote::HttpRequest r = post("/api/v1/skips/record");
  r.method = "GET";
  const QJsonObject record = json(api.handle(r));
  EXPECT_EQ(record[QStringLiteral("record")].toArray().size(), 1);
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
      {"DUMP off while the output does not play", "/api/v1/dump", R"({"seconds": 2})",
       [](Station& s) { s.buttons["dump"] = {true, false, false}; }, 409, QStringLiteral("DUMP is not available now")},
      {"DUMP under the lock", "/api/v1/dump", "",
       [](Station& s) {
         s.buttons["dump"].enabled = false;
         s.lock.transportEnabledItself = false;
         s.lock.text = QStringLiteral("LOCKED");
       },
       409, QStringLiteral("the transport is locked (LOCKED)")},
      {"DUMP while the instance closes", "/api/v1/dump", "", [](Station& s) { s.acceptsCommands = false; }, 503,
       QStringLiteral("the instance is starting or closing")},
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

// The length reaches the window in tenths of a second, or not at all for the stored one; the
// answer gives what was taken off the air, which a delay shorter than the dump cuts.
TEST(ApiCommands, DumpPassesItsLengthAndAnswersWhatWasTaken) {
  struct Case {
    const char* body;
    std::optional<double> asked;
    double taken;
  };
  const Case cases[] = {
      {"", std::nullopt, 5},
      {"{}", std::nullopt, 5},
      {R"({"seconds": 2})", 2.0, 2},
      {R"({"seconds": 2.34})", 2.3, 2.3},
      {R"({"seconds": 2.36})", 2.4, 2.4},
      {R"({"seconds": 0.06})", 0.1, 0.1},
      {R"({"seconds": 3600})", 3600.0, 30},  // the station has 30 s on air
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Station s;
    kv::remote::ApiServer api(s.commands(), kToken);
    const kv::remote::HttpResponse r = api.handle(post("/api/v1/dump", c.body));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    ASSERT_EQ(s.dumpsAsked.size(), 1u);
    ASSERT_EQ(s.dumpsAsked[0].has_value(), c.asked.has_value());
    if (c.asked) {
      EXPECT_DOUBLE_EQ(*s.dumpsAsked[0], *c.asked);
    }
    const QJsonObject o = json(r);
    EXPECT_TRUE(o[QStringLiteral("ok")].toBool());
    EXPECT_DOUBLE_EQ(o[QStringLiteral("seconds")].toDouble(), c.taken);
    EXPECT_TRUE(o[QStringLiteral("status")].toObject().contains(QStringLiteral("delay")));
  }
}

TEST(ApiCommands, DumpBodiesOutsideItsRangeAreRefusedUnpressed) {
  const QString range = QStringLiteral("\"seconds\" must be a number from 0.1 to 3600");
  const std::pair<const char*, QString> cases[] = {
      {R"({"seconds": 0})", range},
      {R"({"seconds": -1})", range},
      {R"({"seconds": 0.04})", range},  // rounds to no dump at all
      {R"({"seconds": 3600.04})", range},
      {R"({"seconds": 1e400})", QStringLiteral("malformed JSON body")},
      {R"({"seconds": "5"})", range},
      {R"({"seconds": null})", range},
      {R"({"seconds": true})", range},
      {R"({"seconds": 5, "now": true})", QStringLiteral("unexpected field \"now\"")},
      {R"({"length": 5})", QStringLiteral("unexpected field \"length\"")},
      {"[5]", QStringLiteral("the body must be a JSON object")},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    Station s;
    kv::remote::ApiServer api(s.commands(), kToken);
    const kv::remote::HttpResponse r = api.handle(post("/api/v1/dump", body));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(json(r)[QStringLiteral("error")].toString().startsWith(error)) << r.body.toStdString();
    EXPECT_TRUE(s.log.isEmpty());
  }
}

TEST(ApiCommands, DumpRefusedByTheWindowAnswersItsReasonWithTheState) {
  Station s;
  s.dumpRefusal = QStringLiteral("the output is not playing the delay buffer");
  s.snapshot.delayDeficit = 1.5;
  kv::remote::ApiServer api(s.commands(), kToken);
  const kv::remote::HttpResponse r = api.handle(post("/api/v1/dump", R"({"seconds": 1})"));
  EXPECT_EQ(r.status, 409);
  const QJsonObject o = json(r);
  EXPECT_FALSE(o[QStringLiteral("ok")].toBool());
  EXPECT_EQ(o[QStringLiteral("error")].toString(), s.dumpRefusal);
  EXPECT_FALSE(o.contains(QStringLiteral("seconds")));
  EXPECT_EQ(delayOf(o[QStringLiteral("status")].toObject())[QStringLiteral("deficit_seconds")].toDouble(), 1.5);
  EXPECT_EQ(s.log, QStringList{QStringLiteral("dump")});
}

TEST(ApiCommands, DumpTakesOnlyPost) {
  Station s;
  kv::remote::ApiServer api(s.commands(), kToken);
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    kv::remote::HttpRequest r = post("/api/v1/dump");
    r.method = method;
    const kv::remote::HttpResponse response = api.handle(r);
    EXPECT_EQ(response.status, 405);
    EXPECT_TRUE(response.headers.contains(qMakePair(QByteArray("Allow"), QByteArray("POST"))));
  }
  EXPECT_TRUE(s.log.isEmpty());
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
  // Without the player's own reading (no picture going out) nothing stands in for it.
  EXPECT_TRUE(o[QStringLiteral("delay")].toObject()[QStringLiteral("measured_seconds")].isNull());
  EXPECT_FALSE(o[QStringLiteral("delay")].toObject()[QStringLiteral("measured")].toBool(true));
  n.lag = 7.5;
  EXPECT_EQ(api.status()[QStringLiteral("delay")].toObject()[QStringLiteral("measured_seconds")].toDouble(), 7.5);
  EXPECT_TRUE(api.status()[QStringLiteral("delay")].toObject()[QStringLiteral("measured")].toBool());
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
  EXPECT_FALSE(api.status()[QStringLiteral("delay")].toObject()[QStringLiteral("measured")].toBool(true));
}

// What the recorder, the source, the separate sound input and the player's sound queue lost
// reaches the status's dropped_frames and the metrics, one queue each; what no object gave
// stays out.
TEST(ApiCommands, StatusAndMetricsCarryEveryLossCounted) {
  Station s;
  kv::engine::StatusSnapshot& n = s.snapshot;
  n.droppedRecorder = 3;
  n.droppedSourceAudio = 96000;
  n.lostSourcePictures = 2;
  n.droppedExternalAudio = 480;
  n.missingExternalAudio = 1920;
  n.droppedPlayerAudio = 5;
  kv::remote::ApiServer api(s.commands(), kToken);
  const QJsonObject dropped = api.status()[QStringLiteral("dropped_frames")].toObject();
  const QByteArray metrics = api.metrics();
  const std::pair<const char*, double> expected[] = {
      {"recorder", 3}, {"source_audio_samples", 96000}, {"source_pictures", 2},
      {"external_audio_samples", 480}, {"external_audio_missing_samples", 1920}, {"player_audio", 5}};
  EXPECT_EQ(dropped.size(), static_cast<qsizetype>(std::size(expected)));
  for (const auto& [queue, count] : expected) {
    SCOPED_TRACE(queue);
    EXPECT_EQ(dropped[QLatin1String(queue)].toDouble(-1), count);
    EXPECT_TRUE(metrics.contains("kestrava_dropped_frames_total{queue=\"" + QByteArray(queue) + "\"} " +
                                 QByteArray::number(count)))
        << metrics.toStdString();
  }
}

// The delay to keep and its rebuild, in the status and the metrics, while rebuilding and after.
TEST(ApiCommands, StatusAndMetricsCarryTheRebuild) {
  Station s;
  kv::engine::StatusSnapshot& n = s.snapshot;
  n.delayText = QStringLiteral("5,00");
  n.delayTarget = 5;
  n.delayOnAir = 3.25;
  n.rebuilding = true;
  n.rebuildRemaining = 35;
  n.delayDeficit = 1.75;
  kv::remote::ApiServer api(s.commands(), kToken);
  QJsonObject d = delayOf(api.status());
  EXPECT_EQ(d[QStringLiteral("set")].toString(), QStringLiteral("5,00"));
  EXPECT_EQ(d[QStringLiteral("set_seconds")].toDouble(), 5);
  EXPECT_EQ(d[QStringLiteral("target_seconds")].toDouble(), 5);
  EXPECT_EQ(d[QStringLiteral("on_air_seconds")].toDouble(), 3.25);
  EXPECT_EQ(d[QStringLiteral("deficit_seconds")].toDouble(), 1.75);
  EXPECT_TRUE(d[QStringLiteral("rebuilding")].toBool());
  EXPECT_EQ(d[QStringLiteral("rebuild_remaining_seconds")].toDouble(), 35);
  QByteArray m = api.metrics();
  EXPECT_TRUE(m.contains("# TYPE kestrava_delay_deficit_seconds gauge\nkestrava_delay_deficit_seconds 1.75\n")) << m.toStdString();
  EXPECT_TRUE(m.contains("# TYPE kestrava_delay_rebuilding gauge\nkestrava_delay_rebuilding 1\n"));

  // After PLAY: no delay to keep, nothing to rebuild, and a stale countdown is not reported.
  n.delayTarget.reset();
  n.delayOnAir.reset();
  n.rebuilding = false;
  n.delayDeficit = 0;
  d = delayOf(api.status());
  EXPECT_TRUE(d[QStringLiteral("target_seconds")].isNull());
  EXPECT_TRUE(d[QStringLiteral("on_air_seconds")].isNull());
  EXPECT_FALSE(d[QStringLiteral("rebuilding")].toBool());
  EXPECT_EQ(d[QStringLiteral("rebuild_remaining_seconds")].toDouble(), 0);
  m = api.metrics();
  EXPECT_TRUE(m.contains("\nkestrava_delay_deficit_seconds 0\n"));
  EXPECT_TRUE(m.contains("\nkestrava_delay_rebuilding 0\n"));
}

// Requests without the token, from several of this machine's addresses, each announcing a body
// it never sends: each is answered 401 as soon as its headers are in and closed (or, this
// machine being one peer, dropped for a newer one while its headers are still due), so none
// holds a slot a script with the token needs.
TEST(ApiSlots, RequestsWithoutTheTokenDoNotHoldSlotsWhileTheirBodyIsDue) {
  Station s;
  kv::remote::ApiServer api(s.commands(), kToken);
  QString erro;
  ASSERT_TRUE(api.listen(QHostAddress::LocalHost, 0, &erro)) << erro.toStdString();
  const QByteArray head = "POST /api/v1/recording/start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: 16000\r\n\r\n";
  std::vector<std::unique_ptr<QTcpSocket>> waiting;
  std::vector<QByteArray> answers(32);
  for (int i = 0; i < 32; ++i) {
    auto socket = std::make_unique<QTcpSocket>();
    ASSERT_TRUE(socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i % 4))));
    socket->connectToHost(QHostAddress::LocalHost, api.port());
    socket->write(head);  // sent once connected
    waiting.push_back(std::move(socket));
  }
  const auto settled = [&](size_t i) {
    answers[i] += waiting[i]->readAll();
    return answers[i].contains("\r\n") || waiting[i]->state() == QAbstractSocket::UnconnectedState;
  };
  kv::test::waitUntil([&] {
    bool all = true;
    for (size_t i = 0; i < waiting.size(); ++i) all = settled(i) && all;
    return all;
  }, 3000);
  int refused = 0;
  for (size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_TRUE(settled(i)) << "connection " << i << " is still held";
    if (answers[i].startsWith("HTTP/1.1 401")) ++refused;
    else EXPECT_TRUE(answers[i].isEmpty()) << answers[i].left(40).toStdString();
  }
  EXPECT_GT(refused, 0);

  QElapsedTimer t;
  t.start();
  QTcpSocket script;
  script.connectToHost(QHostAddress::LocalHost, api.port());
  ASSERT_TRUE(kv::test::waitUntil([&] { return script.state() == QAbstractSocket::ConnectedState; }, 5000));
  script.write("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
  QByteArray got;
  kv::test::waitUntil([&] {
    got += script.readAll();
    return got.contains("\r\n") || script.state() == QAbstractSocket::UnconnectedState;
  }, 5000);
  EXPECT_TRUE(got.startsWith("HTTP/1.1 200 OK")) << got.left(60).toStdString();
  EXPECT_LT(t.elapsed(), 1500);
  EXPECT_TRUE(s.log.isEmpty()) << s.log.join(QLatin1Char(' ')).toStdString();
  EXPECT_EQ(api.unauthorizedCount(), static_cast<std::uint64_t>(refused));
}

}  // namespace

// A station whose previews are off (previews_enabled 0) gives the page no picture of either
// side, and says why; with them on, a side that has no picture yet says that instead.
TEST(ApiCommands, PicturesAreRefusedWhileThePreviewsAreOff) {
  struct Case {
    bool previews;
    int status;
    const char* says;
  };
  for (const Case& c : {Case{true, 503, "no picture"}, Case{false, 404, "previews are off"}}) {
    for (const char* path : {"/api/v1/preview/in.jpg", "/api/v1/preview/out.jpg"}) {
      SCOPED_TRACE(std::string(path) + (c.previews ? " previews on" : " previews off"));
      Station s;
      kv::engine::OperatorCommands commands = s.commands();
      commands.previewsEnabled = c.previews;
      kv::remote::ApiServer api(std::move(commands), kToken);
      kv::remote::HttpRequest r = post(path);
      r.method = "GET";
      const kv::remote::HttpResponse answer = api.handle(r);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_TRUE(QString::fromUtf8(answer.body).contains(QLatin1String(c.says))) << answer.body.toStdString();
    }
  }
}
