// The stream of the delayed output: one writer fed by the player, started and stopped on a
// worker thread so the window stays responsive while it connects, and an auto-connect check
// that rebuilds a writer that is not transmitting. Destination, configuration string and
// credentials are the ones the streaming form stored under "StreamingTx_".

#include "config/Settings.h"
#include "config/funcoes.h"
#include "ui/Spinner.h"
#include "engine/TFrmPrincipal.h"
#include "platform/TimeTexts.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "streaming/MStreaming.h"
#include "streaming/StreamButton.h"
#include "streaming/UserSecret.h"
#include "platform/ThreadName.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <chrono>

namespace {

constexpr std::string_view kLog = "stream";

// The prefix the streaming form stores its settings under.
const QString kPrefix = QStringLiteral("StreamingTx_");

// ObjectStart returns at once and the writer connects on its own thread. The worker waits
// for the outcome (transmitting or failed) so that the status it leaves behind says what
// happened; a listener still waiting for its peer when the time is up shows as "STOP".
constexpr int kConnectWaitMs = 8000;

QString streamSetting(const char* field) { return kv::config::readValue(kPrefix + QLatin1String(field), QString()); }

}  // namespace

QString DisplayUrl(const QString& url) {
  QString s = url;
  const int slashes = s.indexOf(QLatin1String("//"));
  if (slashes >= 0) {
    const int start = slashes + 2;
    // The user information ends at the last "@" before the path (or the query) begins, so a
    // password that itself holds an "@" goes entirely.
    int end = s.size();
    for (QChar c : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
      const int i = s.indexOf(c, start);
      if (i >= 0 && i < end) end = i;
    }
    const int at = s.lastIndexOf(QLatin1Char('@'), end - 1);
    if (at >= start) s.remove(start, at - start + 1);
  }
  return QString::fromStdString(kv::log::RedactUrl(s.toStdString()));
}

void TFrmPrincipal::buildStreamingPanel() {
  PanelStreami8ng = new QGroupBox(QStringLiteral("Streaming"), TabSetUp);
  PanelStreami8ng->setObjectName(QStringLiteral("PanelStreami8ng"));
  PanelStreami8ng->setGeometry(1064, 4, 520, 118);

  BtStreaming = new QPushButton(QStringLiteral("Start Streaming"), PanelStreami8ng);
  BtStreaming->setObjectName(QStringLiteral("BtStreaming"));
  BtStreaming->setGeometry(10, 22, 160, 30);
  BtStreaming->setFocusPolicy(Qt::NoFocus);

  ActivityIndicator = new KvSpinner(PanelStreami8ng);
  ActivityIndicator->setObjectName(QStringLiteral("ActivityIndicator"));
  {
    QPalette white = ActivityIndicator->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    ActivityIndicator->setPalette(white);
  }
  ActivityIndicator->move(178, 27);

  EdStatus = new QLineEdit(QStringLiteral("STATUS"), PanelStreami8ng);
  EdStatus->setObjectName(QStringLiteral("EdStatus"));
  EdStatus->setGeometry(206, 22, 304, 30);
  EdStatus->setReadOnly(true);
  EdStatus->setFocusPolicy(Qt::NoFocus);
  EdStatus->setAlignment(Qt::AlignCenter);
  // Shown in capitals whatever the text ("Streaming OFF" reads STREAMING OFF).
  QFont font = EdStatus->font();
  font.setBold(true);
  font.setCapitalization(QFont::AllUppercase);
  EdStatus->setFont(font);
  EdStatus->setStyleSheet(QStringLiteral("#EdStatus { color: white; background-color: navy; }"));

  LBLUrl = new QLabel(QStringLiteral("URL"), PanelStreami8ng);
  LBLUrl->setObjectName(QStringLiteral("LBLUrl"));
  LBLUrl->setGeometry(10, 56, 500, 24);
  LBLUrl->setStyleSheet(QStringLiteral("#LBLUrl { color: white; }"));

  CHKAutoTX1 = new QCheckBox(QStringLiteral("Auto connect"), PanelStreami8ng);
  CHKAutoTX1->setObjectName(QStringLiteral("CHKAutoTX1"));
  CHKAutoTX1->setGeometry(10, 86, 160, 24);

  connect(BtStreaming, &QPushButton::clicked, this, &TFrmPrincipal::BtStreamingClick);
  // Also when the show step sets the stored state: the timer must follow it.
  connect(CHKAutoTX1, &QCheckBox::toggled, this, &TFrmPrincipal::CHKAutoTX1Click);
}

void TFrmPrincipal::BtStreamingClick() {
  if (myThreadStream || FFiltrosDestruidos) return;
  // A stream started again resumes at its first key frame: that is no jump's landing.
  awaitedLanding_.reset();
  EdStatus->setText(QStringLiteral("Inicializando ..."));
  LBLUrl->setText(QStringLiteral("Lendo URL de transmissão"));
  BtStreaming->setEnabled(false);
  ActivityIndicator->startAnimation();
  myThreadStream = std::make_unique<std::thread>([this] {
    kv::platform::nameThisThread("kv-streamer");
    streamThreadBody();
  });
}

void TFrmPrincipal::streamThreadBody() {
  // Controls belong to the user-interface thread: every change goes there as a queued call.
  auto onUiThread = [this](std::function<void()> f) {
    QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
  };
  try {
    const QString config = streamSetting("codec_config");
    const QString url = streamSetting("stream_url");
    const bool authenticate = LenientBool(streamSetting("autentica_stream"), false);
    const QString user = streamSetting("usuario");
    QString password;
    bool passwordRead = true;
    if (authenticate) {
      try {
        password = ReadStreamingPassword(kPrefix);
      } catch (const kv::secret::SecretError& e) {
        passwordRead = false;
        kv::log::warning(kLog, std::string("stored streaming password cannot be read: ") + e.what());
      }
    }
    onUiThread([this, destination = DisplayUrl(url)] {
      LBLUrl->setText(QStringLiteral(" Transmitindo para:  ") + destination);
    });

    if (!m_WriterStream) {
      m_WriterStream = MakeStreamWriter ? MakeStreamWriter() : MWriterCreate();
      if (!m_WriterStream) throw std::runtime_error("the streaming writer cannot be created");
      m_ObjectStream = m_WriterStream;
    }
    if (kv::streaming::PressStops(*m_ObjectStream)) {
      kv::streaming::StopWriter(*m_WriterStream);
      m_WriterStream.reset();
      m_ObjectStream.reset();
      onUiThread([this] { BtStreaming->setText(QStringLiteral("Start streaming")); });
    } else if (!passwordRead && UrlWithCredentials(url, true, user, QStringLiteral("x")) != url) {
      // Without its password the destination would be tried unauthenticated; the writer stays
      // closed and the operator is told to enter the password again in the setup.
      onUiThread([this] {
        LBLUrl->setText(QStringLiteral("Senha de streaming ilegível: informe-a de novo no Setup"));
      });
    } else {
      // The password goes into the URL only here, on its way to the writer; it is never logged
      // or shown (the writer's own messages drop it too).
      kv::streaming::StartWriter(*m_WriterStream, UrlWithCredentials(url, authenticate, user, password), config, m_pFile,
                                 url);
      onUiThread([this] { BtStreaming->setText(QStringLiteral("Stop Streaming")); });
      QElapsedTimer waited;
      waited.start();
      eMState state = eMS_Closed;
      while (!FCancelStream.load() && waited.elapsed() < kConnectWaitMs) {
        kv::log::ifFailed(kLog, "ObjectStateGet", m_ObjectStream->ObjectStateGet(state), kv::log::Level::Debug);
        if (state != eMS_Stopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  } catch (const std::exception& e) {
    kv::log::error(kLog, std::string("streaming worker: ") + e.what());
  }
  onUiThread([this] { ThreadEndStream(); });
}

void TFrmPrincipal::ThreadEndStream() {
  if (myThreadStream) {
    if (myThreadStream->joinable()) myThreadStream->join();
    myThreadStream.reset();
  }
  if (m_ObjectStream) {
    eMState state = eMS_Closed;
    kv::log::ifFailed(kLog, "ObjectStateGet", m_ObjectStream->ObjectStateGet(state), kv::log::Level::Debug);
    EdStatus->setText(GetStateTXString(static_cast<uint32_t>(state)));
  } else {
    EdStatus->setText(QStringLiteral("Streaming OFF"));
  }
  if (CHKAutoTX1->isChecked() && !FEncerrando) {
    if (!TimerStreaming->isActive()) TimerStreaming->start();
  } else {
    TimerStreaming->stop();
  }
  ActivityIndicator->stopAnimation();
  BtStreaming->setEnabled(true);
}

void TFrmPrincipal::TimerStreamingTimer() {
  // Never a stream the operator has not started; never while a worker drives the writer.
  if (!m_ObjectStream || !CHKAutoTX1->isChecked() || myThreadStream) return;
  if (!kv::streaming::CloseWhenNotTransmitting(*m_ObjectStream, EdStatus)) return;
  m_WriterStream.reset();
  BtStreamingClick();
  EdStatus->setText(QStringLiteral("ReInicializando"));
}

void TFrmPrincipal::CHKAutoTX1Click() {
  const bool ligado = CHKAutoTX1->isChecked();
  try {
    kv::config::writeValue(kv::config::kAutoStream, CheckBoxText(ligado));
  } catch (const std::exception& e) {
    kv::log::error(kLog, std::string("\"AutoTX1\" not stored: ") + e.what());
  }
  if (ligado && !FEncerrando) {
    if (!TimerStreaming->isActive()) TimerStreaming->start();
  } else {
    TimerStreaming->stop();
  }
}

void TFrmPrincipal::closeStream() {
  FCancelStream.store(true);
  if (myThreadStream) {
    if (myThreadStream->joinable()) myThreadStream->join();
    myThreadStream.reset();
  }
  if (m_ObjectStream) kv::log::ifFailed(kLog, "ObjectClose", m_ObjectStream->ObjectClose());
  m_WriterStream.reset();
  m_ObjectStream.reset();
}
