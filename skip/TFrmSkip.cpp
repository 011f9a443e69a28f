#include "skip/TFrmSkip.h"

#include "platform/LogResult.h"
#include "skip/SkipState.h"
#include "skip/TFileInput.h"

#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

TFrmSkip* FrmSkip = nullptr;

namespace {
// How far a frame step moves the editor's player, in seconds.
constexpr double kPassoQuadro = 0.033;
}  // namespace

TFrmSkip::TFrmSkip(const QString& bufferFile, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FrmSkip"));
  FrmSkip = this;
  setWindowTitle(QStringLiteral("Edição de trecho a suprimir"));
  setModal(true);
  setFixedSize(kClientWidth, kClientHeight);
  FileInput1 = new TFileInput(this);
  // The frame's top 31 pixels lie above the window's client area, out of sight.
  FileInput1->move(2, -31);

  auto acao = [this](const char* nome, const char* legenda, QKeySequence tecla, void (TFrmSkip::*slot)()) {
    auto* a = new QAction(QLatin1String(legenda), this);
    a->setObjectName(QLatin1String(nome));
    a->setShortcut(tecla);
    a->setShortcutContext(Qt::WindowShortcut);
    addAction(a);
    connect(a, &QAction::triggered, this, slot);
    return a;
  };
  Forward = acao("Forward", "Forward", QKeySequence(Qt::CTRL | Qt::Key_Right), &TFrmSkip::ForwardExecute);
  Rewind = acao("Rewind", "Rewind", QKeySequence(Qt::CTRL | Qt::Key_Left), &TFrmSkip::RewindExecute);
  FastFWD = acao("FastFWD", "FastForwad", QKeySequence(Qt::SHIFT | Qt::Key_Right), &TFrmSkip::FastFWDExecute);
  FastRewind = acao("FastRewind", "FastRewind", QKeySequence(Qt::SHIFT | Qt::Key_Left), &TFrmSkip::FastRewindExecute);

  // The window sees its keys before its edits do: the duration edit, which has the focus when
  // the editor opens, would otherwise keep Ctrl and Shift + arrows for its own cursor.
  for (QLineEdit* edit : findChildren<QLineEdit*>()) edit->installEventFilter(this);

  connect(FileInput1->BtConfirma, &QPushButton::clicked, this, &TFrmSkip::BtConfirmaClick);
  connect(FileInput1, &TFileInput::fecharPedido, this, [this] { close(); });

  if (parent) {
    const QRect pai = parent->window()->frameGeometry();
    move(pai.center() - QPoint(kClientWidth / 2, kClientHeight / 2));
  }
  FormCreate(bufferFile);
}

TFrmSkip::~TFrmSkip() {
  FormClose();
  if (FrmSkip == this) FrmSkip = nullptr;
}

void TFrmSkip::FormCreate(const QString& bufferFile) {
  FileInput1->start(bufferFile);
  skip_disable = true;
}

void TFrmSkip::done(int result) {
  FormClose();
  QDialog::done(result);
}

void TFrmSkip::FormClose() {
  if (fechado_) return;
  fechado_ = true;
  FileInput1->CloseObject();
  if (FrmSkip == this) FrmSkip = nullptr;
  skip_disable = false;
  kv::skip::LoadActiveFromFirst();
}

bool TFrmSkip::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride && qobject_cast<QLineEdit*>(watched)) {
    const QKeySequence key(static_cast<QKeyEvent*>(event)->keyCombination());
    for (QAction* a : {Forward, Rewind, FastFWD, FastRewind}) {
      if (a->shortcuts().contains(key)) {
        // Not overridden: the key goes to the window's shortcut.
        event->ignore();
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TFrmSkip::BtConfirmaClick() { FileInput1->BtConfirmaClick(); }

void TFrmSkip::frameStep(double seconds, int barStep) {
  if (!FileInput1->m_pFile) return;
  double p = 0;
  kv::log::ifFailed("skip", "FilePosGet", FileInput1->m_pFile->FilePosGet(p), kv::log::Level::Debug);
  kv::log::ifFailed("skip", "FilePosSet", FileInput1->m_pFile->FilePosSet(p + seconds, 0));
  // The bar follows without seeking: flag_shuttle stays off.
  FileInput1->trackBarSeek->setValue(FileInput1->trackBarSeek->value() + barStep);
}

void TFrmSkip::shuttle(int step) {
  FileInput1->flag_shuttle = true;
  FileInput1->trackBarSeek->setValue(FileInput1->trackBarSeek->value() + step);
  FileInput1->flag_shuttle = false;
}

void TFrmSkip::ForwardExecute() { frameStep(kPassoQuadro, 1); }
void TFrmSkip::RewindExecute() { frameStep(-kPassoQuadro, -1); }
void TFrmSkip::FastFWDExecute() { shuttle(1); }
void TFrmSkip::FastRewindExecute() { shuttle(-1); }
