#pragma once
// The notice window that tells the operator about a newer version. Information only: it is
// not modal, stays on top, and frees itself when closed.
//
// Controls (object names): "JanelaAtualizacao" (the window), "LblTitulo" (heading),
// "MemoNotas" (release notes, read-only), "LblAviso" (what to do), "BtFechar".

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TJanelaAtualizacao : public QDialog {
  Q_OBJECT
 public:
  // `outroAno`: the announced version belongs to another yearly version (an upgrade).
  TJanelaAtualizacao(const QString& versao, const QString& produto, const QString& notas,
                     bool outroAno, const QString& versaoInstalada);

  static constexpr int kLargura = 560;
  static constexpr int kAltura = 380;

 public slots:
  void JanelaAtualizacaoFecharClick();

 protected:
  void closeEvent(QCloseEvent* event) override;  // JanelaAtualizacaoClose: the window frees itself

 private:
  QLabel* LblTitulo;
  QPlainTextEdit* MemoNotas;
  QLabel* LblAviso;
  QPushButton* BtFechar;
};
