#pragma once
// The streaming configuration frame: output format, codecs, bit rates, picture size,
// destination URL and credentials, stored under "<name>_" keys of the instance configuration
// for the main window's streaming start. It can also stream by itself with its own writer so
// the operator can try a configuration while setting it up.

#include "sdk/MWriter.h"

#include <QString>
#include <QWidget>

#include <memory>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimer;
class QVBoxLayout;

// The URL with "user:password@" after its first "//", only for an authenticated rtmp URL
// with both texts non-empty that does not already carry them; otherwise the URL unchanged.
// The result holds the password: never log it or show it.
QString UrlWithCredentials(const QString& url, bool autentica, const QString& usuario,
                           const QString& senha);

// The stored streaming password "<prefix>senha" in clear text: unprotected, or a legacy
// plain text as it stands. Throws kv::secret::SecretError when it cannot be read.
QString ReadStreamingPassword(const QString& prefixo);

// Waits for every writer that closeObjects() handed to a closing thread (for tests and the
// end of the process).
void JoinStreamingClosers();

class TMStreamer : public QWidget {
  Q_OBJECT
 public:
  explicit TMStreamer(QWidget* parent = nullptr);
  ~TMStreamer() override;

  void SetControlledObject(const std::shared_ptr<IMObject>& Obj, const QString& PlayListName);
  void closeObjects();
  QString UrlWithCredentials(const QString& url) const;

  // Handlers (named after the control and event).
  void formatsChange();
  void videocodecChange();
  void audiocodecChange();
  void EdXChange();
  void EdSRTChange();
  void RGModeSrtClick();
  void ChkAutenticaClick();
  void BtPropsClick(const char* tipo);
  void EdStreamUrlClick();
  void EdStreamUrlDblClick();
  void BtSaveConfigClick();
  void BtLoadConfigClick();
  void BtStreamingClick();
  void ChkAutoClick();
  void TimerStreamingTimer();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The form's groups, top to bottom (built by the constructor).
  void buildCodecRows(QVBoxLayout* column);
  void buildSizeGroup(QVBoxLayout* column);
  void buildBitRateGroup(QVBoxLayout* column);
  void buildAuthenticationGroup(QVBoxLayout* column);
  void buildSrtPanel(QVBoxLayout* column);
  void encherCodecs();
  void carregar(bool naLigacao);
  void mostrarEstado();
  QString urlInicial() const;
  void selecionarRadio(QButtonGroup* grupo, int indice);

  std::shared_ptr<MWriter> myWriterObj_;  // owns the three interfaces below
  IMWriter* myWriter = nullptr;
  std::shared_ptr<IMObject> myObject;
  std::shared_ptr<IMConfig> myConfig;
  std::shared_ptr<IMObject> m_objPlaylist;
  QString m_PlayListName;
  bool formatsTouched_ = false;
  // The stored password could not be read: keep it as stored until the operator types one.
  bool senhaIlegivel_ = false;

  QComboBox* formats_;
  QComboBox* videocodec_;
  QComboBox* audiocodec_;
  QPlainTextEdit* MemoConfig_;
  QLineEdit* EdStreamUrl_;
  QButtonGroup* RgAspecto_;
  QLineEdit* EdX_;
  QSpinBox* UpDownX_;
  QLineEdit* EdY_;
  QComboBox* CBVideoBitRate_;
  QComboBox* CBAudioBitRate_;
  QGroupBox* GrAutentica_;
  QCheckBox* ChkAutentica_;
  QLineEdit* EdUsuario_;
  QLineEdit* EdSenha_;
  QWidget* PanelSRT_;
  QLineEdit* EdSRT_;
  QLineEdit* EdSrtPort_;
  QButtonGroup* RGModeSrt_;
  QPushButton* BtStreaming_;
  QLineEdit* EdStatus_;
  QCheckBox* ChkAuto_;
  QTimer* TimerStreaming_;
};
