// Creation, layout, show step, configuration load and teardown of the main window.

#include "engine/TFrmPrincipal.h"

#include "audio/MasterLevel.h"
#include "audio/UFrameVU.h"
#include "config/Settings.h"
#include "config/Storage.h"
#include "config/funcoes.h"
#include "engine/EngineRules.h"
#include "platform/TimeTexts.h"
#include "platform/ProductVersion.h"
#include "instances/InstanceCoordination.h"
#include "skip/SkipList.h"
#include "skip/TFrmSkip.h"
#include "ui/Dialogs.h"
#include "platform/InstanceEndpoint.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "platform/Paths.h"
#include "sysmon/SystemMonitor.h"
#include "update/UpdateNotice.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <cfenv>
#include <stdexcept>

QString Dir_aplicacao;
QString KestravaFile;
QString storage;
QString arquivo_rec;
int video_formatIN = 0;
int audio_formatIN = 0;
int video_formatOUT = 0;
int audio_formatOUT = 0;
QString audiomap;
QString DeLay_Maximo;
int auto_clear = 0;
double Inicio_Delay = 0;
double Wait_Play = 0;
double dblFileLen = 0;
double dblStopPos = 0;

namespace {

constexpr std::string_view kLog = "principal";

// A failure in the creation of the media objects ends the guard of the creation step.
void exigir(const MResult& r, const char* oQue) {
  if (r.failed()) throw std::runtime_error(std::string(oQue) + ": " + r.message);
}

bool NenhumaOutraInstanciaRodando() {
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n)
    if (n != InstanceID && InstanciaEstaRodando(n)) return false;
  return true;
}

// The stored values' table, with their reader.
using namespace kv::config;

}  // namespace

QString DeviceFilePath(const QString& pasta, int instancia) {
  if (instancia <= 1) return pasta + QStringLiteral("/Kestrava_Device.xml");
  return pasta + QStringLiteral("/Kestrava_Device") + QString::number(instancia) + QStringLiteral(".xml");
}

int TEvents::OnEvent(int, const std::string&, const std::string&, const std::string&, void*) { return 0; }

int TEvents::OnFrame(int, const std::string&, const MFramePtr&) {
  // The player's media thread: only the atomic skip values, never a control.
  if (kv::engine::EntersBlack(skip_flag.load(), InBlack.load(), dblFilePos.load(), Skip_IN.load(),
                               Skip_OUT.load()))
    InBlack.store(true);
  return 0;
}

TFrmPrincipal::TFrmPrincipal(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("FrmPrincipal"));
  FormCreate();
}

TFrmPrincipal::~TFrmPrincipal() { FormDestroy(); }

void TFrmPrincipal::MessageBox(const QString& Text) {
  kv::ui::messageBox(this, kv::ui::BoxKind::Warning, kv::ProductTitle(), Text);
}

bool TFrmPrincipal::autoPlayArmed() const { return BtPlay->property("Tag").toInt() == 1; }

// ---------------------------------------------------------------------------------------------
// Creation

void TFrmPrincipal::FormCreate() {
  // Other instances must not take this one for recording or started until it says so.
  writeState("gravando", "0");
  writeState("sessao_liberada", "0");

  setWindowTitle(kv::ProductTitle());  // no instance tag until the show step
  buildLayout();
  buildMenu();
  createTimers();
  createActions();
  PW = clientSize().width();
  PH = clientSize().height();
  CapturarLayoutBase();

  // The view mode: the first instance to start decides whether the grid is on.
  try {
    if (NenhumaOutraInstanciaRodando()) {
      if (registrar_maquina(QStringLiteral("ler"), QStringLiteral("visualizacao_padrao"), QStringLiteral("monitor")) ==
          QLatin1String("grade")) {
        const int monitor =
            LenientInt(LerValorDeOutraInstancia(1, QStringLiteral("monitor_index")), 0);
        registrar_maquina(QStringLiteral("escrever"), QStringLiteral("grade_monitor"), QString::number(monitor));
        registrar_maquina(QStringLiteral("escrever"), QStringLiteral("grade_ativa"), QStringLiteral("1"));
      } else {
        registrar_maquina(QStringLiteral("escrever"), QStringLiteral("grade_ativa"), QStringLiteral("0"));
      }
    }
    FEmGrade = registrar_maquina(QStringLiteral("ler"), QStringLiteral("grade_ativa"), QStringLiteral("0")) ==
               QLatin1String("1");
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("view mode not decided: %1").arg(QString::fromLocal8Bit(e.what())));
  }
  AplicarModoVisualizacao();

  // Floating-point faults in media arithmetic must not end the program.
  std::fenv_t ambiente;
  std::feholdexcept(&ambiente);

  // The title bar's close button is refused: closing goes through the "Sair" menu, which
  // checks for recording first.
  setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowMinimizeButtonHint) &
                 ~(Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint));
  // In grid mode the window stands above the desktop's panels from the start.
  setAboveDesktopPanels(FEmGrade);

  Dir_aplicacao = kv::paths::applicationFolder();
  kv::paths::ensureFolder(Dir_aplicacao);
  KestravaFile = DeviceFilePath(Dir_aplicacao, InstanceID);

  endpoint_ = new kv::InstanceEndpoint(this);
  connect(endpoint_, &kv::InstanceEndpoint::pedidoParaFrente, this, &TFrmPrincipal::comeForward);
  connect(endpoint_, &kv::InstanceEndpoint::syncGridMessage, this, [this] {
    kv::log::info(kLog, "32869 (grid state) received");
    emit syncGridMessage();
  });
  connect(this, &TFrmPrincipal::syncGridMessage, this, &TFrmPrincipal::WMSincronizarGrade);
  connect(endpoint_, &kv::InstanceEndpoint::closeInstanceMessage, this, [this] {
    kv::log::info(kLog, "32870 (close) received");
    emit closeInstanceMessage();
  });
  connect(this, &TFrmPrincipal::closeInstanceMessage, this, &TFrmPrincipal::WMFecharInstancia);

  monitor_ = new TSystemMonitor(this, StatusPanel0, [](std::int64_t bytes) { return FormatBytes(bytes); });
  monitor_->UseTimer(TimerSystemMonitor);

  try {
    createMediaObjects();
  } catch (const std::exception& e) {
    FCreationFailed = true;
    kv::log::error(kLog, QStringLiteral("media objects not created: %1").arg(QString::fromStdString(e.what())));
    MessageBox(QStringLiteral("Não foi possível criar os objetos do sistema: \r\n") + QString::fromStdString(e.what()));
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
  }
}

void TFrmPrincipal::createMediaObjects() {
  m_objLive = MLiveCreate();
  m_pPreview = MPreviewCreate();
  if (!m_objLive || !m_pPreview) throw std::runtime_error("the live object or its preview cannot be created");

  M_VID_PROPS video;
  std::string nome;
  kv::log::ifFailed(kLog, "FormatVideoGetByIndex", m_objLive->FormatVideoGetByIndex(eMFT_Input, video_formatIN, video, nome), kv::log::Level::Debug);
  M_AUD_PROPS audio;
  // Sixteen channels: the meters and the buffer carry every channel the source may have.
  if (m_objLive->FormatAudioGetByIndex(eMFT_Convert, 16, audio, nome).ok())
    kv::log::ifFailed(kLog, "FormatAudioSet", m_objLive->FormatAudioSet(eMFT_Input, audio));
  exigir(m_objLive->ObjectStart(nullptr), "live object start");
  kv::log::ifFailed(kLog, "FormatVideoSet", m_objLive->FormatVideoSet(eMFT_Input, video));
  askForVanc(*m_objLive);

  // A station that only streams may leave both previews off: then they take no frames at all.
  // Headless, nobody could see the window's previews: they stay off, and the page's pictures
  // (which previews_enabled still governs) are the station's only ones.
  previewsEnabled_ = kv::config::readValue(kv::config::kPreviewsEnabled).trimmed() != QLatin1String("0");
  const bool previews = previewsEnabled_ && !Headless;
  if (!previewsEnabled_) kv::log::info(kLog, "previews off (stored previews_enabled = 0)");
  else if (!previews) kv::log::info(kLog, "the window's previews off: headless");
  exigir(m_pPreview->PreviewWindowSet("", panelPreview), "live preview window");
  kv::log::ifFailed(kLog, "PreviewEnable", m_pPreview->PreviewEnable("", checkBoxAudio->isChecked() && previews, previews));
  if (previews) exigir(m_pPreview->ObjectStart(m_objLive), "live preview start");
  myPlugREC = m_pPreview;

  FrameVU1->SetControlledObject(m_objLive);
  FMasterGainReadyLive = true;
  masterLive_->FrameBound();

  m_pFile = MFileCreate();
  if (!m_pFile) throw std::runtime_error("the player cannot be created");
  // No buffer yet is the usual case here: nothing to open.
  kv::log::ifFailed(kLog, "FileNameSet", m_pFile->FileNameSet(arquivo_rec.toStdString(), "loop=true"),
                    kv::log::Level::Debug);
  m_objEvents = std::make_shared<TEvents>();
  exigir(m_pFile->ObjectCallbackSet(m_objEvents, 0), "player callback");

  m_pPreviewPLAY = MPreviewCreate();
  if (!m_pPreviewPLAY) throw std::runtime_error("the output preview cannot be created");
  exigir(m_pPreviewPLAY->PreviewWindowSet("", panelPreviewPLAY), "output preview window");
  kv::log::ifFailed(kLog, "PreviewEnable", m_pPreviewPLAY->PreviewEnable("", ChkAudioPlayPreview->isChecked() && previews, previews));
  if (previews) exigir(m_pPreviewPLAY->ObjectStart(m_pFile), "output preview start");
  myPlugPGM = m_pPreviewPLAY;

  exigir(m_pFile->FileNameSet("black", ""), "player black");
  kv::log::ifFailed(kLog, "PropsSet duration.recalc_on_open", m_pFile->PropsSet("duration.recalc_on_open", "true"));

  FrameVU2->SetControlledObject(m_pFile);
  FMasterGainReadyPlay = true;
  masterPlay_->FrameBound();

  m_objRenderer = MRendererCreate();
  if (!m_objRenderer) throw std::runtime_error("the renderer cannot be created");
  kv::log::ifFailed(kLog, "PropsSet output.10bit", m_objRenderer->PropsSet("output.10bit", "true"));
  kv::log::ifFailed(kLog, "PropsSet bmd.new_api", m_objRenderer->PropsSet("bmd.new_api", "true"));

  fillDeviceLists();
}

// ---------------------------------------------------------------------------------------------
// First show

void TFrmPrincipal::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!FShown && !event->spontaneous()) FormShow();
}

void TFrmPrincipal::FormShow() {
  if (FShown) return;
  FShown = true;
  storage = ConfiguredStorageFolder();
  arquivo_rec = DelayBufferFile(storage);
  kv::skip::SetStorage(storage, arquivo_rec);
  // A list marked on a buffer that this start continues comes back with it: a crash must not
  // put a marked span back on air.
  kv::skip::RestoreList();
  try {
    checkBoxAudio->setChecked(StrictBool(readValue(kPreviewAudioIn)));
    checkBoxAudioClick();
  } catch (const std::exception& e) {
    MessageBox(QString::fromStdString(e.what()));
  }
  // A value that cannot be read stops the load with its message; the window still gets its
  // caption and menu so that the operator can reach the setup and correct it.
  leconfig();
  AtualizaMenuInstancias();
  AplicarModoVisualizacao();

  const bool outraLiberada = OutraInstanciaLiberada();
  if (FCreationFailed || FEncerrando || QCoreApplication::closingDown()) return;

  // From here on other instances can find this window: its caption carries the instance tag
  // and its endpoint listens. Messages they post are handled after this step returns.
  setWindowTitle(PrefixoCaptionInstancia(InstanceID) + kv::ProductTitle() +
                 QStringLiteral("     - release ") + kv::CaptionVersion());
  if (!endpoint_->iniciar(InstanceID)) {
    kv::log::error(kLog, QStringLiteral("other instances cannot reach this window: %1")
                                    .arg(endpoint_->erro()));
  }
  AjustarRotuloInstancia();
  MainMenu1->show();
  setMenuBar(MainMenu1);
  // The menu bar takes the top of the same outer rectangle: the controls fit what is left.
  if (FRetanguloAtual.isValid()) AplicarLayout(FRetanguloAtual, FEmGrade);

  if (m_pFile) kv::log::ifFailed(kLog, "FilePlayPause", m_pFile->FilePlayPause(0));
  CHKAutoTX1->setChecked(LenientBool(readValue(kAutoStream), false));
  KestravaSec->setText(readValue(kDefaultDelay));
  if (m_pFile) kv::log::ifFailed(kLog, "PropsSet object::audio_channels", m_pFile->PropsSet("object::audio_channels", audiomap.toStdString()));

  if (FEncerrando || QCoreApplication::closingDown()) return;
  writeState("sessao_liberada", "1");

  // Headless, each instance is a service of its own: starting the others here would run them
  // under this one's supervision (and with a window).
  if (InstanceID == 1 && Headless) kv::log::info(kLog, "headless: instances with auto_load are not started from here");
  if (InstanceID == 1 && !Headless) {
    for (int n = 2; n <= kv::kLastInstance; ++n) {
      if (!InstanciaConfigurada(n) || InstanciaEstaRodando(n)) continue;
      if (!LenientBool(LerValorDeOutraInstancia(n, QStringLiteral("auto_load")), false)) continue;
      kv::instances::startInstance(n);
      QThread::msleep(1500);
    }
  }
  updateNotice_->AtualizaMenuAtualizacao();
  if (!outraLiberada) updateNotice_->IniciaVerificacaoAtualizacao();
  emit shown();
}

bool TFrmPrincipal::leconfig() {
  try {
    if (m_objLive && QFileInfo::exists(KestravaFile)) {
      const MResult r = m_objLive->PersistLoad("", KestravaFile.toStdString(), "");
      if (r.failed())
        kv::log::warning(kLog, QStringLiteral("device file not loaded: %1").arg(QString::fromStdString(r.message)));
      kv::log::ifFailed(kLog, "ObjectNameSet LiveInput", m_objLive->ObjectNameSet("LiveInput"));
    }
    // A stored Network or SRT input has no device file: the engine opens its address itself.
    openNetworkSource();

    CheckBoxAR->setChecked(StrictBool(readValue(kAspectIn)));
    ChkBoxARPlay->setChecked(StrictBool(readValue(kAspectOut)));
    CheckBoxDeinterlace->setChecked(StrictBool(readValue(kDeinterlaceIn)));
    CheckBoxARClick();
    ChkBoxARPlayClick();
    CheckBoxDeinterlaceClick();

    video_formatOUT = LenientInt(readValue(kVideoFormatOut), 0);
    audio_formatOUT = LenientInt(readValue(kAudioFormatOut), 0);
    audio_formatIN = LenientInt(readValue(kAudioFormatIn), 0);
    video_formatIN = StrictInt(readValue(kVideoFormatIn));
    formata_videoIN();
    formata_audioIN();
    formata_videoOUT();
    formata_audioOUT();

    const int i = ComboBoxRenderer->findText(readValue(kOutputDevice));
    ComboBoxRenderer->setCurrentIndex(i);

    const bool saida = StrictBool(readValue(kOutputOn));
    if (saida != checkBoxOutput->isChecked()) {
      checkBoxOutput->setChecked(saida);
      checkBoxOutputClick();
    }

    kv::paths::ensureFolder(storage);
    arquivo_rec = DelayBufferFile(storage);
    kv::skip::SetStorage(storage, arquivo_rec);
    checkStorageFolder();

    DeLay_Maximo = readValue(kMaxDelay);
    quality = readValue(kDelayQuality);

    lock = StrictBool(readValue(kLock));
    senha = readValue(kLockPassword);
    showLock(lock, false);

    audiomap = readValue(kAudioMap);
    applyRebuildRate();
    return true;
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("configuration load stopped: %1").arg(QString::fromStdString(e.what())));
    MessageBox(QString::fromStdString(e.what()));
    return false;
  }
}

void TFrmPrincipal::formata_videoIN() {
  if (!m_objLive) return;
  M_VID_PROPS p;
  std::string nome;
  kv::log::ifFailed(kLog, "FormatVideoGetByIndex", m_objLive->FormatVideoGetByIndex(eMFT_Input, video_formatIN, p, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FormatVideoSet", m_objLive->FormatVideoSet(eMFT_Input, p));
}

void TFrmPrincipal::formata_audioIN() {
  if (!m_objLive) return;
  M_AUD_PROPS p;
  std::string nome;
  kv::log::ifFailed(kLog, "FormatAudioGetByIndex", m_objLive->FormatAudioGetByIndex(eMFT_Input, audio_formatIN, p, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FormatAudioSet", m_objLive->FormatAudioSet(eMFT_Input, p));
}

void TFrmPrincipal::formata_videoOUT() {
  if (!m_pFile) return;
  M_VID_PROPS p;
  std::string nome;
  kv::log::ifFailed(kLog, "FormatVideoGetByIndex", m_pFile->FormatVideoGetByIndex(eMFT_Convert, video_formatOUT, p, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FormatVideoSet", m_pFile->FormatVideoSet(eMFT_Convert, p));
}

void TFrmPrincipal::formata_audioOUT() {
  if (!m_pFile) return;
  M_AUD_PROPS p;
  std::string nome;
  kv::log::ifFailed(kLog, "FormatAudioGetByIndex", m_pFile->FormatAudioGetByIndex(eMFT_Convert, audio_formatOUT, p, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FormatAudioSet", m_pFile->FormatAudioSet(eMFT_Convert, p));
}

// ---------------------------------------------------------------------------------------------
// Messages from other instances

void TFrmPrincipal::comeForward() {
  if (Headless) {
    kv::log::info(kLog, "another instance asked this one to come forward: it has no window");
    return;
  }
  kv::log::info(kLog, "coming to the front at another instance's request");
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

// ---------------------------------------------------------------------------------------------
// Close and destroy

void TFrmPrincipal::closeEvent(QCloseEvent* event) {
  if (!FEncerrando) {
    kv::log::info(kLog, "close from the title bar refused; use the Sair menu");
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
}

void TFrmPrincipal::FormClose() { destroir_filtros(); }

void TFrmPrincipal::FormDestroy() {
  FEncerrando = true;
  stopTimers();
  // Nobody should find a window that is going away.
  if (endpoint_) endpoint_->parar();
  writeState("sessao_liberada", "0");
  writeState("gravando", "0");
  // The last instance to go gives the desktop's panels back. Here each grid window covers
  // them on its own, so a window that is already hidden only drops its flags.
  if (NenhumaOutraInstanciaRodando() && !isVisible()) setAboveDesktopPanels(false);
  destroir_filtros();
}

void TFrmPrincipal::destroir_filtros() {
  if (FFiltrosDestruidos) return;
  FFiltrosDestruidos = true;
  FEncerrando = true;
  stopTimers();
  if (monitor_) monitor_->Stop();
  if (FrmSkip && FrmSkip->parent() == this) FrmSkip->reject();
  // Each step on its own: a failing one must not keep the others from closing their object.
  auto passo = [](const char* nome, const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      kv::log::warning(kLog, QStringLiteral("teardown step %1: %2").arg(QLatin1String(nome), QString::fromStdString(e.what())));
    }
  };
  passo("vu", [this] {
    if (FrameVU1) FrameVU1->SetControlledObject(std::shared_ptr<IMObject>());
    if (FrameVU2) FrameVU2->SetControlledObject(std::shared_ptr<IMObject>());
  });
  passo("stream", [this] { closeStream(); });
  passo("renderer", [this] { if (m_objRenderer) kv::log::ifFailed(kLog, "ObjectClose", m_objRenderer->ObjectClose()); });
  passo("output captions", [this] {
    if (m_CCDisplay2 && myPlugPGM) kv::log::ifFailed(kLog, "PluginsRemove", myPlugPGM->PluginsRemove(m_CCDisplay2));
  });
  auto fecharPreview = [](const std::shared_ptr<MPreview>& p) {
    if (!p) return;
    kv::log::ifFailed(kLog, "PreviewFullScreen", p->PreviewFullScreen("", false, 1));
    kv::log::ifFailed(kLog, "PreviewEnable", p->PreviewEnable("", false, false));
    kv::log::ifFailed(kLog, "ObjectClose", p->ObjectClose());
  };
  passo("output preview", [&] { fecharPreview(m_pPreviewPLAY); });
  passo("live preview", [&] { fecharPreview(m_pPreview); });
  passo("player", [this] { if (m_pFile) kv::log::ifFailed(kLog, "ObjectClose", m_pFile->ObjectClose()); });
  passo("live", [this] { if (m_objLive) kv::log::ifFailed(kLog, "ObjectClose", m_objLive->ObjectClose()); });
  m_CCDisplay.reset();
  m_CCDisplay2.reset();
  myPlugREC.reset();
  myPlugPGM.reset();
  m_pPreview.reset();
  m_pPreviewPLAY.reset();
  m_objRenderer.reset();
  m_pFile.reset();
  m_objEvents.reset();
  m_objLive.reset();
}

void TFrmPrincipal::stopTimers() {
  for (QTimer* t : {TimerDelay, TimerAgenda, TimerInstancias, TimerPlay, TimerStreaming,
                    TimerSystemMonitor}) {
    if (t) t->stop();
  }
}

void TFrmPrincipal::writeState(const char* key, const char* value) {
  try {
    registrar(QStringLiteral("escrever"), QLatin1String(key), QLatin1String(value));
  } catch (const std::exception& e) {
    // The window goes on: another instance may then misjudge this one's state for a while,
    // which is better than a main window that fails to open or to close.
    kv::log::error(kLog, QStringLiteral("cannot write \"%1\" = \"%2\": %3")
                                    .arg(QLatin1String(key), QLatin1String(value),
                                         QString::fromLocal8Bit(e.what())));
  }
}

void TFrmPrincipal::showStatus(QLabel* label, const QString& text, const char* colour) {
  label->setText(text);
  label->setProperty("cor", QLatin1String(colour));
  label->setStyleSheet(QStringLiteral("#%1 { color: %2; background-color: black; }")
                            .arg(label->objectName(), QLatin1String(colour)));
}

void TFrmPrincipal::askForVanc(IMProps& object) {
  for (const char* p : {"device::vanc.capture", "device::vanc.capture_cc", "device::vanc.capture_anc"})
    kv::log::ifFailed(kLog, "PropsSet", object.PropsSet(p, "true"));
}
