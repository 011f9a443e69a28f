#pragma once
// The main window of one instance. It is the engine: it will own the instance's media objects,
// host every operator control and carry the instance's working state. What is here now is its
// frame: the fixed layout with its named panels, the timers, the menu, the caption that other
// instances look for, the local endpoint through which they reach it, and the "gravando" /
// "sessao_liberada" values that tell them how far it is.
//
// Life cycle (all on the user-interface thread):
//   constructor  -> FormCreate   (values written "0", layout, timers)
//   first show   -> FormShow     (leconfig, caption with the instance tag, menu, endpoint,
//                                 "sessao_liberada" = "1")
//   close        -> FormClose    (accepted only once FEncerrando is set: the title bar's close
//                                 button is refused, closing goes through the "Sair" menu)
//   destructor   -> FormDestroy  (timers stopped, values written back to "0")

#include <QMainWindow>
#include <QString>

#include <array>

class QAction;
class QLabel;
class QMenu;
class QMenuBar;
class QStatusBar;
class QTabWidget;
class QTimer;

namespace kv {
class InstanceEndpoint;
}

// The program's folder (no trailing "/") and this instance's device file; set by FormCreate.
extern QString Dir_aplicacao;
extern QString KestravaFile;

// "Kestrava_Device.xml" for instance 1, "Kestrava_Device<N>.xml" for 2 to 4, in `pasta`.
QString CaminhoArquivoDispositivo(const QString& pasta, int instancia);

class TFrmPrincipal : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kLarguraCliente = 1594;
  static constexpr int kAlturaCliente = 873;

  explicit TFrmPrincipal(QWidget* parent = nullptr);
  ~TFrmPrincipal() override;

  // The window's steps, named after the events they stood for.
  void FormCreate();
  void FormShow();
  void FormClose();
  void FormDestroy();
  // Loads the instance configuration into the window and its media objects. Runs in the show
  // step and again whenever a configuration dialog saves.
  void leconfig();

  kv::InstanceEndpoint* endpoint() const { return endpoint_; }
  bool passoMostrarConcluido() const { return FMostrado; }

  // Layout (object names are the controls' names).
  QWidget* PanelSuperior = nullptr;
  QWidget* PanelMonitor = nullptr;
  QWidget* panelPreview = nullptr;
  QWidget* panelPreviewPLAY = nullptr;
  QTabWidget* PageControlSetup = nullptr;
  QWidget* TabPanel = nullptr;  // tab "Panel": operator controls
  QWidget* TabSetUp = nullptr;  // tab "SetUp": input, output, streaming
  QWidget* PanelVuLeft = nullptr;
  QWidget* PanelVURight = nullptr;
  QLabel* LblLock = nullptr;
  QStatusBar* StatusBar = nullptr;
  QLabel* StatusPanel0 = nullptr;  // the status bar's one panel, 500 wide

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

  // Timers with their specified intervals. Those marked "on at start" run from FormCreate.
  QTimer* TimerDelay = nullptr;          // 33 ms, off
  QTimer* TimerAgenda = nullptr;         // 800 ms, off
  QTimer* TimerPlay = nullptr;           // 33 ms, on
  QTimer* TimerInstancias = nullptr;     // 2000 ms, on
  QTimer* TimerStreaming = nullptr;      // 10000 ms, off
  QTimer* TimerSystemMonitor = nullptr;  // 1000 ms, on

  int PW = 0;  // client size at creation
  int PH = 0;

  // Set once the instance has begun to close: timers stop, the show step ends early, and only
  // from then on does the window accept being closed.
  bool FEncerrando = false;
  bool FFiltrosDestruidos = false;

 signals:
  // Another instance posted 32869 (grid or update state changed) or 32870 (close unless
  // recording). Their handlers, WMSincronizarGrade and WMFecharInstancia, connect here.
  void mensagemSincronizarGrade();
  void mensagemFecharInstancia();
  // The first show step has finished (the caption carries the instance tag).
  void mostrada();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void montarLayout();
  void montarMenu();
  void criarTimers();
  void pararTimers();
  void vemParaFrente();
  static void escreverEstado(const char* chave, const char* valor);

  kv::InstanceEndpoint* endpoint_ = nullptr;
  bool FMostrado = false;
};
