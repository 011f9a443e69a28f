/*
 * Builds the whole notice once, in the constructor, from the texts it is given; nothing refreshes
 * it afterwards, so a newer announcement needs a new window. The close button goes through close()
 * and closeEvent, after which Qt deletes the dialog together with its child controls.
 */
#include "update/UpdateNoticeWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

TUpdateNoticeWindow::TUpdateNoticeWindow(const QString& version, const QString& product,
                                       const QString& notes, bool otherYear,
                                       const QString& installedVersion)
    // No parent: the window belongs to the application, so it outlives nothing it should not
    // and never blocks the main window.
    : QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName(QStringLiteral("JanelaAtualizacao"));
  // Requires the window to be created with new; an instance on the stack would be deleted a second
  // time.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle(QStringLiteral("KeSTRAVA - nova versão disponível"));
  // The controls below use absolute positions that rely on this size: 16 + 528 + 16 fills the
  // width of 560, and the button ends at 338 + 30 = 368 of 380.
  setFixedSize(kWidth, kHeight);

  LblHeading = new QLabel(this);
  LblHeading->setObjectName(QStringLiteral("LblHeading"));
  LblHeading->setGeometry(16, 14, 528, 40);
  LblHeading->setWordWrap(true);
  // The texts come from outside the program; plain format shows something like <b> literally,
  // where the label's default would detect and render it as markup.
  LblHeading->setTextFormat(Qt::PlainText);
  QFont bold = LblHeading->font();
  bold.setBold(true);
  LblHeading->setFont(bold);
  if (otherYear) {
    LblHeading->setText(QStringLiteral("Nova versão anual disponível: ") + product +
                       QStringLiteral(" (versão ") + version + QStringLiteral(").") +
                       QStringLiteral("\nVersão instalada: ") + installedVersion + QStringLiteral("."));
  } else {
    LblHeading->setText(QStringLiteral("Nova versão do KeSTRAVA disponível: ") + version +
                       QStringLiteral(".") + QStringLiteral("\nVersão instalada: ") + installedVersion +
                       QStringLiteral("."));
  }

  MemoNotes = new QPlainTextEdit(this);
  MemoNotes->setObjectName(QStringLiteral("MemoNotes"));
  MemoNotes->setGeometry(16, 62, 528, 220);
  MemoNotes->setReadOnly(true);
  MemoNotes->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoNotes->setPlainText(QStringLiteral("Novidades:\n") + notes);

  LblAdvice = new QLabel(this);
  LblAdvice->setObjectName(QStringLiteral("LblAdvice"));
  LblAdvice->setGeometry(16, 292, 528, 34);
  LblAdvice->setWordWrap(true);
  LblAdvice->setTextFormat(Qt::PlainText);
  LblAdvice->setText(
      otherYear ? QStringLiteral("A versão anual é um upgrade: fale com a área comercial da Orvinal.")
               : QStringLiteral("Para atualizar, fale com o suporte da Orvinal. Nada muda até lá: o "
                                "sistema continua funcionando normalmente."));

  BtClose = new QPushButton(QStringLiteral("Fechar"), this);
  BtClose->setObjectName(QStringLiteral("BtClose"));
  // The left edge is 560 - 126 = 434, so the right edge falls at 544, in line with the notes box.
  BtClose->setGeometry(kWidth - 126, 338, 110, 30);
  // Default button takes Enter; QDialog maps Esc to reject(), which closes (and frees) it too.
  BtClose->setDefault(true);
  BtClose->setAutoDefault(true);
  connect(BtClose, &QPushButton::clicked, this, &TUpdateNoticeWindow::JanelaAtualizacaoFecharClick);

  // Without a primary screen the position is left to the window system.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // For an available area of 1920 x 1040 at the origin, the centre is (959, 519) and the window
    // goes to (679, 329).
    move(area.center() - QPoint(kWidth / 2, kHeight / 2));
  }
}

void TUpdateNoticeWindow::JanelaAtualizacaoFecharClick() {
  if (QWidget* owner = BtClose->window()) owner->close();
}

// Replaces QDialog's handler, which would go through reject(); here the close is simply accepted.
void TUpdateNoticeWindow::closeEvent(QCloseEvent* event) {
  // WA_DeleteOnClose frees the window once it has closed.
  event->accept();
}
