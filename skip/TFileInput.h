#pragma once
// The working part of the skip editor: its own player on the delay buffer with a preview, a
// seek bar, a volume control, IN and OUT marking, the action of the span, and the skip list.
//
// The span being marked is the frame's own (spanIn, spanOut), not the active skip: the editor is
// used while the delayed output is on air, and marking must not move, retype or clear the skip
// that the output is applying at that moment. Entry 0 becomes the active skip when the editor
// closes.
//
// User-interface thread only; the player's threads never touch the frame.

#include <QString>
#include <QColor>
#include <QWidget>

#include <memory>

#include "sdk/MPlatform.h"
#include "sdk/MPreview.h"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTimer;
class QTreeWidget;

// A titled group of exclusive radio buttons ("Preview", "Ação"): itemIndex and a click signal
// for the operator's clicks only.
class SkipRadioGroup : public QWidget {
  Q_OBJECT
 public:
  SkipRadioGroup(const QString& title, const QStringList& items, QWidget* parent);
  int itemIndex() const;
  // Selects item `index`; returns whether the selection changed.
  bool setItemIndex(int index);
  QGroupBox* box() const { return box_; }

 signals:
  void clicked(int index);

 private:
  QGroupBox* box_;
  QButtonGroup* group_;
};

class TFileInput : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kFrameWidth = 745;
  static constexpr int kFrameHeight = 584;
  // The skip list's grid lines, seen on the white rows, the alternate rows and the red ones.
  static constexpr QRgb kGridLine = 0xffa0a0a0;

  explicit TFileInput(QWidget* parent = nullptr);
  ~TFileInput() override;

  // Opens the editor's player on `replay_file`, paused at its start.
  void start(const QString& replay_file);
  // Seeks to a fraction (0..1) of the player's in-out range.
  void SetPos(double dblValue, double dblPreroll);
  // Stops polling and closes the player.
  void CloseObject();
  // Rebuilds the list from SkipArray.
  void carregaListBox();

  // The span being marked (seconds on the buffer's time line).
  double spanIn() const { return spanIn_; }
  double spanOut() const { return spanOut_; }

  // Controls (object names are these names)
  QWidget* panelPreview = nullptr;
  QWidget* PanelBottom = nullptr;
  QLabel* LblState = nullptr;
  QLabel* TempoAtual = nullptr;
  QLabel* LabelIN = nullptr;
  QLabel* LabelOUT = nullptr;
  QSlider* trackBarSeek = nullptr;
  QPushButton* BtPlay = nullptr;
  QCheckBox* checkBoxAudio = nullptr;
  QSlider* trackBarVolume = nullptr;
  QPushButton* btIN = nullptr;
  QPushButton* btOut = nullptr;
  QPushButton* BtConfirma = nullptr;
  QPushButton* Btcancela = nullptr;
  QPushButton* BtFechar = nullptr;
  QLineEdit* EdFileDuration = nullptr;
  SkipRadioGroup* RgIntervalo = nullptr;
  SkipRadioGroup* RGSkip = nullptr;
  QTreeWidget* ListViewSKIP = nullptr;
  QTimer* TimerInputFile = nullptr;

  // The editor's player and its views (none until start).
  std::shared_ptr<MFile> m_pFile;
  std::shared_ptr<IMObject> m_pObject;
  std::shared_ptr<MPreview> m_pPreview;
  std::shared_ptr<IMFormat> m_pFormat;
  std::shared_ptr<IMProps> m_pProps;
  QString videofile;
  double dblatual = 0;
  int pState = 0;
  bool flag_shuttle = false;

 public slots:
  void BtPlayClick();
  void TimerInputFileTimer();
  void trackBarSeekChange(int position);
  void trackBarVolumeChange(int position);
  void checkBoxAudioClick();
  void RgIntervaloClick();
  void RGSkipClick();
  void btINClick();
  void btOutClick();
  void BtConfirmaClick();
  void BtcancelaClick();
  void ListViewSKIPClick();
  void ListViewSKIPColumnClick(int column);

 signals:
  // "Fechar" was pressed: the editor window closes.
  void fecharPedido();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setLabels();
  void setRGSkipFromCode(int index);

  double spanIn_ = 0;
  double spanOut_ = 0;
};
