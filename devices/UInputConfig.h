#pragma once
// The input configuration frame: chooses, tries out and saves this instance's live input
// (a capture device, a network address or an SRT connection). It works on media objects of
// its own, apart from the main window's engine, which takes a chosen capture device over
// through the device file written by "Salvar".

#include <QFrame>
#include <QPointer>

#include <functional>
#include <memory>

#include "devices/InputConnectionTest.h"
#include "sdk/MPlatform.h"
#include "sdk/MPlaylist.h"
#include "sdk/MPreview.h"

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class KvRadioGroup;
class KvSpinner;

class TInputConfig : public QFrame {
  Q_OBJECT

 public:
  // `reloadConfiguration` reloads the instance configuration into the engine after a save, so
  // that the engine takes the new input at once (empty: nothing to reload).
  explicit TInputConfig(QWidget* parent = nullptr, std::function<void()> reloadConfiguration = {});
  ~TInputConfig() override;

  void Init(int Input);
  void InitObjects();
  void FillVideoDeviceList();
  void FillAudioDeviceList();
  void FillVideoInputLines();
  void FillAudioInputLines();
  void FillVideoFormats();
  void FillAudioFormats();
  void SelecionaEntrada(int entrada);
  void destroir_filtros();
  static void EnabledAsParent(QWidget* container);
  void MessageBox(const QString& Text);
  // The objects could not be made: the reason in the form's warning box, the form without objects.
  void objectsNotCreated(const QString& reason);

  // Handlers.
  void comboBoxVideoChange();
  void comboBoxVLChange();
  void comboBoxVFChange();
  void comboBoxAudioChange();
  void comboBoxALChange();
  void comboBoxAFChange();
  void RgInputSourceClick();
  void buttonInitClick();
  void FimThread();
  void buttonCloseClick();
  void BtSaveDeviceClick();
  void BtRefreshClick();
  void BtCleanAllClick();
  void BtExcluirClick();
  void BtFileClick();
  void EdUrlChange();
  void EdUrlDblClick();
  void EdSRTDblClick();
  void EdSrtPortDblClick();

  bool connectionTestRunning() const { return connectionTest_.running(); }

  QString dir_aplicacao;

  // What makes the frame's media objects. The media layer may fail to make one (it throws or
  // gives nothing); the frame then says why and goes on without them, never ending the
  // station, which may be recording.
  struct ObjectMakers {
    std::function<std::shared_ptr<MPlaylist>()> playlist = MPlaylistCreate;
    std::function<std::shared_ptr<MFile>()> file = MFileCreate;
    std::function<std::shared_ptr<MPreview>()> preview = MPreviewCreate;
  };
  ObjectMakers makers;

 protected:
  bool eventFilter(QObject* alvo, QEvent* evento) override;

 private:
  // The controls, their places and handlers.
  void buildControls();
  void buildIdRow(QBoxLayout* column);
  void buildDevicePanel(QBoxLayout* column);
  void buildAddressPanels(QBoxLayout* column);
  void buildPreviewRow(QBoxLayout* column);
  void buildButtonsAndStatus(QBoxLayout* column);
  void connectHandlers();
  void propriedadesSdk(const char* tipo, const char* pagina);
  void fecharTeste();
  // What the connection test changes on the form, each on the user-interface thread.
  InputConnectionTest::Callbacks connectionTestCallbacks();
  QString textoSelecionado(QComboBox* c) const;
  void selecionarIndice(QComboBox* c, const QString& chave);

  std::function<void()> reloadConfiguration_;

  std::shared_ptr<IMObject> m_pObject;
  std::shared_ptr<IMDevice> m_pDevice;
  std::shared_ptr<IMFormat> m_pFormat;
  std::shared_ptr<IMProps> m_pProps;
  std::shared_ptr<MLive> m_objLive;
  std::shared_ptr<MPlaylist> m_objPlayLive;
  std::shared_ptr<MPreview> m_pPreviewCamera;
  std::shared_ptr<MFile> m_pFile;
  InputConnectionTest connectionTest_;
  QString webrtcParams_;

 public:
  // Controls, named as the rest of the program and the tests find them.
  KvRadioGroup* RgInputSource = nullptr;
  QLabel* LabelID = nullptr;
  QLineEdit* EdInputName = nullptr;
  QLineEdit* EdCanalName = nullptr;
  QFrame* PanelDevices = nullptr;
  QComboBox* comboBoxVideo = nullptr;
  QComboBox* comboBoxVL = nullptr;
  QComboBox* comboBoxVF = nullptr;
  QComboBox* comboBoxAudio = nullptr;
  QComboBox* comboBoxAL = nullptr;
  QComboBox* comboBoxAF = nullptr;
  QPushButton* buttonVPr = nullptr;
  QPushButton* buttonVFPr = nullptr;
  QPushButton* buttonAPr = nullptr;
  QPushButton* buttonAFPr = nullptr;
  QPushButton* BtRefresh = nullptr;
  QFrame* PanelNetwork = nullptr;
  QLabel* LblURL = nullptr;
  QLineEdit* EdUrl = nullptr;
  QPushButton* BtFile = nullptr;
  QFrame* PanelSRT = nullptr;
  QLineEdit* EdSRT = nullptr;
  QLineEdit* EdSrtPort = nullptr;
  KvRadioGroup* RGModeSrt = nullptr;
  QFrame* PanelPreview = nullptr;
  QCheckBox* checkBoxAudio = nullptr;
  QCheckBox* checkBoxVideo = nullptr;
  QCheckBox* ChkVUREC = nullptr;
  QLabel* Label1 = nullptr;
  QSlider* trackBarVolume = nullptr;
  QPushButton* buttonInit = nullptr;
  QPushButton* buttonClose = nullptr;
  QPushButton* BtExcluir = nullptr;
  QPushButton* BtSaveDevice = nullptr;
  QPushButton* BtCleanAll = nullptr;
  QLabel* LblStatus = nullptr;
  QLabel* LblStoragePath = nullptr;  // the connection test: stored as it comes or encoded
  KvSpinner* ActivityIndicator = nullptr;
  QFileDialog* OpenDialog = nullptr;
};
