#pragma once
// The skip editor window: a modal window around one TFileInput, with the editor player's
// frame and shuttle keys. While it exists the skip list is frozen (skip_disable); closing it
// makes entry 0 the active skip.

#include <QDialog>

class QAction;
class TFileInput;

class TFrmSkip : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kClientWidth = 747;
  static constexpr int kClientHeight = 553;

  // `bufferFile`: the delay buffer the delayed output plays.
  explicit TFrmSkip(const QString& bufferFile, QWidget* parent = nullptr);
  ~TFrmSkip() override;

  TFileInput* FileInput1 = nullptr;
  QAction* Forward = nullptr;     // Ctrl+Right
  QAction* Rewind = nullptr;      // Ctrl+Left
  QAction* FastFWD = nullptr;     // Shift+Right
  QAction* FastRewind = nullptr;  // Shift+Left

 public slots:
  void ForwardExecute();
  void RewindExecute();
  void FastFWDExecute();
  void FastRewindExecute();
  void BtConfirmaClick();

 protected:
  void done(int result) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate(const QString& bufferFile);
  void FormClose();
  void shuttle(int step);
  void frameStep(double seconds, int barStep);

  bool fechado_ = false;
};

// The open editor, or null: one per process.
extern TFrmSkip* FrmSkip;
