#include "update/JanelaAtualizacao.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

TJanelaAtualizacao::TJanelaAtualizacao(const QString& versao, const QString& produto,
                                       const QString& notas, bool outroAno,
                                       const QString& versaoInstalada)
    // No parent: the window belongs to the application, so it outlives nothing it should not
    // and never blocks the main window.
    : QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName(QStringLiteral("JanelaAtualizacao"));
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle(QStringLiteral("KeSTRAVA - nova versão disponível"));
  setFixedSize(kLargura, kAltura);

  LblTitulo = new QLabel(this);
  LblTitulo->setObjectName(QStringLiteral("LblTitulo"));
  LblTitulo->setGeometry(16, 14, 528, 40);
  LblTitulo->setWordWrap(true);
  LblTitulo->setTextFormat(Qt::PlainText);
  QFont negrito = LblTitulo->font();
  negrito.setBold(true);
  LblTitulo->setFont(negrito);
  if (outroAno) {
    LblTitulo->setText(QStringLiteral("Nova versão anual disponível: ") + produto +
                       QStringLiteral(" (versão ") + versao + QStringLiteral(").") +
                       QStringLiteral("\nVersão instalada: ") + versaoInstalada + QStringLiteral("."));
  } else {
    LblTitulo->setText(QStringLiteral("Nova versão do KeSTRAVA disponível: ") + versao +
                       QStringLiteral(".") + QStringLiteral("\nVersão instalada: ") + versaoInstalada +
                       QStringLiteral("."));
  }

  MemoNotas = new QPlainTextEdit(this);
  MemoNotas->setObjectName(QStringLiteral("MemoNotas"));
  MemoNotas->setGeometry(16, 62, 528, 220);
  MemoNotas->setReadOnly(true);
  MemoNotas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoNotas->setPlainText(QStringLiteral("Novidades:\n") + notas);

  LblAviso = new QLabel(this);
  LblAviso->setObjectName(QStringLiteral("LblAviso"));
  LblAviso->setGeometry(16, 292, 528, 34);
  LblAviso->setWordWrap(true);
  LblAviso->setTextFormat(Qt::PlainText);
  LblAviso->setText(
      outroAno ? QStringLiteral("A versão anual é um upgrade: fale com a área comercial da Orvinal.")
               : QStringLiteral("Para atualizar, fale com o suporte da Orvinal. Nada muda até lá: o "
                                "sistema continua funcionando normalmente."));

  BtFechar = new QPushButton(QStringLiteral("Fechar"), this);
  BtFechar->setObjectName(QStringLiteral("BtFechar"));
  BtFechar->setGeometry(kLargura - 126, 338, 110, 30);
  // Default button takes Enter; QDialog maps Esc to reject(), which closes (and frees) it too.
  BtFechar->setDefault(true);
  BtFechar->setAutoDefault(true);
  connect(BtFechar, &QPushButton::clicked, this, &TJanelaAtualizacao::JanelaAtualizacaoFecharClick);

  if (QScreen* tela = QGuiApplication::primaryScreen()) {
    const QRect area = tela->availableGeometry();
    move(area.center() - QPoint(kLargura / 2, kAltura / 2));
  }
}

void TJanelaAtualizacao::JanelaAtualizacaoFecharClick() {
  if (QWidget* dono = BtFechar->window()) dono->close();
}

void TJanelaAtualizacao::closeEvent(QCloseEvent* event) {
  // WA_DeleteOnClose frees the window once it has closed.
  event->accept();
}
