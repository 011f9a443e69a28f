// Preview, picture and caption options of the two previews, full screen, and the window's
// key and mouse hooks that stand for the controls' own events.

#include "config/funcoes.h"
#include "engine/EngineRules.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Log.h"
#include "platform/LogResult.h"

#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

constexpr std::string_view kLog = "principal";

// A failure is logged and goes no further, because Qt does not support exceptions leaving an event
// handler or slot. The box then keeps its new state on screen, but the choice is not stored.
void guardarCaixa(const char* chave, bool marcada) {
  try {
    registrar(QStringLiteral("escrever"), QLatin1String(chave), CheckBoxText(marcada));
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("\"%1\" not stored: %2").arg(QLatin1String(chave), QString::fromStdString(e.what())));
  }
}

// Font colours of the buttons while the mouse is over them, and after it leaves.
struct CoresBotao {
  const char* nome;
  const char* sobre;
  const char* depois;
};
// eventFilter() finds a row by the button's objectName, matched with letter case, so "btSkip" must
// keep its small b. A button without a row keeps its style when the mouse passes.
constexpr CoresBotao kCoresBotao[] = {
    {"BtRec", "yellow", "red"},    {"BtStopRec", "white", "white"}, {"btSkip", "white", "lime"},
    {"BtRew", "lime", "white"},    {"BtPlay", "lime", "white"},     {"BtPausa", "#0080c0", "white"},
    {"BtStop", "red", "white"},    {"BTFwd", "lime", "white"},
};

}  // namespace

// PreviewEnable takes both switches at once, so a click on either box sends the pair: sound ticked
// and picture not gives (true, false).
void TFrmPrincipal::applyLivePreview() {
  if (m_pPreview) kv::log::ifFailed(kLog, "PreviewEnable", m_pPreview->PreviewEnable("", checkBoxAudio->isChecked(), checkBoxVideo->isChecked()));
}

void TFrmPrincipal::applyOutputPreview() {
  if (m_pPreviewPLAY)
    kv::log::ifFailed(kLog, "PreviewEnable", m_pPreviewPLAY->PreviewEnable("", ChkAudioPlayPreview->isChecked(), ChkVidepPlayPreview->isChecked()));
}

void TFrmPrincipal::checkBoxAudioClick() { applyLivePreview(); }
void TFrmPrincipal::checkBoxVideoClick() { applyLivePreview(); }
void TFrmPrincipal::ChkAudioPlayPreviewClick() { applyOutputPreview(); }
void TFrmPrincipal::ChkVidepPlayPreviewClick() { applyOutputPreview(); }

void TFrmPrincipal::CheckBoxARClick() {
  if (m_pPreview) kv::log::ifFailed(kLog, "PropsSet maintain_ar", m_pPreview->PropsSet("maintain_ar", CheckBoxAR->isChecked() ? "letter-box" : "none"));
  // Stored outside the null test, so a choice made while there is no preview is kept as well.
  guardarCaixa("ARRec", CheckBoxAR->isChecked());
}

void TFrmPrincipal::ChkBoxARPlayClick() {
  if (m_pPreviewPLAY) kv::log::ifFailed(kLog, "PropsSet maintain_ar", m_pPreviewPLAY->PropsSet("maintain_ar", ChkBoxARPlay->isChecked() ? "letter-box" : "none"));
  guardarCaixa("ARPlay", ChkBoxARPlay->isChecked());
}

void TFrmPrincipal::CheckBoxDeinterlaceClick() {
  if (m_pPreview) kv::log::ifFailed(kLog, "PropsSet deinterlace", m_pPreview->PropsSet("deinterlace", CheckBoxDeinterlace->isChecked() ? "1" : "0"));
  guardarCaixa("Deinterlace_REC", CheckBoxDeinterlace->isChecked());
}

// `display` is a reference to the window's own member, so creating or resetting it here changes
// what the next click finds. Switching on reuses a display that is still there.
void TFrmPrincipal::toggleCaptions(bool ligado, std::shared_ptr<MCCDisplay>& display,
                               const std::shared_ptr<IMPlugins>& plugins) {
  if (ligado) {
    if (!display) display = MCCDisplayCreate();
    // Creation can yield null; leaving here keeps the plugin list untouched.
    if (!display) return;
    kv::log::ifFailed(kLog, "PropsSet bg-color", display->PropsSet("bg-color", "black"));
    kv::log::ifFailed(kLog, "PropsSet show_subtitles", display->PropsSet("show_subtitles", "true"));
    if (plugins) kv::log::ifFailed(kLog, "PluginsAdd", plugins->PluginsAdd(display, 0));
  } else {
    // Removal names the plugin by this pointer, so it has to come before the reset, which gives
    // the pointer up.
    if (display && plugins) kv::log::ifFailed(kLog, "PluginsRemove", plugins->PluginsRemove(display));
    display.reset();
  }
}

void TFrmPrincipal::ChKCCClick() { toggleCaptions(ChKCC->isChecked(), m_CCDisplay, myPlugREC); }
void TFrmPrincipal::ChKCC2Click() { toggleCaptions(ChKCC2->isChecked(), m_CCDisplay2, myPlugPGM); }

void TFrmPrincipal::panelPreviewDblClick() {
  if (m_pPreview) kv::log::ifFailed(kLog, "PreviewFullScreen", m_pPreview->PreviewFullScreen("", true, 0));
}

void TFrmPrincipal::panelPreviewPLAYDblClick() {
  if (m_pPreviewPLAY) kv::log::ifFailed(kLog, "PreviewFullScreen", m_pPreviewPLAY->PreviewFullScreen("", true, 0));
}

void TFrmPrincipal::panelPreviewResize() {
  if (m_pPreview) kv::log::ifFailed(kLog, "PreviewWindowSet", m_pPreview->PreviewWindowSet("", panelPreview));
}

void TFrmPrincipal::panelPreviewPLAYResize() {
  if (m_pPreviewPLAY) kv::log::ifFailed(kLog, "PreviewWindowSet", m_pPreviewPLAY->PreviewWindowSet("", panelPreviewPLAY));
}

// Sent to both previews, since the Esc key does not tell which of them fills the screen.
void TFrmPrincipal::leaveFullScreen() {
  if (m_pPreview) kv::log::ifFailed(kLog, "PreviewFullScreen", m_pPreview->PreviewFullScreen("", false, 1));
  if (m_pPreviewPLAY) kv::log::ifFailed(kLog, "PreviewFullScreen", m_pPreviewPLAY->PreviewFullScreen("", false, 1));
  // A default QRect is not valid, so a rectangle that was never set cannot squash the window.
  if (FEmGrade && FRetanguloAtual.isValid()) setGeometry(FRetanguloAtual);
}

void TFrmPrincipal::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    leaveFullScreen();
    event->accept();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

// Returning true ends an event here; the hooks that do not return let it run on to the base class,
// so a click in an edit still places its cursor after the handler has run.
bool TFrmPrincipal::eventFilter(QObject* objeto, QEvent* evento) {
  const QEvent::Type tipo = evento->type();
  if (objeto == LblLock && tipo == QEvent::MouseButtonRelease) {
    LblLockClick();
    return true;
  }
  if (tipo == QEvent::ShortcutOverride && (objeto == KestravaSec || objeto == Edpesquisain)) {
    // The window sees the transport keys before its edits do: an edit would otherwise keep
    // Ctrl+arrows for moving its cursor.
    const QKeySequence tecla(static_cast<QKeyEvent*>(evento)->keyCombination());
    for (QAction* a : {Forward, Rewind, PlayPause}) {
      if (a->shortcuts().contains(tecla)) {
        // An edit that accepts ShortcutOverride gets the key as ordinary input and the shortcut
        // does not fire. Leaving the event ignored and keeping it from the edit lets the action
        // have the key.
        evento->ignore();
        return true;
      }
    }
  }
  if (objeto == KestravaSec) {
    if (tipo == QEvent::MouseButtonPress) KestravaSecClick();
    if (tipo == QEvent::KeyPress) {
      auto* tecla = static_cast<QKeyEvent*>(evento);
      // Editing keys pass; typed characters go through the delay filter.
      const QString texto = tecla->text();
      // Arrow keys carry no text and Backspace carries a control character, so both pass untested.
      // A typed "5" is checked against the text already in the edit, and returning true swallows
      // it if refused.
      if (!texto.isEmpty() && texto.at(0).isPrint() &&
          !kv::engine::DelayAcceptsKey(KestravaSec->text(), texto.at(0)))
        return true;
    }
  }
  if (objeto == Edpesquisain && tipo == QEvent::MouseButtonPress) EdpesquisainClick();
  if (objeto == panelPreview) {
    if (tipo == QEvent::MouseButtonDblClick) panelPreviewDblClick();
    if (tipo == QEvent::Resize) panelPreviewResize();
  }
  if (objeto == panelPreviewPLAY) {
    if (tipo == QEvent::MouseButtonDblClick) panelPreviewPLAYDblClick();
    if (tipo == QEvent::Resize) panelPreviewPLAYResize();
  }
  if (tipo == QEvent::Enter || tipo == QEvent::Leave) {
    for (const CoresBotao& c : kCoresBotao) {
      if (objeto->objectName() != QLatin1String(c.nome)) continue;
      // Another kind of object may bear a listed name; it is left alone.
      auto* b = qobject_cast<QPushButton*>(objeto);
      if (!b) break;
      // For BtPlay this gives lime when the mouse enters and white when it leaves.
      const char* cor = tipo == QEvent::Enter ? c.sobre : c.depois;
      b->setStyleSheet(kv::engine::TransportButtonStyle(QLatin1String(c.nome), QLatin1String(cor)));
      break;
    }
  }
  return QMainWindow::eventFilter(objeto, evento);
}
