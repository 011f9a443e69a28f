#pragma once
// The notice window that tells the operator about a newer version. Information only: it is
// not modal, stays on top, and frees itself when closed.
//
// Controls (object names): "JanelaAtualizacao" (the window), "LblHeading" (heading),
// "MemoNotes" (release notes, read-only), "LblAdvice" (what to do), "BtClose".

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TUpdateNoticeWindow : public QDialog {
  Q_OBJECT
 public:
  // `otherYear`: the announced version belongs to another yearly version (an upgrade).
  TUpdateNoticeWindow(const QString& version, const QString& product, const QString& notes,
                     bool otherYear, const QString& installedVersion);

  static constexpr int kWidth = 560;
  static constexpr int kHeight = 380;

 public slots:
  void JanelaAtualizacaoFecharClick();

 protected:
  void closeEvent(QCloseEvent* event) override;  // JanelaAtualizacaoClose: the window frees itself

 private:
  QLabel* LblHeading;
  QPlainTextEdit* MemoNotes;
  QLabel* LblAdvice;
  QPushButton* BtClose;
};
