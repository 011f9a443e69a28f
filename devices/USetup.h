#pragma once
// The setup dialog of one instance: its own "User Config" settings (storage root, output
// formats, buffer limits, monitor, start-up behaviour, operator lock, remote API) and the
// audio channel map, with the input and streaming frames embedded on two more tabs.
//
// Life cycle (user-interface thread, modal):
//   constructor -> FormCreate  (media-layer settings, storage root, monitors, format lists)
//   each show   -> FormShow    (FConfigSalva false, controls loaded from the store)
//   each close  -> FormClose   (asks to save unsaved "User Config" settings, then releases the
//                               input and streaming frames' media objects)
// The input and streaming frames create their media objects the first time their tab is shown
// in a showing of the dialog.

#include <QDialog>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class KvRadioGroup;
class MFile;
class TInputConfig;
class TMStreamer;

class TFrmSetup : public QDialog {
  Q_OBJECT

 public:
  // `player` is the engine's slot of the delayed player the dialog configures, read each time
  // it is used (null once the engine is torn down); `reloadConfiguration` reloads the instance
  // configuration into the engine after a save. The slot must outlive the dialog.
  TFrmSetup(const std::shared_ptr<MFile>& player, std::function<void()> reloadConfiguration,
            QWidget* parent = nullptr);
  ~TFrmSetup() override;

  void FormCreate();
  void FormShow();
  void FormClose();
  void FillOutputVideoFormats();
  void FillAudioFormats();

  // Handlers, named after their control and event.
  void comboBoxVFOutChange();
  void comboBoxAFChange();
  void numericDelayQualityChange();
  void BtStorageClick();
  void BtSalvarClick();
  void ChkLockClick();
  void EdSenhaChange();
  void EdSenha2Change();
  void BtSenhaLockClick();
  void BtSalvarAudioMapClick();
  void BtAudioResetClick();
  void BtMuteAllClick();
  void TabInputShow();
  void StreamingShow();

  // Closing by any way (title bar, Escape) runs FormClose first.
  void done(int resultado) override;

  // The "User Config" settings were saved since the dialog was shown.
  bool FConfigSalva = false;

  // The folder chooser of "Storage": given the starting folder, the folder the operator chose
  // (which may not exist yet), or nothing when cancelled. Replaceable so that tests never open
  // a real dialog; empty means the Qt folder dialog.
  using EscolhaDePasta = std::function<std::optional<QString>(QWidget* parent, const QString& inicio)>;
  static inline EscolhaDePasta EscolherPasta;

  // ---- Controls (object names are these names)
  QTabWidget* PageControl1 = nullptr;
  QWidget* TabUserConfig = nullptr;
  QWidget* TabInput = nullptr;
  QWidget* Streaming = nullptr;
  QWidget* TabAudioRemap = nullptr;
  TInputConfig* InputConfig1 = nullptr;
  TMStreamer* MStreamer1 = nullptr;
  // "User Config"
  QComboBox* comboBoxVFOut = nullptr;
  QComboBox* comboBoxAF = nullptr;
  KvRadioGroup* RGClearStorage = nullptr;
  QLineEdit* EdStorage = nullptr;
  QPushButton* BtStorage = nullptr;
  QComboBox* ComboBoxMonitor = nullptr;
  QSpinBox* numericDelayQuality = nullptr;
  QSpinBox* EdDelayMaximo = nullptr;
  QCheckBox* ChkAutoLoad = nullptr;
  KvRadioGroup* RGVisualizacao = nullptr;
  QCheckBox* ChkVerificaAtualizacao = nullptr;
  QCheckBox* ChkLock = nullptr;
  QLineEdit* EdSenha = nullptr;
  QLineEdit* EdSenha2 = nullptr;
  QPushButton* BtSenhaLock = nullptr;
  QGroupBox* GroupApiRemota = nullptr;
  QCheckBox* ChkApiRemota = nullptr;
  QLineEdit* EdApiEndereco = nullptr;
  QSpinBox* EdApiPorta = nullptr;
  // HTTPS off loopback: the operator's certificate and key (empty: a self-signed pair made at
  // the first start off loopback), or plain HTTP explicitly allowed; the fingerprint a client
  // pins the certificate by.
  QLineEdit* EdApiCertificate = nullptr;
  QLineEdit* EdApiKey = nullptr;
  QCheckBox* ChkApiPlainHttp = nullptr;
  QLabel* LblApiFingerprint = nullptr;
  QPushButton* BtSalvar = nullptr;
  // "Audio Remap"
  std::array<QLineEdit*, 16> EdCH{};  // EdCH1 .. EdCH16
  QPushButton* BtMuteAll = nullptr;
  QPushButton* BtAudioReset = nullptr;
  QPushButton* BtSalvarAudioMap = nullptr;

 protected:
  void showEvent(QShowEvent* evento) override;

 private:
  void montarUserConfig();
  void addLockRows(QGridLayout* grid, int& row);
  void buildRemoteApiGroup();
  void connectUserConfig();
  void montarAudioRemap();
  void paginaMostrada(int indice);
  void mostrarErro(const QString& texto);
  bool validarApi();
  void showApiFingerprint();

  const std::shared_ptr<MFile>& player_;
  std::function<void()> reloadConfiguration_;
  // Once-only marks of the two frame tabs, cleared when the dialog closes (their media objects
  // are released then, so a later showing of the same dialog sets them up again).
  bool tagInput_ = false;
  bool tagStreaming_ = false;
  // The operator typed in a password entry since the dialog was shown.
  bool senhaDigitada_ = false;
  bool fechando_ = false;
};

// The dialog while it exists.
extern TFrmSetup* FrmSetup;
