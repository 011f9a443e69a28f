#pragma once
// The main window of one instance, and its engine. It owns the instance's media objects for
// the life of the process (the live object that also writes the delay buffer, the player of
// that buffer, the playout renderer, two previews, caption overlays), hosts every operator
// control and carries the instance's working state.
//
// Life cycle (all on the user-interface thread):
//   constructor  -> FormCreate   (values written "0", layout, timers, media objects created
//                                 and wired, device lists filled)
//   first show   -> FormShow     (leconfig, caption with the instance tag, menu, endpoint,
//                                 player paused on black, "sessao_liberada" = "1")
//   close        -> FormClose    (accepted only once FEncerrando is set: the title bar's close
//                                 button is refused, closing goes through the "Sair" menu)
//   destructor   -> FormDestroy  (timers stopped, values written back to "0", teardown)
//
// The code is split by concern: TFrmPrincipal.cpp (creation, show, leconfig, teardown),
// WindowWidgets.cpp (the controls, their places and handlers), Recording.cpp (START / STOP of the buffer), Transport.cpp (playback, timers,
// keys), DumpRebuild.cpp (DUMP, the delay the output keeps and its rebuild), Previews.cpp
// (preview, picture and caption options), OperatorLock.cpp (operator lock), Streaming.cpp (the
// stream of the delayed output), DeviceChoice.cpp (capture and playout devices, the network
// input), GridLayout.cpp (the window over a monitor or a quarter of one), InstanceMenu.cpp (the
// instance menu and timer), Closing.cpp (closing the instance), OperatorCommands.cpp (what a
// remote operator may run and read) and EngineRules.cpp (the rules the window's state
// follows, free of widgets).

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTime>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "sdk/MCCDisplay.h"
#include "sdk/MPlatform.h"
#include "sdk/MPreview.h"
#include "sdk/MRenderer.h"
#include "sdk/MWriter.h"
#include "engine/OperatorCommands.h"
#include "engine/InstanceState.h"
#include "skip/SkipList.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QSlider;
class QStatusBar;
class QTabWidget;
class QTimer;
class TUpdateNotice;
class TFrameVU;
class KvSpinner;
class TMasterLevel;
class TSystemMonitor;

namespace kv {
class InstanceEndpoint;
}

// The media layer's event sink on the player. OnFrame runs on the player's media thread and
// touches only the atomic skip values.
class TEvents final : public IMCallback {
 public:
  int OnEvent(int cookie, const std::string& channel, const std::string& eventName,
              const std::string& eventParam, void* eventObject) override;
  int OnFrame(int cookie, const std::string& channel, const MFramePtr& frame) override;
  // It reads the frames' times only: the player need not decode pictures for it.
  bool CallbackReadsPictures() const override { return false; }
};

// The design-time placement of one control of the main window, captured once at creation:
// every later layout is computed from it, so rounding never accumulates.
struct TLayoutBase {
  QPointer<QWidget> Controle;
  QRect Bounds;         // relative to its parent's client area
  int FonteAltura = 0;  // its own font height (negative: character height in pixels), 0 when
                        // it takes its parent's font
};

class TFrmPrincipal : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 1594;
  static constexpr int kClientHeight = 873;

  explicit TFrmPrincipal(QWidget* parent = nullptr);
  ~TFrmPrincipal() override;

  // The window's steps, named after the events they stood for.
  void FormCreate();
  void FormShow();
  void FormClose();
  void FormDestroy();
  // Loads the instance configuration into the window and its media objects. Runs in the show
  // step and again whenever a configuration dialog saves. A stored value that a strict reading
  // cannot read stops the load at that value; its error is shown and false returned.
  bool leconfig();
  void formata_videoIN();
  void formata_audioIN();
  void formata_videoOUT();
  void formata_audioOUT();
  // Stops and releases every media object; runs once.
  void destroir_filtros();
  // The warning box of the main window ("KESTRAVA-2027", the text, OK).
  void MessageBox(const QString& Text);

  // ---- Layout over a monitor or a quarter of one (GridLayout.cpp)
  // Records every control's design bounds and font; runs once, before any scaling.
  void CapturarLayoutBase();
  // Places the window on R (screen pixels, frame included) and scales every control to the
  // client area it got; fonts too when bEscalarFonte (grid mode).
  void AplicarLayout(const QRect& R, bool bEscalarFonte);
  // The whole monitor of "monitor_index" (default: this instance's number minus 1).
  QRect RetanguloMonitorInstancia() const;
  // This instance's quarter of the "grade_monitor" monitor.
  QRect RetanguloGradeInstancia() const;
  void AplicarModoVisualizacao();
  void AjustarRotuloInstancia();
  // Brings this window in line with the product's grid state.
  void SincronizarGrade(bool bGradeAtiva);

  // ---- Instances (InstanceMenu.cpp)
  // For this instance: its recording STOP is enabled; for another: its "gravando" is "1".
  bool InstanciaEstaGravando(int N) const;
  // How long "Fechar todas as Instancias" waits for the others.
  static constexpr int PRAZO_MS = 20000;

  // The setup dialog lives elsewhere; whoever provides it installs the opener here. Setup1Click
  // asks for the lock password first and runs leconfig afterwards.
  static inline std::function<void(TFrmPrincipal&)> OpenSetup;
  // Set before creation when the station runs without a window (--headless): the window is
  // never shown, nor brought forward, and other instances are not started from this one.
  static inline bool Headless = false;
  // Makes the streaming writer (MWriterCreate when unset). Called on the streaming worker.
  static inline std::function<std::shared_ptr<MWriter>()> MakeStreamWriter;

  kv::InstanceEndpoint* endpoint() const { return endpoint_; }
  bool showStepDone() const { return FShown; }
  // Set when the media objects could not be created: the application was asked to end.
  bool creationFailed() const { return FCreationFailed; }

  // ---- Layout (object names are the controls' names)
  QWidget* PanelSuperior = nullptr;
  QLabel* Label12 = nullptr;
  QLabel* LedPlay = nullptr;
  QLabel* PanelStatusRec = nullptr;
  QLabel* PanelStatusPlay = nullptr;
  QWidget* PanelMonitor = nullptr;
  QWidget* panelPreview = nullptr;
  QWidget* panelPreviewPLAY = nullptr;
  QLineEdit* LblDuracao = nullptr;
  QLineEdit* TempoAtual = nullptr;
  QTabWidget* PageControlSetup = nullptr;
  QWidget* TabPanel = nullptr;  // tab "Panel": operator controls
  QWidget* TabSetUp = nullptr;  // tab "SetUp": input, output, streaming
  // Tab "Panel": recording
  QGroupBox* Panel3 = nullptr;
  QPushButton* BtRec = nullptr;
  QPushButton* BtStopRec = nullptr;
  QPushButton* btSkip = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* LblStartDelay = nullptr;
  // Tab "Panel": transport
  QWidget* PanelCTLOUT = nullptr;
  QPushButton* BtRew = nullptr;
  QPushButton* BtPlay = nullptr;
  QPushButton* BtPausa = nullptr;
  QPushButton* BtStop = nullptr;
  QPushButton* BTFwd = nullptr;
  QGroupBox* GBSetKestrava = nullptr;
  QLineEdit* Edpesquisain = nullptr;
  QLineEdit* KestravaSec = nullptr;
  QPushButton* BtGOTO = nullptr;
  QSlider* TBPlay = nullptr;
  QLabel* LblDuration = nullptr;
  QLabel* LabelTempoIngest = nullptr;
  QWidget* PanelRegressivo = nullptr;
  QLabel* LBLSKIP = nullptr;
  QLabel* LblRegressivo = nullptr;
  // DUMP, beside the buffer's length, and the rebuild's time left beside it.
  QPushButton* btDump = nullptr;
  QLabel* LblRebuild = nullptr;
  QLabel* lblStatus = nullptr;
  // Tab "SetUp"
  QGroupBox* GroupInput = nullptr;
  QCheckBox* checkBoxAudio = nullptr;
  QCheckBox* checkBoxVideo = nullptr;
  QCheckBox* CheckBoxAR = nullptr;
  QCheckBox* CheckBoxDeinterlace = nullptr;
  QLabel* LblCaptura = nullptr;
  QComboBox* ComboBoxCaptura = nullptr;
  QGroupBox* GroupOutput = nullptr;
  QCheckBox* ChkAudioPlayPreview = nullptr;
  QCheckBox* ChkVidepPlayPreview = nullptr;
  QCheckBox* ChkBoxARPlay = nullptr;
  QCheckBox* checkBoxOutput = nullptr;
  QComboBox* ComboBoxRenderer = nullptr;
  QGroupBox* PanelStreami8ng = nullptr;
  QPushButton* BtStreaming = nullptr;
  QLabel* LBLUrl = nullptr;
  QLineEdit* EdStatus = nullptr;
  KvSpinner* ActivityIndicator = nullptr;
  QCheckBox* CHKAutoTX1 = nullptr;
  // Bottom panels
  QWidget* PanelVuLeft = nullptr;
  QWidget* PanelVURight = nullptr;
  TFrameVU* FrameVU1 = nullptr;
  TFrameVU* FrameVU2 = nullptr;
  QSlider* TrackBarMasterLive = nullptr;
  QSlider* TrackBarMasterPlay = nullptr;
  QLabel* LblInputTime = nullptr;
  QLabel* LblOutputTime = nullptr;
  QLabel* HoraSaidaClock = nullptr;
  QLabel* horaEntradaClock = nullptr;
  QCheckBox* ChKCC = nullptr;
  QCheckBox* ChKCC2 = nullptr;
  QCheckBox* ChkVUREC = nullptr;
  QCheckBox* ChkVUPlay = nullptr;
  QLabel* LblLock = nullptr;
  QLabel* LblInstancia = nullptr;  // "CH#N", or "SHOW CH-N" in grid mode
  QStatusBar* StatusBar = nullptr;
  QLabel* StatusPanel0 = nullptr;  // the status bar's one panel, 500 wide
  // Shown at the right of the status bar while the storage folder can be written by other
  // users (who could then put a file, a link or a FIFO where the buffer goes).
  QLabel* LblStorageWarning = nullptr;

  // Main menu; built by FormCreate, attached to the window only at the end of the show step.
  QMenuBar* MainMenu1 = nullptr;
  QAction* Setup1 = nullptr;
  QAction* NovaInstancia1 = nullptr;
  QMenu* MenuInstancias = nullptr;
  std::array<QAction*, 4> MenuInstancia{};  // MenuInstancia1..4, data = instance number
  QAction* MenuOrganizarGrade = nullptr;
  QMenu* Sair1 = nullptr;
  QAction* MenuFecharInstancia = nullptr;
  QAction* MenuFecharTodas = nullptr;
  QAction* MenuAtualizacao = nullptr;
  // Keyboard actions
  QAction* Forward = nullptr;    // Ctrl+Right
  QAction* Rewind = nullptr;     // Ctrl+Left
  QAction* PlayPause = nullptr;  // Ctrl+Space, F10
  QAction* dumpAction_ = nullptr;  // F9: DUMP from whichever control has the focus

  // Timers with their intervals. Those marked "on" run from FormCreate.
  QTimer* TimerDelay = nullptr;          // 33 ms, off
  QTimer* TimerAgenda = nullptr;         // 800 ms, off
  QTimer* TimerPlay = nullptr;           // 33 ms, on
  QTimer* TimerInstancias = nullptr;     // 2000 ms, on
  QTimer* TimerStreaming = nullptr;      // 10000 ms, off
  QTimer* TimerSystemMonitor = nullptr;  // 1000 ms, on

  // ---- Media objects (null once torn down)
  std::shared_ptr<MLive> m_objLive;  // also m_pDevice, m_objetoLive, m_pProps, m_pFormatLive
  std::shared_ptr<MPreview> m_pPreview;
  std::shared_ptr<MFile> m_pFile;  // also m_pObjectPLAY, m_pFormat
  std::shared_ptr<MPreview> m_pPreviewPLAY;
  std::shared_ptr<MRenderer> m_objRenderer;
  std::shared_ptr<MCCDisplay> m_CCDisplay;
  std::shared_ptr<MCCDisplay> m_CCDisplay2;
  std::shared_ptr<IMPlugins> myPlugREC;
  std::shared_ptr<IMPlugins> myPlugPGM;
  std::shared_ptr<TEvents> m_objEvents;

  // Streaming (Streaming.cpp). While a worker is registered in myThreadStream only the worker
  // touches the writer; otherwise only the user-interface thread does. Only the user-interface
  // thread sets and clears myThreadStream.
  std::shared_ptr<MWriter> m_WriterStream;
  std::shared_ptr<IMObject> m_ObjectStream;  // the same writer; outlives m_WriterStream after an
                                             // auto-connect close until the next worker
  std::unique_ptr<std::thread> myThreadStream;

  int PW = 0;  // client size at creation
  int PH = 0;

  // ---- Window state
  eMState myState = eMS_Closed;
  bool FMasterGainReadyLive = false;
  bool FMasterGainReadyPlay = false;
  QTime FHoraSaidaClockTime;
  bool FLedPlayActive = false;
  QString quality;
  QString senha;
  bool lock = false;
  eMState pStatePlay = eMS_Closed;
  bool FEmGrade = false;
  QRect FRetanguloAtual;  // the rectangle most recently applied to the window
  std::vector<TLayoutBase> FLayoutBase;
  int FFonteBaseForm = 0;
  int FPPIBase = 0;
  // Set once the instance has begun to close: timers stop, the show step ends early, and only
  // from then on does the window accept being closed.
  bool FEncerrando = false;
  bool FFiltrosDestruidos = false;

  // Automatic play is armed (the PLAY button's Tag).
  bool autoPlayArmed() const;

  // ---- What a remote operator may run and read (OperatorCommands.cpp)
  // The commands bound to this window; it must outlive whoever holds them.
  kv::engine::OperatorCommands operatorCommands();
  // Every value the remote API reports, read now.
  kv::engine::StatusSnapshot statusSnapshot() const;
  kv::engine::StreamControl streamControl() const;
  // DUMP: `seconds` (the stored length when none) off the air at once, written to the skip
  // record with where it came from; refused with the reason when nothing of the buffer is on air.
  kv::engine::DumpOutcome dumpDelay(std::optional<double> seconds, bool fromApi);

 public slots:
  // Recording
  void BtRecClick();
  void BtStopRecClick();
  void TimerDelayTimer();
  // Transport
  void BtPlayClick();
  void BtPausaClick();
  void BtStopClick();
  void BtRewClick();
  void BTFwdClick();
  void BtGOTOClick();
  void TBPlayChange(int Position);
  void ForwardExecute();
  void RewindExecute();
  void PlayPauseExecute();
  void TimerPlayTimer();
  void TimerAgendaTimer();
  void KestravaSecClick();
  // "EDIT SKIP": the skip editor, modal.
  void btSkipClick();
  // "DUMP" (and F9): the stored length off the air at once.
  void btDumpClick();
  void EdpesquisainClick();
  void EdpesquisainChange(const QString& text);
  // Previews
  void checkBoxAudioClick();
  void checkBoxVideoClick();
  void ChkAudioPlayPreviewClick();
  void ChkVidepPlayPreviewClick();
  void CheckBoxARClick();
  void ChkBoxARPlayClick();
  void CheckBoxDeinterlaceClick();
  void ChKCCClick();
  void ChKCC2Click();
  void panelPreviewDblClick();
  void panelPreviewPLAYDblClick();
  void panelPreviewResize();
  void panelPreviewPLAYResize();
  void leaveFullScreen();
  // Devices: the operator's choice in the two lists (activation, not a programmatic
  // selection) and the output switch
  void ComboBoxCapturaClick();
  void ComboBoxRendererClick();
  void checkBoxOutputClick();
  // Lock and setup
  void LblLockClick();
  void Setup1Click();
  // Closing (menu "Sair" and the close message of another instance)
  void AtualizaMenuSair();
  void Sair1Click();
  void WMFecharInstancia();
  void EncerrarInstancia();
  void FecharTodasInstanciasClick();
  // Instance menu and the instance timer
  void NovaInstancia1Click();
  void AtualizaMenuInstancias();
  void AtualizaItemMenuInstancia(QAction* item, int N);
  void InstanciaMenuClick();
  void TimerInstanciasTimer();
  // Grid
  void OrganizarEmGradeClick();
  void WMSincronizarGrade();
  void LblInstanciaDblClick();
  // Streaming
  void BtStreamingClick();
  void ThreadEndStream();
  void TimerStreamingTimer();
  void CHKAutoTX1Click();

 signals:
  // Another instance posted 32869 (grid or update state changed) or 32870 (close unless
  // recording). Their handlers, WMSincronizarGrade and WMFecharInstancia, connect here.
  void syncGridMessage();
  void closeInstanceMessage();
  // The first show step has finished (the caption carries the instance tag).
  void shown();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Asks `object` for what a capture device carries beside the picture (captions and other
  // data: the three "device::vanc.*" properties). No media object reads them yet, since captions
  // come from the pictures' own side data; they are set all the same because the device file
  // keeps them and a capture device that honours them needs them.
  static void askForVanc(IMProps& object);
  void holdDelayAtAutomaticPlay();
  // GO TO's sequence, also the automatic play's: the player stopped, placed `seconds` behind the
  // newest picture, started, and that delay kept. Returns the position the player was sent to.
  double goToDelay(double seconds);
  // PLAY's work: false when there is no buffer file to play and nothing started.
  bool playFromTheStart();
  // The delay in the edit when recording started: the one the automatic play keeps. An edit
  // changed since has no effect until GO TO or the next START.
  double delayAtStart_ = 0;
  // Dump and rebuild (DumpRebuild.cpp). The player keeps `seconds` of delay on air and earns
  // back what a skip or a dump spends; released, it keeps whatever delay it has.
  void keepDelay(double seconds);
  void releaseDelay();
  void applyRebuildRate();
  // Build mode's automatic play: on air at once at the live end, the delay built up behind it.
  bool buildModeAutomaticPlay();
  // DUMP takes clicks while the output plays and the transport is not locked.
  void showRebuild(bool dumpTakesClicks);
  // The controls (WindowWidgets.cpp).
  void buildLayout();
  void buildTopBand(QWidget* central);
  void buildMonitor(QWidget* central, int y);
  void buildStatusBar();
  void buildOperatorPanel();
  void buildRecordingBox();
  void buildGoToBox();
  void buildSetupPanel();
  void buildVuPanels(int y, int panelHeight);
  void buildMenu();
  void createTimers();
  void createActions();
  void buildStreamingPanel();
  void streamThreadBody();
  // Teardown's first media step: waits out a running worker, closes and releases the writer.
  void closeStream();
  void buildInstanceLabel();
  void createMediaObjects();
  void fillDeviceLists();
  // A stored Network or SRT input is opened on the live object; false when the stored input is
  // a device (or has no address).
  bool openNetworkSource();
  // START's check: a device file, or a stored Network or SRT input with an address.
  bool inputConfigured() const;
  void stopTimers();
  // Gives the player the active ByPass span (none for other actions) when it changed, and
  // records the jumps the player made over it since the last tick.
  void syncBypass(qint64 nowMs);
  void comeForward();
  void showLock(bool locked, bool includeTabs);
  bool passwordAccepted();
  void applyLivePreview();
  void applyOutputPreview();
  void toggleCaptions(bool on, std::shared_ptr<MCCDisplay>& display,
                  const std::shared_ptr<IMPlugins>& plugins);
  void showRecordingFailure();
  // Shows or hides LblStorageWarning for the storage folder as it is now.
  void checkStorageFolder();
  static void writeState(const char* key, const char* value);
  // Sets the text and colour of a status panel.
  static void showStatus(QLabel* label, const QString& text, const char* colour);

  kv::InstanceEndpoint* endpoint_ = nullptr;
  TMasterLevel* masterLive_ = nullptr;
  TMasterLevel* masterPlay_ = nullptr;
  TSystemMonitor* monitor_ = nullptr;
  TUpdateNotice* updateNotice_ = nullptr;
  bool FShown = false;
  // When the output went black for the current "Fade" (ms since the epoch), 0 when it is not.
  qint64 blackSinceMs_ = 0;
  QString playerBypassSpan_;         // the span last given to the player, as sent
  unsigned long long playerJumps_ = 0;  // the player's jump count at the last tick
  // One crossing of a ByPass span may be jumped by the player and by the play timer both (each
  // sees it first in some timings): it is recorded once.
  void noteBypassApplied(qint64 nowMs);
  // A jump just made (a skip applied, a GO TO) and where the player was asked to come back,
  // until a copied stream says where it resumed (noteLanding).
  struct AwaitedLanding {
    kv::skip::Jump jump = kv::skip::Jump::GoTo;
    double asked = 0;
    qint64 atMs = 0;
  };
  std::optional<AwaitedLanding> awaitedLanding_;
  unsigned long long writerResumes_ = 0;  // the stream writer's resume count at the last tick
  std::weak_ptr<MWriter> resumesWriter_;  // the writer that count is of
  bool previewsEnabled_ = true;  // the stored previews_enabled, read as the media objects are made
  void noteLanding(qint64 nowMs);
  // The window is about to move the player by a jump: the landing awaited so far is settled
  // with what the stream has told, and no resume from here on is taken for it.
  void settleLanding(qint64 nowMs);
  qint64 lastBypassNoteMs_ = 0;
  QString lastBypassNoteSpan_;
  bool FCreationFailed = false;
  // Grid mode keeps the window above the desktop's panels and without a frame; leaving it
  // gives the panels back. Re-lays the window when a visible window changed.
  void setAboveDesktopPanels(bool above);
  // Sets the window's outer bounds (frame included) to R.
  void placeWindow(const QRect& R);
  // The window's client area: below the menu bar once attached, the status bar included.
  QSize clientSize() const;
  bool labelAutoSize_ = false;  // LblInstancia sizes itself to its text (grid mode)
  // Set by the teardown: a worker waiting for its connection to settle gives up at once.
  std::atomic<bool> FCancelStream{false};
};
