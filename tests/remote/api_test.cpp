// The remote-control API through the real program: kestrava started offscreen in this test's
// private folders with the API switched on in its store, driven over HTTP on 127.0.0.1 with
// the token from its token file.
#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Paths.h"
#include "sdk/MPlatform.h"
#include "tests/sdk/live_support.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace {

// One kestrava process; killed at the end like a crash (it refuses to close while recording).
class Programa {
 public:
  Programa() {
    p_.setProgram(kv::test::builtProgram(QStringLiteral("app/kestrava")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KV_TEST_AUTO_ANSWER"), QStringLiteral("1"));
    env.insert(QStringLiteral("KV_TEST_NO_SPLASH_WAIT"), QStringLiteral("1"));
    p_.setProcessEnvironment(env);
    p_.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&p_, &QProcess::readyRead, [this] { saida_ += QString::fromUtf8(p_.readAll()); });
    p_.start();
  }
  ~Programa() {
    if (p_.state() != QProcess::NotRunning) {
      p_.kill();
      p_.waitForFinished(10000);
    }
  }
  QString saida() {
    saida_ += QString::fromUtf8(p_.readAll());
    return saida_;
  }
  bool rodando() const { return p_.state() != QProcess::NotRunning; }

 private:
  QProcess p_;
  QString saida_;
};

struct Resposta {
  int status = 0;
  QByteArray cabecalho;
  QByteArray corpo;
  QJsonObject json() const { return QJsonDocument::fromJson(corpo).object(); }
  QJsonObject estado() const {
    const QJsonObject o = json();
    return o.contains(QStringLiteral("status")) ? o[QStringLiteral("status")].toObject() : o;
  }
  QString erro() const { return json()[QStringLiteral("error")].toString(); }
};

// Sends raw bytes and reads the whole answer (the server closes after each one).
Resposta bruto(quint16 porta, const QByteArray& pedido) {
  Resposta r;
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, porta);
  if (!s.waitForConnected(5000)) return r;
  s.write(pedido);
  s.waitForBytesWritten(5000);
  QByteArray tudo;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 20000) {
    if (s.waitForReadyRead(200)) tudo += s.readAll();
    if (s.state() != QAbstractSocket::ConnectedState) {
      tudo += s.readAll();
      break;
    }
  }
  const qsizetype fim = tudo.indexOf("\r\n\r\n");
  if (fim < 0) return r;
  r.cabecalho = tudo.left(fim);
  r.corpo = tudo.mid(fim + 4);
  const QList<QByteArray> linha = r.cabecalho.split('\n').value(0).split(' ');
  r.status = linha.value(1).toInt();
  return r;
}

Resposta pedir(quint16 porta, const QByteArray& metodo, const QByteArray& caminho, const QByteArray& token,
               const QByteArray& corpo = {}) {
  QByteArray p = metodo + ' ' + caminho + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.isEmpty()) p += "Authorization: Bearer " + token + "\r\n";
  if (!corpo.isEmpty() || metodo == "POST")
    p += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(corpo.size()) + "\r\n";
  p += "\r\n" + corpo;
  return bruto(porta, p);
}

// The program takes its API port from its settings and cannot be told to bind port 0.
quint16 portaLivre() { return static_cast<quint16>(kv::test::unusedPort()); }

void escrever(const char* chave, const QString& valor) { registrar(QStringLiteral("escrever"), QLatin1String(chave), valor); }

QString caminhoToken() { return kv::paths::configFolder() + QStringLiteral("/api-token-1"); }

QString caminhoDispositivo() { return DeviceFilePath(kv::paths::applicationFolder(), 1); }

double num(const QJsonObject& o, const char* a, const char* b) { return o[QLatin1String(a)].toObject()[QLatin1String(b)].toDouble(); }
QString txt(const QJsonObject& o, const char* a, const char* b) { return o[QLatin1String(a)].toObject()[QLatin1String(b)].toString(); }
bool flag(const QJsonObject& o, const char* a, const char* b) { return o[QLatin1String(a)].toObject()[QLatin1String(b)].toBool(); }

class ApiRemota : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
    registrar_maquina(QStringLiteral("escrever"), QStringLiteral("verifica_atualizacao"), QStringLiteral("0"));
  }

  // Starts the program with the API on and waits until it answers; the token from its file.
  void iniciar() {
    porta_ = portaLivre();
    escrever("api_habilitada", QStringLiteral("-1"));
    escrever("api_porta", QString::number(porta_));
    programa_ = std::make_unique<Programa>();
    const bool pronto = kv::test::waitUntil(
        [&] {
          if (!programa_->rodando()) return true;
          QFile f(caminhoToken());
          if (!f.open(QIODevice::ReadOnly)) return false;
          token_ = f.readAll().trimmed();
          return pedir(porta_, "GET", "/api/v1/status", token_).status == 200;
        },
        60000);
    ASSERT_TRUE(pronto && programa_->rodando()) << programa_->saida().toStdString();
  }

  Resposta get(const QByteArray& caminho) { return pedir(porta_, "GET", caminho, token_); }
  Resposta post(const QByteArray& caminho, const QByteArray& corpo = {}) { return pedir(porta_, "POST", caminho, token_, corpo); }
  QJsonObject estado() { return get("/api/v1/status").json(); }
  // Polls the status until `cond` holds; the last status read.
  QJsonObject esperarEstado(const std::function<bool(const QJsonObject&)>& cond, int ms, bool* ok) {
    QJsonObject s;
    *ok = kv::test::waitUntil(
        [&] {
          s = estado();
          return cond(s);
        },
        ms);
    return s;
  }
  double metrica(const QByteArray& texto, const QString& nome) {
    const QRegularExpression re(QStringLiteral("^%1 ([^\\n]+)$").arg(QRegularExpression::escape(nome)),
                                QRegularExpression::MultilineOption);
    const auto m = re.match(QString::fromUtf8(texto));
    return m.hasMatch() ? m.captured(1).toDouble() : std::nan("");
  }

  quint16 porta_ = 0;
  QByteArray token_;
  std::unique_ptr<Programa> programa_;
};

// A locked station without a capture device: the token, the guards in front of every
// command, and the refusals the window itself would give.
TEST_F(ApiRemota, TokenMalformedRequestsAndRefusalsOfALockedStation) {
  QFile::remove(caminhoDispositivo());
  escrever("lock", QStringLiteral("-1"));
  escrever("senha_lock", QString());
  escrever("StreamingTx_stream_url", QStringLiteral("srt://bob:s3cret@127.0.0.1:9000?passphrase=topsecret1234"));
  iniciar();
  const QString destino = txt(estado(), "stream", "destination");
  EXPECT_TRUE(destino.startsWith(QStringLiteral("srt://127.0.0.1:9000"))) << destino.toStdString();
  EXPECT_FALSE(destino.contains(QLatin1String("bob")) || destino.contains(QLatin1String("s3cret")) ||
               destino.contains(QLatin1String("topsecret")))
      << destino.toStdString();

  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(caminhoToken()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(QString::fromLatin1(token_)).hasMatch()) << token_.size();
  EXPECT_FALSE(programa_->saida().contains(QString::fromLatin1(token_))) << "the token must never be logged";

  // Missing and wrong tokens, on reads and on commands alike.
  QByteArray quaseCerto = token_;
  quaseCerto[quaseCerto.size() - 1] = quaseCerto.endsWith('0') ? '1' : '0';
  struct CasoToken {
    const char* nome;
    QByteArray autorizacao;
    QByteArray metodo;
    QByteArray caminho;
  };
  const CasoToken casosToken[] = {
      {"none", {}, "GET", "/api/v1/status"},
      {"wrong", "Bearer nope", "GET", "/metrics"},
      {"last digit changed", "Bearer " + quaseCerto, "GET", "/api/v1/status"},
      {"longer", "Bearer " + token_ + "0", "GET", "/api/v1/status"},
      {"basic scheme", "Basic " + token_, "GET", "/api/v1/status"},
      {"bare token", token_, "GET", "/api/v1/status"},
      {"on a command", {}, "POST", "/api/v1/recording/start"},
      {"on an unknown path", {}, "GET", "/etc/passwd"},
  };
  for (const CasoToken& c : casosToken) {
    QByteArray p = c.metodo + ' ' + c.caminho + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!c.autorizacao.isEmpty()) p += "Authorization: " + c.autorizacao + "\r\n";
    p += "Content-Length: 0\r\n\r\n";
    const Resposta r = bruto(porta_, p);
    EXPECT_EQ(r.status, 401) << c.nome;
    EXPECT_TRUE(r.cabecalho.contains("WWW-Authenticate: Bearer")) << c.nome;
  }
  const QByteArray metricas = get("/metrics").corpo;
  EXPECT_EQ(metrica(metricas, QStringLiteral("kestrava_api_unauthorized_requests_total")), std::size(casosToken)) << metricas.toStdString();
  EXPECT_EQ(bruto(porta_, "GET /api/v1/status HTTP/1.1\r\nAuthorization: bearer " + token_ + "\r\n\r\n").status, 200)
      << "the scheme's name is not case-sensitive";
  EXPECT_FALSE(programa_->saida().contains(QString::fromLatin1(token_)));

  // Malformed requests: 400 (or the specific status) with a message, and nothing done.
  struct CasoRuim {
    QByteArray caminho;
    QByteArray corpo;
    int status;
    const char* trecho;
  };
  const CasoRuim ruins[] = {
      {"/api/v1/transport/goto", "{", 400, "malformed JSON"},
      {"/api/v1/transport/goto", "[1]", 400, "JSON object"},
      {"/api/v1/transport/goto", "{}", 400, "exactly one"},
      {"/api/v1/transport/goto", R"({"delay":"5,00","time":"10:00:00"})", 400, "exactly one"},
      {"/api/v1/transport/goto", R"({"delay":"abc"})", 400, "delay"},
      {"/api/v1/transport/goto", R"({"delay":"1,2,3"})", 400, "delay"},
      {"/api/v1/transport/goto", R"({"delay":"123456789"})", 400, "delay"},
      {"/api/v1/transport/goto", R"({"delay":-4})", 400, "delay"},
      {"/api/v1/transport/goto", R"({"delay":"5; rm -rf /"})", 400, "delay"},
      {"/api/v1/transport/goto", R"({"time":"25:00:00"})", 400, "time"},
      {"/api/v1/transport/goto", R"({"time":"10:00"})", 400, "time"},
      {"/api/v1/transport/goto", R"({"delay":"5","path":"/tmp"})", 400, "unexpected field"},
      {"/api/v1/transport/step", R"({"direction":"up"})", 400, "direction"},
      {"/api/v1/transport/step", R"({"direction":"forward","frames":0})", 400, "frames"},
      {"/api/v1/transport/step", R"({"direction":"forward","frames":1.5})", 400, "frames"},
      {"/api/v1/transport/step", R"({"direction":"forward","frames":100000})", 400, "frames"},
      {"/api/v1/skip", R"({"in":20,"out":10,"action":"ByPass"})", 400, "in"},
      {"/api/v1/skip", R"({"in":"10","out":20,"action":"ByPass"})", 400, "in"},
      {"/api/v1/skip", R"({"in":10,"out":20,"action":"None"})", 400, "action"},
      {"/api/v1/skip", R"({"in":-1,"out":20,"action":"Fade"})", 400, "in"},
      {"/api/v1/transport/play", R"({"now":true})", 400, "unexpected field"},
      {"/api/v1/recording/start", "\"text\"", 400, "JSON"},
  };
  for (const CasoRuim& c : ruins) {
    const Resposta r = post(c.caminho, c.corpo);
    EXPECT_EQ(r.status, c.status) << c.caminho.toStdString() << " " << c.corpo.toStdString();
    EXPECT_TRUE(r.erro().contains(QLatin1String(c.trecho))) << r.corpo.toStdString();
  }
  EXPECT_EQ(get("/api/v1/transport/play").status, 405);
  EXPECT_EQ(post("/api/v1/status").status, 405);
  EXPECT_EQ(get("/api/v1/nothing").status, 404);

  // Broken HTTP itself, before any token is looked at.
  const QByteArray auth = "Authorization: Bearer " + token_ + "\r\n";
  struct CasoHttp {
    const char* nome;
    QByteArray pedido;
    int status;
  };
  const CasoHttp http[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"no version", "GET /api/v1/status\r\n\r\n", 400},
      {"HTTP/2 line", "GET /api/v1/status HTTP/2.0\r\n\r\n", 505},
      {"header without colon", "GET /api/v1/status HTTP/1.1\r\nbroken\r\n\r\n", 400},
      {"chunked body", "POST /api/v1/transport/play HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"body too large", "POST /api/v1/transport/goto HTTP/1.1\r\n" + auth + "Content-Length: 100000\r\n\r\n{", 413},
      {"huge Content-Length", "POST /api/v1/transport/goto HTTP/1.1\r\n" + auth + "Content-Length: 99999999999999999999\r\n\r\n", 413},
      {"headers too large", "GET /api/v1/status HTTP/1.1\r\nX: " + QByteArray(20000, 'a') + "\r\n\r\n", 431},
      {"two requests in one", "GET /api/v1/status HTTP/1.1\r\n" + auth + "\r\nGET /api/v1/status HTTP/1.1\r\n\r\n", 400},
  };
  for (const CasoHttp& c : http) EXPECT_EQ(bruto(porta_, c.pedido).status, c.status) << c.nome;

  // The lock: the transport refuses with the lock's text; START is not part of the transport.
  QJsonObject s = estado();
  EXPECT_TRUE(flag(s, "lock", "locked"));
  for (const char* c : {"/api/v1/transport/play", "/api/v1/transport/rewind", "/api/v1/transport/forward"}) {
    const Resposta r = post(c);
    EXPECT_EQ(r.status, 409) << c;
    EXPECT_EQ(r.erro(), QStringLiteral("the transport is locked (Locked)")) << c;
  }
  Resposta r = post("/api/v1/transport/step", R"({"direction":"forward"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(r.erro().contains(QLatin1String("locked")));

  // START without a device file: the window's own message, nothing started.
  r = post("/api/v1/recording/start");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.erro(), QStringLiteral(" Dispositivo de captura não configurado!"));
  EXPECT_FALSE(r.estado()[QStringLiteral("recording")].toBool());
  // STOP of a recording that does not run: the button is off.
  r = post("/api/v1/recording/stop");
  EXPECT_EQ(r.status, 409);
  EXPECT_FALSE(estado()[QStringLiteral("recording")].toBool());
  EXPECT_TRUE(programa_->rodando());
}

// From another process, as an attacker on this machine or a careless script would: idle
// connections, a flood without the token, and a stream key that must stay out of the log and
// the status.
TEST_F(ApiRemota, IdleConnectionsFloodsAndStreamKeysFromOutside) {
  escrever("StreamingTx_stream_url", QStringLiteral("rtmp://127.0.0.1:9/live/KEY-e2e-7f3a"));
  escrever("StreamingTx_codec_config", QStringLiteral("format='flv' protocol='rtmp://'"));
  iniciar();
  const QString log = kv::paths::stateFolder() + QStringLiteral("/kestrava.log");

  std::vector<std::unique_ptr<QTcpSocket>> ociosas;
  for (int i = 0; i < 45; ++i) {
    ociosas.push_back(std::make_unique<QTcpSocket>());
    ociosas.back()->connectToHost(QHostAddress::LocalHost, porta_);
  }
  // Every idle connection is made (or already refused) before the status is asked for.
  ASSERT_TRUE(kv::test::waitUntil(
      [&] {
        return std::all_of(ociosas.begin(), ociosas.end(), [](const auto& c) {
          return c->state() != QAbstractSocket::HostLookupState && c->state() != QAbstractSocket::ConnectingState;
        });
      },
      10000));
  QElapsedTimer t;
  t.start();
  const Resposta r = get("/api/v1/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(t.elapsed(), 3000);
  ociosas.clear();

  for (int i = 0; i < 300; ++i) pedir(porta_, "GET", "/api/v1/status", "wrong-token");
  EXPECT_EQ(pedir(porta_, "GET", "/api/v1/status", {}).status, 401);

  // Each attempt runs to its end (the worker gone, its outcome shown), so that whatever it
  // logs is in the log read below.
  const auto attemptOver = [](const QJsonObject& e) {
    return !flag(e, "stream", "working") && txt(e, "stream", "status_text") != QLatin1String("Inicializando ...");
  };
  bool ok = false;
  post("/api/v1/stream/start");
  const QJsonObject afterStart = esperarEstado(attemptOver, 20000, &ok);
  ASSERT_TRUE(ok) << QJsonDocument(afterStart).toJson().toStdString();
  const QString destino = txt(afterStart, "stream", "destination");
  EXPECT_EQ(destino, QStringLiteral("rtmp://127.0.0.1:9/live/***"));
  post("/api/v1/stream/stop");
  esperarEstado([](const QJsonObject& e) { return !flag(e, "stream", "working"); }, 20000, &ok);
  ASSERT_TRUE(ok);

  QFile f(log);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray texto = f.readAll();
  EXPECT_FALSE(texto.contains("KEY-e2e-7f3a"));
  EXPECT_FALSE(programa_->saida().contains(QStringLiteral("KEY-e2e-7f3a")));
  // 301 refusals: the first line, and at most the count of the rest.
  EXPECT_LE(texto.count("refused: wrong token"), 1);
  EXPECT_LE(texto.count("refused: no token"), 1);
  EXPECT_TRUE(programa_->rodando());
}

// A whole session with the test pattern, each step checked through the status, with the
// event stream watching.
TEST_F(ApiRemota, WholeSessionWithTheTestPattern) {
  {
    kv::paths::ensureFolder(kv::paths::applicationFolder());
    auto live = MLiveCreate();
    live->DeviceSet("video", "Test Pattern", "");
    ASSERT_TRUE(live->PersistSaveToFile("", caminhoDispositivo().toStdString(), "").ok());
  }
  escrever("lock", QStringLiteral("0"));
  escrever("delay_default", QStringLiteral("3,00"));
  escrever("video_format_out", QStringLiteral("23"));  // the pattern's own format: no scaling
  QUdpSocket receptor;
  ASSERT_TRUE(receptor.bind(QHostAddress::LocalHost, 0));
  escrever("StreamingTx_stream_url", QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(receptor.localPort()));
  escrever("StreamingTx_codec_config",
           QStringLiteral("format='mpegts' protocol='udp://' video::codec='mpeg2video' video::b='2M' audio::codec='mp2'"));
  const QByteArray tokenAntes = [] {
    QFile f(caminhoToken());
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
  }();
  iniciar();
  if (!tokenAntes.isEmpty()) {
    EXPECT_EQ(token_, tokenAntes) << "the token is kept across restarts";
  }

  QTcpSocket eventos;
  eventos.connectToHost(QHostAddress::LocalHost, porta_);
  ASSERT_TRUE(eventos.waitForConnected(5000));
  eventos.write("GET /api/v1/events HTTP/1.1\r\nAuthorization: Bearer " + token_ + "\r\n\r\n");
  QElapsedTimer duracaoEventos;
  duracaoEventos.start();

  QJsonObject s = estado();
  ASSERT_FALSE(s[QStringLiteral("recording")].toBool());
  EXPECT_FALSE(flag(s, "lock", "locked"));
  EXPECT_EQ(txt(s, "delay", "set"), QStringLiteral("3,00"));

  // START: recording, automatic play armed, the countdown shown, then PLAY by itself.
  Resposta r = post("/api/v1/recording/start");
  ASSERT_EQ(r.status, 200) << r.corpo.toStdString();
  EXPECT_TRUE(r.estado()[QStringLiteral("recording")].toBool());
  EXPECT_TRUE(flag(r.estado(), "countdown", "auto_play_armed"));
  bool ok = false;
  s = esperarEstado([](const QJsonObject& e) { return flag(e, "countdown", "active"); }, 5000, &ok);
  ASSERT_TRUE(ok) << "countdown never shown";
  EXPECT_GT(num(s, "countdown", "seconds"), 0.0);
  EXPECT_TRUE(txt(s, "countdown", "text").contains(QLatin1String("segundos"))) << txt(s, "countdown", "text").toStdString();
  // "display" is what the window shows: its play timer has seen the player run.
  const auto tocando = [](const QJsonObject& e) {
    return flag(e, "player", "playing_buffer") && txt(e, "player", "state") == QLatin1String("PLAY") &&
           txt(e, "player", "display") == QLatin1String("PLAY");
  };
  s = esperarEstado(tocando, 20000, &ok);
  ASSERT_TRUE(ok) << "no automatic PLAY: " << QJsonDocument(s).toJson().toStdString();
  EXPECT_FALSE(flag(s, "countdown", "auto_play_armed"));
  // The test pattern's pictures are encoded into the buffer.
  ASSERT_TRUE(s[QStringLiteral("input")].toObject()[QStringLiteral("stored_as_it_comes")].isBool());
  EXPECT_FALSE(flag(s, "input", "stored_as_it_comes"));
  EXPECT_EQ(post("/api/v1/transport/play").status, 409) << "PLAY is off while playing";

  // GO TO a delay: the output settles that far behind the input.
  s = esperarEstado([](const QJsonObject& e) { return num(e, "player", "length") > 3.0; }, 15000, &ok);
  ASSERT_TRUE(ok);
  r = post("/api/v1/transport/goto", R"({"delay":"2,00"})");
  ASSERT_EQ(r.status, 200) << r.corpo.toStdString();
  EXPECT_EQ(txt(r.estado(), "delay", "set"), QStringLiteral("2,00"));
  s = esperarEstado(
      [&](const QJsonObject& e) {
        const double lag = num(e, "delay", "measured_seconds");
        return tocando(e) && lag > 1.6 && lag < 2.5;
      },
      15000, &ok);
  ASSERT_TRUE(ok) << "lag after GO TO 2,00: " << num(s, "delay", "measured_seconds");

  // A ByPass skip a little ahead: the output jumps over it, so the lag shrinks by its length.
  const double pos = num(s, "player", "position");
  const double in = pos + 0.6, out = pos + 1.6;
  r = post("/api/v1/skip", QStringLiteral(R"({"in":%1,"out":%2,"action":"ByPass"})").arg(in, 0, 'f', 3).arg(out, 0, 'f', 3).toUtf8());
  ASSERT_EQ(r.status, 200) << r.corpo.toStdString();
  EXPECT_EQ(txt(r.estado(), "skip", "action"), QStringLiteral("ByPass"));
  EXPECT_NEAR(num(r.estado(), "skip", "in"), in, 1e-3);
  int dentro = 0;
  s = esperarEstado(
      [&](const QJsonObject& e) {
        const double p = num(e, "player", "position");
        if (p > in + 0.4 && p < out - 0.1) ++dentro;
        return p > out + 0.3;
      },
      10000, &ok);
  ASSERT_TRUE(ok) << QJsonDocument(s).toJson().toStdString();
  EXPECT_LE(dentro, 2) << "the output played through the skipped span";
  EXPECT_LT(num(s, "delay", "measured_seconds"), 1.6) << "the lag did not shrink by the skipped second";

  // The stream of the delayed output, started and stopped through its button.
  r = post("/api/v1/stream/start");
  ASSERT_EQ(r.status, 200) << r.corpo.toStdString();
  s = esperarEstado([](const QJsonObject& e) { return flag(e, "stream", "transmitting") && !flag(e, "stream", "working"); }, 20000, &ok);
  ASSERT_TRUE(ok) << QJsonDocument(s).toJson().toStdString();
  EXPECT_EQ(txt(s, "stream", "status_text"), QStringLiteral("TX OK"));
  EXPECT_TRUE(txt(s, "stream", "destination").startsWith(QStringLiteral("udp://127.0.0.1:")));
  EXPECT_TRUE(kv::test::waitUntil([&] { return receptor.hasPendingDatagrams(); }, 10000)) << "no stream packet arrived";
  EXPECT_EQ(post("/api/v1/stream/start").status, 409) << "already streaming";
  r = post("/api/v1/stream/stop");
  ASSERT_EQ(r.status, 200) << r.corpo.toStdString();
  s = esperarEstado([](const QJsonObject& e) { return !flag(e, "stream", "working") && txt(e, "stream", "status_text") == QLatin1String("Streaming OFF"); },
                    20000, &ok);
  ASSERT_TRUE(ok) << QJsonDocument(s).toJson().toStdString();
  EXPECT_EQ(post("/api/v1/stream/stop").status, 409) << "not streaming";

  // PAUSE: the position holds still.
  r = post("/api/v1/transport/pause");
  ASSERT_EQ(r.status, 200);
  s = esperarEstado(
      [](const QJsonObject& e) {
        return txt(e, "player", "state") == QLatin1String("PAUSE") && txt(e, "player", "display") == QLatin1String("PAUSA");
      },
      10000, &ok);
  ASSERT_TRUE(ok);
  // Settled once the position has stopped moving for longer than a few frames.
  double parado = num(estado(), "player", "position");
  QElapsedTimer stillFor;
  stillFor.start();
  ASSERT_TRUE(kv::test::waitUntil(
      [&] {
        const double now = num(estado(), "player", "position");
        if (now != parado) {
          parado = now;
          stillFor.restart();
        }
        return stillFor.elapsed() >= 200;
      },
      10000));
  // Then it holds still: an observation window, not a wait for anything.
  kv::test::waitUntil([] { return false; }, 800);
  EXPECT_NEAR(num(estado(), "player", "position"), parado, 0.05);

  // Frame steps while paused move the position forward, then back.
  r = post("/api/v1/transport/step", R"({"direction":"forward","frames":3})");
  ASSERT_EQ(r.status, 200) << r.corpo.toStdString();
  s = esperarEstado([&](const QJsonObject& e) { return num(e, "player", "position") > parado + 0.001; }, 5000, &ok);
  EXPECT_TRUE(ok) << "forward steps did not move: " << parado << " " << num(s, "player", "position");
  const double adiante = num(s, "player", "position");
  // A step moves the track bar a thousandth of the buffer, which grows while recording: back
  // is measured as a share of the length, where a longer buffer cannot hide it.
  const double adianteParte = adiante / num(s, "player", "length");
  r = post("/api/v1/transport/step", R"({"direction":"back","frames":3})");
  ASSERT_EQ(r.status, 200);
  s = esperarEstado([&](const QJsonObject& e) {
    return num(e, "player", "position") / num(e, "player", "length") < adianteParte - 1e-5;
  }, 5000, &ok);
  EXPECT_TRUE(ok) << "back steps did not move";
  EXPECT_EQ(txt(s, "player", "display"), QStringLiteral("PAUSA"));

  // GO TO a wall-clock time: the delay edit gets the seconds to that moment.
  const QJsonObject antes = estado();
  const QString inicio = antes[QStringLiteral("start_time")].toString();
  ASSERT_EQ(inicio.size(), 8) << inicio.toStdString();
  const QTime hora = QTime::fromString(inicio, QStringLiteral("HH:mm:ss")).addSecs(2);
  r = post("/api/v1/transport/goto", QStringLiteral(R"({"time":"%1"})").arg(hora.toString(QStringLiteral("HH:mm:ss"))).toUtf8());
  ASSERT_EQ(r.status, 200) << r.corpo.toStdString();
  const double esperado = num(antes, "player", "length") - 2.0;
  EXPECT_NEAR(num(r.estado(), "delay", "set_seconds"), esperado, 2.0) << txt(r.estado(), "delay", "set").toStdString();

  // Transport STOP, then recording STOP; the buttons they leave off refuse a second time.
  r = post("/api/v1/transport/stop");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(flag(r.estado(), "player", "playing_buffer"));
  EXPECT_EQ(txt(r.estado(), "player", "display"), QStringLiteral("STOP"));
  EXPECT_EQ(post("/api/v1/transport/stop").status, 409);
  r = post("/api/v1/recording/stop");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.estado()[QStringLiteral("recording")].toBool());
  EXPECT_EQ(post("/api/v1/recording/stop").status, 409);

  const QByteArray m = get("/metrics").corpo;
  EXPECT_EQ(metrica(m, QStringLiteral("kestrava_recording")), 0.0) << m.toStdString();
  EXPECT_EQ(metrica(m, QStringLiteral("kestrava_stream_up")), 0.0);
  EXPECT_TRUE(m.contains("kestrava_dropped_frames_total{queue=\"player\"}"));
  EXPECT_GT(metrica(m, QStringLiteral("process_cpu_seconds_total")), 0.0);
  EXPECT_GT(metrica(m, QStringLiteral("process_resident_memory_bytes")), 0.0);

  // The event stream: status events that followed the session, never more than ten a second.
  eventos.waitForReadyRead(500);
  const QByteArray recebido = eventos.readAll();
  const double segundos = duracaoEventos.elapsed() / 1000.0;
  ASSERT_TRUE(recebido.startsWith("HTTP/1.1 200")) << recebido.left(200).toStdString();
  EXPECT_TRUE(recebido.contains("Content-Type: text/event-stream"));
  const qsizetype n = recebido.count("event: status\ndata: {");
  EXPECT_GT(n, 10);
  EXPECT_LE(n, segundos * 10 + 2);
  EXPECT_TRUE(recebido.contains("\"recording\":true"));
  EXPECT_TRUE(recebido.contains("\"display\":\"PAUSA\""));
}

// The input lost while recording and then regained, as the window reads it from the live
// object and the API passes it on: `input` in the status (lost, how many losses, when the last
// one began and ended) and the two metrics.
TEST_F(ApiRemota, InputLostAndRegainedInTheStatusAndTheMetrics) {
  const int portaEntrada = kv::test::unusedPort();
  ASSERT_GT(portaEntrada, 0);
  const QString url = QStringLiteral("udp://127.0.0.1:%1").arg(portaEntrada);
  escrever("lock", QStringLiteral("0"));
  escrever("input_source", QStringLiteral("1"));  // a network input
  escrever("input_url", url);
  // The other cases of this suite record the test pattern from the same store.
  struct VoltaAoDispositivo {
    ~VoltaAoDispositivo() { escrever("input_source", QStringLiteral("0")); }
  } volta;
  kv::test::FfmpegPeer fonte;
  fonte.sendTs(url + QStringLiteral("?pkt_size=1316"), 120);
  iniciar();
  ASSERT_EQ(post("/api/v1/recording/start").status, 200);
  bool ok = false;
  QJsonObject s = esperarEstado([&](const QJsonObject& e) { return num(e, "buffer", "available_seconds") > 1.5; },
                                30000, &ok);
  ASSERT_TRUE(ok) << "nothing recorded from " << url.toStdString() << ": " << QJsonDocument(s).toJson().toStdString();
  EXPECT_FALSE(flag(s, "input", "lost"));
  // H.264 and AAC in MPEG-TS go to the buffer as they come.
  EXPECT_TRUE(flag(s, "input", "stored_as_it_comes"));
  EXPECT_EQ(num(s, "input", "losses"), 0.0);
  EXPECT_TRUE(s[QStringLiteral("input")].toObject()[QStringLiteral("lost_at")].isNull());
  QByteArray m = get("/metrics").corpo;
  EXPECT_EQ(metrica(m, QStringLiteral("kestrava_input_lost")), 0.0) << m.toStdString();
  EXPECT_EQ(metrica(m, QStringLiteral("kestrava_input_losses_total")), 0.0);

  fonte.stop();
  const QDateTime perdida = QDateTime::currentDateTime();
  s = esperarEstado([&](const QJsonObject& e) { return flag(e, "input", "lost"); }, 15000, &ok);
  ASSERT_TRUE(ok) << "the input's loss never reached the status";
  EXPECT_EQ(num(s, "input", "losses"), 1.0);
  const QDateTime lostAt = QDateTime::fromString(txt(s, "input", "lost_at"), Qt::ISODateWithMs);
  ASSERT_TRUE(lostAt.isValid()) << txt(s, "input", "lost_at").toStdString();
  // Lost when its last picture came, up to the second of silence that tells a loss.
  EXPECT_LT(std::abs(lostAt.msecsTo(perdida)), 3000) << lostAt.toString(Qt::ISODateWithMs).toStdString();
  EXPECT_TRUE(s[QStringLiteral("recording")].toBool()) << "the recording goes on";
  m = get("/metrics").corpo;
  EXPECT_EQ(metrica(m, QStringLiteral("kestrava_input_lost")), 1.0) << m.toStdString();
  EXPECT_EQ(metrica(m, QStringLiteral("kestrava_input_losses_total")), 1.0);

  kv::test::FfmpegPeer volta2;
  volta2.sendTs(url + QStringLiteral("?pkt_size=1316"), 120);
  const QDateTime devolvida = QDateTime::currentDateTime();
  s = esperarEstado([&](const QJsonObject& e) { return !flag(e, "input", "lost"); }, 20000, &ok);
  ASSERT_TRUE(ok) << "the input's return never reached the status";
  EXPECT_EQ(num(s, "input", "losses"), 1.0);
  const QDateTime regainedAt = QDateTime::fromString(txt(s, "input", "regained_at"), Qt::ISODateWithMs);
  ASSERT_TRUE(regainedAt.isValid()) << txt(s, "input", "regained_at").toStdString();
  EXPECT_GE(regainedAt, lostAt);
  EXPECT_GE(regainedAt.msecsTo(QDateTime::currentDateTime()), 0);
  EXPECT_LT(std::abs(regainedAt.msecsTo(devolvida)), 15000);
  m = get("/metrics").corpo;
  EXPECT_EQ(metrica(m, QStringLiteral("kestrava_input_lost")), 0.0) << m.toStdString();
  EXPECT_EQ(metrica(m, QStringLiteral("kestrava_input_losses_total")), 1.0);
}

}  // namespace
