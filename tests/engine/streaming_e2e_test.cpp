// The main window's stream of the delayed output, end to end: the test pattern recorded and
// played back 3 s behind live, then streamed by the window's own button to UDP, SRT (caller
// and listener), RTMP, RTSP and HLS on 127.0.0.1, with the ffmpeg command as the receiver. The
// receiver decodes every picture and reads its time strip: what arrives must lag capture by
// the delay. Also: a refused destination and the auto-connect retries, credentials inserted
// for RTMP only and never shown or stored in clear, one worker for a double click, stop, and
// the auto-connect option. And on a live H.264 input over UDP copied to the stream as stored:
// where the stream lands after a ByPass and a GO TO is written to the skip record.
//
// One window serves the whole program: starting the engine and filling the buffer is the slow
// part, and each case leaves the stream stopped.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "config/funcoes.h"
#include "engine/EngineRules.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "sdk/TimeStrip.h"
#include "skip/SkipList.h"
#include "streaming/MStreaming.h"
#include "streaming/UserSecret.h"
#include "tests/support/TestSupport.h"
#include "ui/Dialogs.h"
#include "ui/Spinner.h"

using kv::test::waitUntil;

namespace {

constexpr double kDelay = 3.0;
constexpr int kStripBytes = kv::media::kTimeStripWidth * kv::media::kTimeStripHeight;

// Low-latency H.264 with a key frame every second, so receivers join quickly and the lag they
// see is the delay, not the encoder's look-ahead.
const QString kCodecs = QStringLiteral(
    " video::codec='libx264' video::preset='ultrafast' video::tune='zerolatency' video::g='25'"
    " video::b='2M' audio::codec='aac' audio::b='96K'");

void escrever(const QString& chave, const QString& valor) {
  registrar(QStringLiteral("escrever"), chave, valor);
}
QString ler(const QString& chave) { return registrar(QStringLiteral("ler"), chave, QString()); }

int portaLivre(bool udp) {
  if (udp) {
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
  }
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

// Whether something listens on (TCP) or is bound to (UDP) the port on this machine.
bool portaAberta(int porta, bool udp) {
  QFile f(udp ? QStringLiteral("/proc/net/udp") : QStringLiteral("/proc/net/tcp"));
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QString hex = QStringLiteral(":%1 ").arg(porta, 4, 16, QLatin1Char('0')).toUpper();
  for (const QByteArray& linha : f.readAll().split('\n')) {
    const QString l = QString::fromLatin1(linha);
    const int local = l.indexOf(hex);
    if (local < 0 || local > 40) continue;  // the local address column only
    if (udp || l.mid(local + hex.size() + 14, 2) == QLatin1String("0A")) return true;
  }
  return false;
}

double mediana(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The ffmpeg command receiving the stream; it writes the time strip of every decoded picture
// to its output, and each strip is read as it arrives: the lag of that picture is the arrival
// time minus its capture time.
class Receptor {
 public:
  Receptor() {
    QObject::connect(&proc_, &QProcess::readyReadStandardOutput, [this] {
      buffer_ += proc_.readAllStandardOutput();
      const int64_t nowMs = QDateTime::currentMSecsSinceEpoch();
      while (buffer_.size() >= kStripBytes) {
        const auto* luma = reinterpret_cast<const uint8_t*>(buffer_.constData());
        const auto valor = kv::media::ReadTimeStrip(luma, kv::media::kTimeStripWidth, kv::media::kTimeStripWidth,
                                                    kv::media::kTimeStripHeight);
        if (valor)
          atrasos_.push_back((nowMs - kv::media::TimeStripUnwrapMs(*valor, nowMs)) / 1000.0);
        else
          ++semFaixa_;
        buffer_.remove(0, kStripBytes);
      }
    });
  }
  ~Receptor() { parar(); }

  void iniciar(const QStringList& entrada) {
    QStringList args = {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                        QStringLiteral("-nostdin")};
    // A short probe: the receiver holds back everything it probes, which adds to the lag of the
    // first pictures.
    args += {QStringLiteral("-analyzeduration"), QStringLiteral("1000000"), QStringLiteral("-probesize"),
             QStringLiteral("1000000")};
    args += entrada;
    args += {QStringLiteral("-an"), QStringLiteral("-vf"), QStringLiteral("crop=512:32:0:0"),
             QStringLiteral("-fps_mode"), QStringLiteral("passthrough"), QStringLiteral("-flush_packets"),
             QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
             QStringLiteral("gray"), QStringLiteral("-")};
    proc_.start(QStringLiteral("ffmpeg"), args);
    ASSERT_TRUE(proc_.waitForStarted(10000));
  }
  void parar() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.kill();
    proc_.waitForFinished(5000);
  }
  const std::vector<double>& atrasos() const { return atrasos_; }
  int semFaixa() const { return semFaixa_; }
  QString erros() { return QString::fromUtf8(proc_.readAllStandardError()); }

 private:
  QProcess proc_;
  QByteArray buffer_;
  std::vector<double> atrasos_;
  int semFaixa_ = 0;
};

// A real writer that remembers the destinations it was given, so a test can see what the
// window handed over (credentials included) while the stream still goes out for real.
class WriterEspiao final : public MWriter {
 public:
  explicit WriterEspiao(std::shared_ptr<MWriter> real) : real_(std::move(real)) {}

  static inline std::mutex mutex;
  static inline std::vector<std::string> destinos;
  static inline std::atomic<int> criados{0};

  MResult ObjectStart(const std::shared_ptr<IMObject>& source) override { return real_->ObjectStart(source); }
  MResult ObjectClose() override { return real_->ObjectClose(); }
  MResult ObjectStateGet(eMState& state) override { return real_->ObjectStateGet(state); }
  MResult ObjectNameSet(const std::string& name) override { return real_->ObjectNameSet(name); }
  MResult ObjectNameGet(std::string& name) override { return real_->ObjectNameGet(name); }
  MResult ObjectCallbackSet(const std::shared_ptr<IMCallback>& c, int cookie) override {
    return real_->ObjectCallbackSet(c, cookie);
  }
  MResult ObjectFrameGet(MFramePtr& frame, const std::string& channel) override {
    return real_->ObjectFrameGet(frame, channel);
  }
  uint64_t FrameSinkAdd(MFrameSink sink) override { return real_->FrameSinkAdd(std::move(sink)); }
  void FrameSinkRemove(uint64_t id) override { real_->FrameSinkRemove(id); }
  MResult PropsSet(const std::string& n, const std::string& v) override { return real_->PropsSet(n, v); }
  MResult PropsGet(const std::string& n, std::string& v) override { return real_->PropsGet(n, v); }
  MResult WriterNameSet(const std::string& url, const std::string& config) override {
    {
      std::lock_guard trava(mutex);
      destinos.push_back(url);
    }
    return real_->WriterNameSet(url, config);
  }
  MResult WriterNameGet(std::string& url) override { return real_->WriterNameGet(url); }
  MResult ConfigGetCount(const std::string& t, int& n) override { return real_->ConfigGetCount(t, n); }
  MResult ConfigGetByIndex(const std::string& t, int i, std::string& n, std::string& d) override {
    return real_->ConfigGetByIndex(t, i, n, d);
  }
  MResult ConfigSet(const std::string& t, const std::string& v, MAttributesPtr& a) override {
    return real_->ConfigSet(t, v, a);
  }
  MResult ConfigGet(const std::string& t, std::string& v, MAttributesPtr& a) override {
    return real_->ConfigGet(t, v, a);
  }
  MResult ConfigGetAll(int flags, std::string& c) override { return real_->ConfigGetAll(flags, c); }
  MResult ConfigSetAll(const std::string& c) override { return real_->ConfigSetAll(c); }

  static std::string ultimoDestino() {
    std::lock_guard trava(mutex);
    for (auto it = destinos.rbegin(); it != destinos.rend(); ++it)
      if (!it->empty()) return *it;
    return {};
  }

 private:
  std::shared_ptr<MWriter> real_;
};

class StreamingPrincipal : public ::testing::Test {
 protected:
  static inline TFrmPrincipal* w = nullptr;
  // The stored "Auto connect" as the show step found it.
  static inline bool autoMarcadoNaCriacao = false;
  static inline bool timerAtivoNaCriacao = false;

  static void SetUpTestSuite() { abrirJanela("Test Pattern"); }

  // The window on `device` (what the input form saves in the device file), recording, and
  // playing the buffer back exactly the delay behind live.
  static void abrirJanela(const std::string& device) {
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
    kv::ui::setAnswerer([](const kv::ui::BoxRequest&) { return kv::ui::BoxAnswer{}; });
    registrar_maquina(QStringLiteral("escrever"), QStringLiteral("verifica_atualizacao"), QStringLiteral("0"));
    // Output in the pattern's own size and rate (HD720 25p): the strip reaches the stream intact.
    escrever(QStringLiteral("video_format_out"), QStringLiteral("23"));
    escrever(QStringLiteral("AutoTX1"), QStringLiteral("-1"));
    kv::paths::ensureFolder(kv::paths::applicationFolder());
    {
      auto live = MLiveCreate();
      live->DeviceSet("video", device, "");
      const MResult r = live->PersistSaveToFile(
          "", DeviceFilePath(kv::paths::applicationFolder(), 1).toStdString(), "");
      ASSERT_TRUE(r.ok()) << r.message;
    }
    TFrmPrincipal::MakeStreamWriter = [] {
      ++WriterEspiao::criados;
      return std::make_shared<WriterEspiao>(MWriterCreate());
    };

    w = new TFrmPrincipal;
    w->show();
    ASSERT_FALSE(w->creationFailed());
    autoMarcadoNaCriacao = w->CHKAutoTX1->isChecked();
    timerAtivoNaCriacao = w->TimerStreaming->isActive();
    w->CHKAutoTX1->setChecked(false);

    // Record, then play the buffer back exactly the delay behind live.
    w->KestravaSec->setText(QStringLiteral("3"));
    w->BtRecClick();
    w->TimerAgenda->stop();
    ASSERT_TRUE(waitUntil(
        [] {
          std::string v;
          w->m_objLive->PropsGet("object::mdelay.available", v);
          return std::atof(v.c_str()) > kDelay + 1.5;
        },
        60000));
    w->BtPlayClick();
    static std::atomic<int> entregues{0};
    w->m_pFile->FrameSinkAdd([](const MFramePtr&) { ++entregues; });
    w->KestravaSec->setText(QStringLiteral("3"));
    w->BtGOTO->click();
    // GO TO has landed once a picture of the new place is on air (the player withholds the
    // delay on air from the stop until then).
    ASSERT_TRUE(waitUntil(
        [] {
          std::string onAir;
          auto* props = dynamic_cast<IMProps*>(w->m_pFile.get());
          return props && props->PropsGet("stat::delay.on_air", onAir).ok() && !onAir.empty();
        },
        10000))
        << "GO TO never reached the air";
    const int antes = entregues.load();
    const bool entregando = waitUntil([&] { return entregues.load() > antes + 5; }, 5000);
    ASSERT_TRUE(entregando) << "the player delivers no pictures";
  }

  static void TearDownTestSuite() {
    if (w) {
      // Closing while a worker starts a stream: the teardown waits the worker out and closes
      // the writer before the other objects (a hang here ends the program by its time limit).
      const int porta = portaLivre(true);
      configurar(QStringLiteral("udp://127.0.0.1:%1").arg(porta), QStringLiteral("format='mpegts' protocol='udp://'"));
      w->BtStreamingClick();
      w->BtStopRecClick();
      w->FEncerrando = true;
      delete w;
      w = nullptr;
    }
    TFrmPrincipal::MakeStreamWriter = nullptr;
    kv::ui::setAnswerer(nullptr);
  }

  void SetUp() override {
    ASSERT_NE(w, nullptr);
    escrever(QStringLiteral("StreamingTx_autentica_stream"), QStringLiteral("0"));
  }

  void TearDown() override {
    w->CHKAutoTX1->setChecked(false);
    w->TimerStreaming->setInterval(10000);
    esperarWorker();
    // Each case starts without a writer.
    if (w->m_ObjectStream) w->m_ObjectStream->ObjectClose();
    w->m_WriterStream.reset();
    w->m_ObjectStream.reset();
  }

  static void configurar(const QString& url, const QString& formato) {
    escrever(QStringLiteral("StreamingTx_stream_url"), url);
    escrever(QStringLiteral("StreamingTx_codec_config"), formato + kCodecs);
  }

  static bool esperarWorker(int ms = 30000) {
    return waitUntil([] { return !w->myThreadStream && w->BtStreaming->isEnabled(); }, ms);
  }

  static eMState estadoWriter() {
    eMState e = eMS_Closed;
    if (w->m_ObjectStream) w->m_ObjectStream->ObjectStateGet(e);
    return e;
  }
};

struct CasoProtocolo {
  const char* nome;
  bool receptorEscuta;  // the receiver is the server (started first), else the writer is
  bool udp;
  QString formato;
  std::function<QString(int, const QString&)> url;           // port, folder
  std::function<QStringList(int, const QString&)> entrada;   // the receiver's input
  double folgaMaxima;  // how much later than the delay pictures may arrive (s)
};

TEST_F(StreamingPrincipal, DelayedPictureReachesTheReceiverOverEveryProtocol) {
  auto local = [](int p) { return QStringLiteral("127.0.0.1:") + QString::number(p); };
  const std::vector<CasoProtocolo> casos = {
      {"udp", true, true, QStringLiteral("format='mpegts' protocol='udp://'"),
       [&](int p, const QString&) { return QStringLiteral("udp://") + local(p) + QStringLiteral("?pkt_size=1316"); },
       [&](int p, const QString&) {
         return QStringList{QStringLiteral("-i"),
                            QStringLiteral("udp://") + local(p) + QStringLiteral("?fifo_size=100000&overrun_nonfatal=1")};
       },
       1.5},
      {"srt caller", true, true, QStringLiteral("format='mpegts' protocol='srt://' mode='caller'"),
       [&](int p, const QString&) { return QStringLiteral("srt://") + local(p) + QStringLiteral("?mode=caller"); },
       [&](int p, const QString&) {
         return QStringList{QStringLiteral("-i"), QStringLiteral("srt://") + local(p) + QStringLiteral("?mode=listener")};
       },
       1.5},
      {"srt listener", false, true, QStringLiteral("format='mpegts' protocol='srt://' mode='listener'"),
       [&](int p, const QString&) { return QStringLiteral("srt://") + local(p) + QStringLiteral("?mode=listener"); },
       [&](int p, const QString&) {
         return QStringList{QStringLiteral("-i"), QStringLiteral("srt://") + local(p) + QStringLiteral("?mode=caller")};
       },
       1.5},
      {"rtmp", true, false, QStringLiteral("format='flv' protocol='rtmp://'"),
       [&](int p, const QString&) { return QStringLiteral("rtmp://") + local(p) + QStringLiteral("/live/key"); },
       [&](int p, const QString&) {
         return QStringList{QStringLiteral("-listen"), QStringLiteral("1"), QStringLiteral("-i"),
                            QStringLiteral("rtmp://") + local(p) + QStringLiteral("/live/key")};
       },
       1.5},
      {"rtsp", true, false, QStringLiteral("format='rtsp' protocol='rtsp://' rtsp_transport='tcp'"),
       [&](int p, const QString&) { return QStringLiteral("rtsp://") + local(p) + QStringLiteral("/live"); },
       [&](int p, const QString&) {
         return QStringList{QStringLiteral("-rtsp_flags"), QStringLiteral("listen"), QStringLiteral("-i"),
                            QStringLiteral("rtsp://") + local(p) + QStringLiteral("/live")};
       },
       1.5},
      // A playlist is read a few segments behind its live end: later, but never earlier.
      {"hls", false, false, QStringLiteral("format='hls' hls_time='1'"),
       [](int, const QString& pasta) { return pasta + QStringLiteral("/live.m3u8"); },
       [](int, const QString& pasta) { return QStringList{QStringLiteral("-i"), pasta + QStringLiteral("/live.m3u8")}; },
       12.0},
  };

  for (const CasoProtocolo& c : casos) {
    SCOPED_TRACE(c.nome);
    const int porta = portaLivre(c.udp);
    const QString pasta = kv::test::freshFolder(QStringLiteral("hls_") + QString::number(porta));
    const QString url = c.url(porta, pasta);
    configurar(url, c.formato);
    const bool hls = QLatin1String(c.nome) == QLatin1String("hls");
    auto pronto = [&] {
      return hls ? QFileInfo::exists(pasta + QStringLiteral("/live.m3u8")) : portaAberta(porta, c.udp);
    };

    Receptor rx;
    if (c.receptorEscuta) {
      rx.iniciar(c.entrada(porta, pasta));
      ASSERT_TRUE(waitUntil(pronto, 15000)) << "the receiver does not listen";
      w->BtStreaming->click();
    } else {
      w->BtStreaming->click();
      ASSERT_TRUE(waitUntil(pronto, 20000)) << "the writer does not listen or write";
      rx.iniciar(c.entrada(porta, pasta));
    }
    EXPECT_FALSE(w->BtStreaming->isEnabled() && w->myThreadStream) << "the button waits for the worker";
    ASSERT_TRUE(esperarWorker());
    EXPECT_EQ(w->EdStatus->text(), QStringLiteral("TX OK"));
    EXPECT_EQ(w->BtStreaming->text(), QStringLiteral("Stop Streaming"));
    // The stream key (the RTMP address's last element) is not shown.
    EXPECT_EQ(w->LBLUrl->text(), QStringLiteral(" Transmitindo para:  ") + QString(url).replace(QStringLiteral("/live/key"), QStringLiteral("/live/***")));
    EXPECT_FALSE(w->ActivityIndicator->isAnimating());

    // Pictures held back while the receiver starts up come in a burst: judge the later half.
    const bool recebeu = waitUntil([&] { return rx.atrasos().size() >= 100; }, 45000);
    EXPECT_TRUE(recebeu) << rx.atrasos().size() << " pictures with a strip, " << rx.semFaixa() << " without; "
                         << rx.erros().toStdString();
    if (rx.atrasos().size() > 20) {
      const std::vector<double> depois(rx.atrasos().begin() + static_cast<long>(rx.atrasos().size() / 2),
                                       rx.atrasos().end());
      const double lag = mediana(depois);
      EXPECT_GT(lag, kDelay - 0.2);
      EXPECT_LT(lag, kDelay + c.folgaMaxima);
      // No picture gets ahead of the delay: the stream carries the delayed output only.
      EXPECT_GT(*std::min_element(depois.begin(), depois.end()), kDelay - 0.3);
    }
    rx.parar();

    w->BtStreaming->click();
    ASSERT_TRUE(esperarWorker());
    EXPECT_EQ(w->EdStatus->text(), QStringLiteral("Streaming OFF"));
    EXPECT_EQ(w->BtStreaming->text(), QStringLiteral("Start streaming"));
    EXPECT_FALSE(w->m_WriterStream);
    EXPECT_FALSE(w->m_ObjectStream);
  }
}

TEST_F(StreamingPrincipal, RefusedDestinationIsRebuiltEachTickUntilTheReceiverListens) {
  const int porta = portaLivre(false);
  configurar(QStringLiteral("rtmp://127.0.0.1:%1/live/key").arg(porta), QStringLiteral("format='flv' protocol='rtmp://'"));
  w->CHKAutoTX1->setChecked(true);
  EXPECT_EQ(ler(QStringLiteral("AutoTX1")), QStringLiteral("-1"));
  w->TimerStreaming->stop();  // the test runs the first ticks itself

  w->BtStreaming->click();
  ASSERT_TRUE(esperarWorker());
  EXPECT_NE(w->EdStatus->text(), QStringLiteral("TX OK"));
  EXPECT_EQ(w->EdStatus->text(), QStringLiteral("ERRO"));
  EXPECT_TRUE(w->TimerStreaming->isActive()) << "auto connect is on";
  w->TimerStreaming->stop();

  const int antes = WriterEspiao::criados.load();
  w->TimerStreamingTimer();
  EXPECT_EQ(w->EdStatus->text(), QStringLiteral("ReInicializando"));
  EXPECT_FALSE(w->BtStreaming->isEnabled());
  ASSERT_TRUE(esperarWorker());
  EXPECT_EQ(WriterEspiao::criados.load(), antes + 1) << "a new writer for each retry";
  EXPECT_EQ(w->EdStatus->text(), QStringLiteral("ERRO"));

  // The receiver appears; the next ticks (made short here) find the stream and keep it.
  Receptor rx;
  rx.iniciar({QStringLiteral("-listen"), QStringLiteral("1"), QStringLiteral("-i"),
              QStringLiteral("rtmp://127.0.0.1:%1/live/key").arg(porta)});
  ASSERT_TRUE(waitUntil([&] { return portaAberta(porta, false); }, 15000));
  w->TimerStreaming->setInterval(1000);
  w->TimerStreaming->start();
  ASSERT_TRUE(waitUntil([] { return !w->myThreadStream && w->EdStatus->text() == QLatin1String("TX OK"); }, 60000))
      << w->EdStatus->text().toStdString();
  EXPECT_TRUE(waitUntil([&] { return rx.atrasos().size() >= 30; }, 45000)) << rx.erros().toStdString();
  const int transmitindo = WriterEspiao::criados.load();
  // A writer in "TX OK" is left alone by the ticks.
  waitUntil([] { return false; }, 2500);
  EXPECT_EQ(WriterEspiao::criados.load(), transmitindo);
  EXPECT_EQ(estadoWriter(), eMS_Running);
}

TEST_F(StreamingPrincipal, CredentialsGoIntoRtmpUrlsOnlyAndAreNeitherShownNorStoredInClear) {
  const QString usuario = QStringLiteral("kvoperador");
  const QString senha = QStringLiteral("Tx7senhaForte42");
  struct Caso {
    const char* nome;
    QString formato;
    std::function<QString(int)> url;
    bool credenciais;
  };
  const std::vector<Caso> casos = {
      {"rtmp", QStringLiteral("format='flv' protocol='rtmp://'"),
       [](int p) { return QStringLiteral("rtmp://127.0.0.1:%1/live/key").arg(p); }, true},
      {"udp", QStringLiteral("format='mpegts' protocol='udp://'"),
       [](int p) { return QStringLiteral("udp://127.0.0.1:%1").arg(p); }, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const bool rtmp = c.credenciais;
    const int porta = portaLivre(!rtmp);
    const QString url = c.url(porta);

    // The operator saves the settings in the streaming form, as the setup dialog offers it.
    {
      TMStreamer form;
      form.SetControlledObject(w->m_pFile, QStringLiteral("StreamingTx"));
      form.findChild<QPlainTextEdit*>(QStringLiteral("MemoConfig"))->setPlainText(c.formato + kCodecs);
      form.findChild<QLineEdit*>(QStringLiteral("EdStreamUrl"))->setText(url);
      auto* autentica = form.findChild<QCheckBox*>(QStringLiteral("ChkAutentica"));
      if (!autentica->isChecked()) autentica->click();
      form.findChild<QLineEdit*>(QStringLiteral("EdUsuario"))->setText(usuario);
      form.findChild<QLineEdit*>(QStringLiteral("EdSenha"))->setText(senha);
      form.BtSaveConfigClick();
      form.closeObjects();
    }
    EXPECT_EQ(ler(QStringLiteral("StreamingTx_usuario")), usuario);
    EXPECT_FALSE(ler(QStringLiteral("StreamingTx_senha")).isEmpty());
    EXPECT_FALSE(ler(QStringLiteral("StreamingTx_senha")).contains(senha));

    Receptor rx;
    QUdpSocket sumidouro;  // somewhere for the UDP stream to go
    if (rtmp) {
      rx.iniciar({QStringLiteral("-listen"), QStringLiteral("1"), QStringLiteral("-i"), url});
      ASSERT_TRUE(waitUntil([&] { return portaAberta(porta, false); }, 15000));
    } else {
      ASSERT_TRUE(sumidouro.bind(QHostAddress::LocalHost, static_cast<quint16>(porta)));
    }
    w->BtStreaming->click();
    ASSERT_TRUE(esperarWorker());
    EXPECT_EQ(w->EdStatus->text(), QStringLiteral("TX OK"));

    const QString esperado =
        rtmp ? QStringLiteral("rtmp://%1:%2@127.0.0.1:%3/live/key").arg(usuario, senha).arg(porta) : url;
    EXPECT_EQ(QString::fromStdString(WriterEspiao::ultimoDestino()), esperado);
    // The stream key (the RTMP address's last element) is not shown.
    EXPECT_EQ(w->LBLUrl->text(), QStringLiteral(" Transmitindo para:  ") + QString(url).replace(QStringLiteral("/live/key"), QStringLiteral("/live/***")));
    if (rtmp) {
      EXPECT_TRUE(waitUntil([&] { return rx.atrasos().size() >= 20; }, 45000)) << rx.erros().toStdString();
    }

    // Nothing on screen, in the log or in the store holds the password in clear.
    for (auto* l : w->findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains(senha)) << l->objectName().toStdString();
    for (auto* e : w->findChildren<QLineEdit*>()) EXPECT_FALSE(e->text().contains(senha)) << e->objectName().toStdString();
    EXPECT_FALSE(w->windowTitle().contains(senha));
    std::string mensagem;
    w->m_WriterStream->PropsGet("stat::message", mensagem);
    EXPECT_EQ(mensagem.find(senha.toStdString()), std::string::npos);
    for (const QString& arquivo : {QString::fromStdString(kv::log::filePath()), kv::paths::registryDatabase(),
                                   kv::paths::registryDatabase() + QStringLiteral("-wal")}) {
      QFile f(arquivo);
      if (!f.open(QIODevice::ReadOnly)) continue;
      EXPECT_FALSE(f.readAll().contains(senha.toUtf8())) << arquivo.toStdString();
    }

    w->BtStreaming->click();
    ASSERT_TRUE(esperarWorker());
    rx.parar();
  }
}

TEST_F(StreamingPrincipal, OneWorkerPerClickStopAndTheAutoConnectOption) {
  // Read at start-up from the stored "-1": checked, and its timer running.
  EXPECT_TRUE(autoMarcadoNaCriacao);
  EXPECT_TRUE(timerAtivoNaCriacao);

  const int porta = portaLivre(true);
  QUdpSocket sumidouro;
  ASSERT_TRUE(sumidouro.bind(QHostAddress::LocalHost, static_cast<quint16>(porta)));
  configurar(QStringLiteral("udp://127.0.0.1:%1").arg(porta), QStringLiteral("format='mpegts' protocol='udp://'"));

  // Checked without a stream ever started: the timer runs and its ticks do nothing.
  w->m_ObjectStream.reset();
  w->CHKAutoTX1->setChecked(true);
  EXPECT_TRUE(w->TimerStreaming->isActive());
  const QString status = w->EdStatus->text();
  const int antes = WriterEspiao::criados.load();
  w->TimerStreamingTimer();
  EXPECT_EQ(WriterEspiao::criados.load(), antes);
  EXPECT_EQ(w->EdStatus->text(), status);
  EXPECT_FALSE(w->myThreadStream);

  // Two quick clicks: the second one finds the worker registered and does nothing.
  w->BtStreamingClick();
  EXPECT_EQ(w->EdStatus->text(), QStringLiteral("Inicializando ..."));
  EXPECT_EQ(w->LBLUrl->text(), QStringLiteral("Lendo URL de transmissão"));
  EXPECT_TRUE(w->ActivityIndicator->isAnimating());
  EXPECT_FALSE(w->BtStreaming->isEnabled());
  w->BtStreamingClick();
  w->BtStreaming->click();
  ASSERT_TRUE(esperarWorker());
  EXPECT_EQ(WriterEspiao::criados.load(), antes + 1);
  EXPECT_EQ(w->EdStatus->text(), QStringLiteral("TX OK"));

  // Unchecking stores "0" and stops the checks; the stream goes on.
  w->CHKAutoTX1->click();
  EXPECT_EQ(ler(QStringLiteral("AutoTX1")), QStringLiteral("0"));
  EXPECT_FALSE(w->TimerStreaming->isActive());
  waitUntil([] { return false; }, 1000);
  EXPECT_EQ(estadoWriter(), eMS_Running);

  // Stop.
  w->BtStreaming->click();
  ASSERT_TRUE(esperarWorker());
  EXPECT_EQ(w->EdStatus->text(), QStringLiteral("Streaming OFF"));
  EXPECT_EQ(w->EdStatus->font().capitalization(), QFont::AllUppercase) << "shown as STREAMING OFF";
  EXPECT_EQ(w->BtStreaming->text(), QStringLiteral("Start streaming"));
  EXPECT_FALSE(w->m_WriterStream);
  EXPECT_FALSE(w->TimerStreaming->isActive());
}

TEST_F(StreamingPrincipal, UnreadableStoredPasswordStartsNothingAndSaysSo) {
  // A password protected under a key this user no longer has.
  const QString guardada = kv::secret::protect(QStringLiteral("perdida"));
  QFile::remove(kv::secret::keyFilePath());
  escrever(QStringLiteral("StreamingTx_autentica_stream"), QStringLiteral("-1"));
  escrever(QStringLiteral("StreamingTx_usuario"), QStringLiteral("kvoperador"));
  escrever(QStringLiteral("StreamingTx_senha"), guardada);
  configurar(QStringLiteral("rtmp://127.0.0.1:%1/live/key").arg(portaLivre(false)),
             QStringLiteral("format='flv' protocol='rtmp://'"));
  {
    std::lock_guard trava(WriterEspiao::mutex);
    WriterEspiao::destinos.clear();
  }
  w->BtStreaming->click();
  ASSERT_TRUE(esperarWorker());
  EXPECT_EQ(w->LBLUrl->text(), QStringLiteral("Senha de streaming ilegível: informe-a de novo no Setup"));
  EXPECT_EQ(w->EdStatus->text(), QStringLiteral("CLOSE"));
  EXPECT_TRUE(WriterEspiao::ultimoDestino().empty()) << "no unauthenticated attempt";
  // The stored value is left for the operator to replace.
  EXPECT_EQ(ler(QStringLiteral("StreamingTx_senha")), guardada);
}

TEST_F(StreamingPrincipal, PanelControlsAndTheirNames) {
  auto* painel = w->findChild<QGroupBox*>(QStringLiteral("PanelStreami8ng"));
  ASSERT_NE(painel, nullptr);
  EXPECT_EQ(painel->parentWidget(), w->TabSetUp);
  for (const char* nome : {"BtStreaming", "LBLUrl", "EdStatus", "ActivityIndicator", "CHKAutoTX1"})
    EXPECT_NE(painel->findChild<QWidget*>(QLatin1String(nome)), nullptr) << nome;
  EXPECT_EQ(w->CHKAutoTX1->text(), QStringLiteral("Auto connect"));
  EXPECT_TRUE(w->EdStatus->isReadOnly());
  EXPECT_EQ(w->TimerStreaming->interval(), 10000);
}

// The window on a live input that the buffer stores as it comes: H.264 with a key frame every
// second exactly (25 pictures at 25 a second, no scene-cut key frames) and AAC, in MPEG-TS over
// UDP from the ffmpeg command; the stream copies the buffer to 127.0.0.1.
class CopiedStreamLandings : public StreamingPrincipal {
 protected:
  static constexpr double kGop = 1.0;
  static inline QProcess* emissor = nullptr;

  static void SetUpTestSuite() {
    const int porta = portaLivre(true);
    emissor = new QProcess;
    emissor->start(QStringLiteral("ffmpeg"),
                   {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                    QStringLiteral("-nostdin"), QStringLiteral("-re"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                    QStringLiteral("-i"), QStringLiteral("testsrc2=size=640x360:rate=25"), QStringLiteral("-f"),
                    QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=frequency=1000:sample_rate=48000"),
                    QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
                    QStringLiteral("-g"), QStringLiteral("25"), QStringLiteral("-keyint_min"), QStringLiteral("25"),
                    QStringLiteral("-sc_threshold"), QStringLiteral("0"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                    QStringLiteral("-f"), QStringLiteral("mpegts"),
                    QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(porta)});
    ASSERT_TRUE(emissor->waitForStarted(5000));
    abrirJanela("udp://127.0.0.1:" + std::to_string(porta));
  }

  static void TearDownTestSuite() {
    StreamingPrincipal::TearDownTestSuite();
    if (emissor) {
      emissor->kill();
      emissor->waitForFinished(5000);
      delete emissor;
      emissor = nullptr;
    }
  }

  // The copy's resumes at a key frame as the writer gives them.
  struct Retomada {
    unsigned long long vezes = 0;
    double posicao = 0;
  };
  static Retomada retomada() {
    Retomada r;
    std::string v;
    if (!w->m_WriterStream || !w->m_WriterStream->PropsGet("stat::copy.resumed", v).ok() || v.empty()) return r;
    const QStringList partes = QString::fromStdString(v).split(QLatin1Char(','));
    if (partes.size() == 3) r = {partes[0].toULongLong(), partes[1].toDouble()};
    return r;
  }

  static std::vector<QJsonObject> pousos() {
    std::vector<QJsonObject> p;
    for (const QJsonValue& v : kv::skip::ReadRecord())
      if (v.toObject().value(QStringLiteral("event")).toString() == QLatin1String("landed")) p.push_back(v.toObject());
    return p;
  }

  static double duracao() {
    double in = 0, out = 0, d = 0;
    w->m_pFile->FileInOutGet(in, out, d);
    return d;
  }

  static void iniciarCopia(int porta) {
    escrever(QStringLiteral("StreamingTx_stream_url"), QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(porta));
    escrever(QStringLiteral("StreamingTx_codec_config"),
             QStringLiteral("format='mpegts' protocol='udp://' video::codec='copy' audio::codec='copy'"));
    w->BtStreaming->click();
    ASSERT_TRUE(esperarWorker());
    ASSERT_EQ(w->EdStatus->text(), QStringLiteral("TX OK"));
    // The stream starts at a key frame: its first resume.
    ASSERT_TRUE(waitUntil([] { return retomada().vezes >= 1; }, 10000)) << "the copy never started";
  }

  // A landing line as a jump between key frames leaves it: at or after what was asked, at the
  // next key frame (within a GOP), with the capture time of the picture there.
  static void conferirPouso(const QJsonObject& o, const char* acao, double pedidoMin, double pedidoMax,
                            double chave0) {
    EXPECT_EQ(o.value(QStringLiteral("action")).toString(), QLatin1String(acao));
    const double pedido = o.value(QStringLiteral("asked")).toDouble();
    const double pousou = o.value(QStringLiteral("landed")).toDouble();
    EXPECT_GE(pedido, pedidoMin - 1e-6);
    EXPECT_LE(pedido, pedidoMax + 1e-6);
    EXPECT_GT(pousou, pedido + 0.02);
    EXPECT_LE(pousou, pedido + kGop + 0.01);
    const double chaves = (pousou - chave0) / kGop;
    EXPECT_NEAR(chaves, std::round(chaves), 0.01) << "landed between key frames: " << pousou;
    EXPECT_NEAR(o.value(QStringLiteral("late_seconds")).toDouble(), pousou - pedido, 1e-9);
    const QDateTime capturado =
        QDateTime::fromString(o.value(QStringLiteral("landed_captured")).toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(capturado.isValid()) << o.value(QStringLiteral("landed_captured")).toString().toStdString();
    // Captured the buffer's length behind "now" or less: a picture of this run.
    EXPECT_LT(std::abs(capturado.msecsTo(QDateTime::currentDateTime())), 60000);
  }
};

// A ByPass and a GO TO that land between key frames each leave a landing line; a GO TO on a
// key frame, from the remote API's commands, leaves none. Between the ByPass and the GO TO the
// stream is stopped and started again: the new writer counts its resumes from zero.
TEST_F(CopiedStreamLandings, JumpsBetweenKeyFramesAreWrittenWhereTheyLanded) {
  QUdpSocket sumidouro;
  const int porta = portaLivre(true);
  ASSERT_TRUE(sumidouro.bind(QHostAddress::LocalHost, static_cast<quint16>(porta)));
  ASSERT_NO_FATAL_FAILURE(iniciarCopia(porta));
  // Key frames lie a GOP apart from the one the stream started at.
  const double chave0 = retomada().posicao;
  const auto meioDoGop = [&](double aPartirDe) {
    return chave0 + (std::ceil((aPartirDe - chave0) / kGop) + 0.5) * kGop;
  };
  const size_t antes = pousos().size();

  // ByPass: the player comes back a tenth of a second past OUT, half a GOP before a key frame.
  {
    double posicao = 0;
    w->m_pFile->FilePosGet(posicao);
    const double pedido = meioDoGop(posicao + 1.5);
    const double saida = pedido - kv::engine::JumpTarget(0, 0);
    kv::skip::AddEntry(kv::skip::MakeEntry(posicao + 0.7, saida, 1), kv::skip::Origin::Window);
    kv::skip::LoadActiveFromFirst();
    const bool escrito = waitUntil([&] { return pousos().size() > antes; }, 10000);
    kv::skip::ClearEntries(kv::skip::Origin::Window);
    kv::skip::LoadActiveFromFirst();
    ASSERT_TRUE(escrito) << "no landing written for the ByPass";
    SCOPED_TRACE("ByPass");
    conferirPouso(pousos().back(), "ByPass", pedido, pedido, chave0);
  }

  // The stream stopped and started again.
  w->BtStreaming->click();
  ASSERT_TRUE(esperarWorker());
  ASSERT_EQ(w->EdStatus->text(), QStringLiteral("Streaming OFF"));
  ASSERT_NO_FATAL_FAILURE(iniciarCopia(porta));

  // GO TO from the window's box, about 4 s behind live, half a GOP before a key frame.
  {
    const size_t escritos = pousos().size();
    const double antesDoClique = duracao();
    const QString texto = QString::number(antesDoClique - meioDoGop(antesDoClique - 5.0), 'f', 5);
    w->KestravaSecClick();
    w->KestravaSec->setText(texto);
    w->BtGOTO->click();
    const double depoisDoClique = duracao();
    ASSERT_TRUE(waitUntil([&] { return pousos().size() > escritos; }, 10000)) << "no landing written for the GO TO";
    SCOPED_TRACE("GO TO");
    const double atraso = texto.toDouble();
    conferirPouso(pousos().back(), "GO TO", antesDoClique - atraso, depoisDoClique - atraso, chave0);
  }

  // GO TO a few milliseconds after a key frame, from the remote API's commands: the picture
  // shown there is the key frame and the copy lands on it, where it was asked: nothing to
  // write. On a buffer still written the player would skip the pictures whose moment passed
  // while it sought (it holds the delay asked), so this is done on the buffer as recorded,
  // played again from its start.
  w->BtStopRecClick();
  const Retomada doInicio = retomada();
  w->BtPlay->click();
  ASSERT_TRUE(waitUntil([&] { return retomada().vezes > doInicio.vezes; }, 10000)) << "PLAY never reached the stream";
  double comprimento = duracao();
  ASSERT_TRUE(waitUntil(
      [&] {
        waitUntil([] { return false; }, 300);
        const bool parado = comprimento > 0 && duracao() == comprimento;
        comprimento = duracao();
        return parado;
      },
      10000))
      << "the buffer goes on growing after STOP";
  const size_t escritos = pousos().size();
  const Retomada anterior = retomada();
  const double chave = meioDoGop(comprimento / 2) - 0.5 * kGop;
  const QString texto = QString::number(comprimento - (chave + 0.005), 'f', 5);
  const kv::engine::OperatorCommands api = w->operatorCommands();
  api.typeDelay(texto);
  api.goTo.press();
  ASSERT_TRUE(waitUntil([&] { return retomada().vezes > anterior.vezes; }, 10000)) << "the GO TO never landed";
  // The window reads the landing on its next tick.
  w->TimerPlayTimer();
  EXPECT_NEAR(retomada().posicao, chave, 0.002) << "not landed on the key frame asked for";
  EXPECT_EQ(pousos().size(), escritos) << "a landing where it was asked was written";
}

TEST(DisplayUrl, DropsUserInformationAndMasksSecretValues) {
  struct Caso {
    QString url, exibida;
  };
  const std::vector<Caso> casos = {
      {"rtmp://u:p@host/app/key", "rtmp://host/app/***"},  // the stream key is not shown
      {"rtmp://u:p@ss@host:1935/app", "rtmp://host:1935/app"},  // a password holding "@"
      {"rtmp://u:p@host", "rtmp://host"},
      {"rtmp://host/nome@dominio/key", "rtmp://host/nome@dominio/***"},  // "@" in the path stays
      {"srt://h:9000?mode=caller&streamid=#!::r=live,m=publish", "srt://h:9000?mode=caller&streamid=***"},
      {"srt://10.0.0.1:9000?mode=caller&passphrase=segredo123", "srt://10.0.0.1:9000?mode=caller&passphrase=***"},
      {"udp://239.0.0.1:1234", "udp://239.0.0.1:1234"},
      {"/var/hls/live.m3u8", "/var/hls/live.m3u8"},
      {"", ""},
  };
  for (const Caso& c : casos) EXPECT_EQ(DisplayUrl(c.url), c.exibida) << c.url.toStdString();
}

}  // namespace
