/*
 * Routes message and input boxes through one shared path: the request is built, stored in a
 * bounded list, then answered by the installed callback if there is one, or by a real Qt dialog
 * otherwise. On both routes the observer hears the outcome before the caller gets it. The
 * callback, the observer and the list are process-wide state held in function-local statics, so a
 * callback stays in force for later boxes until it is replaced.
 */
#include "ui/Dialogs.h"

#include "platform/Log.h"

#include <QInputDialog>
#include <QLineEdit>

namespace kv::ui {
namespace {

// Built on first use, so a call made while other globals are still being constructed finds it
// ready.
Answerer& answerer() {
  static Answerer a;
  return a;
}

BoxObserver& observer() {
  static BoxObserver o;
  return o;
}

void tell(const BoxRequest& req, const BoxAnswer& answer) {
  // Calling an empty std::function throws, hence the test first.
  if (observer()) observer()(req, answer);
}

std::vector<BoxRequest>& shown() {
  static std::vector<BoxRequest> v;
  return v;
}

// A station runs for months and the API answers boxes for every refused command: only the
// latest boxes are kept, enough for any test or caller to read what it just caused.
void remember(const BoxRequest& req) {
  auto& v = shown();
  // Makes room before the push: with 256 boxes held, 256 - 256 + 1 = 1 is erased, and the push
  // brings the list back to 256.
  if (v.size() >= kMaxShownBoxes) v.erase(v.begin(), v.begin() + static_cast<long>(v.size() - kMaxShownBoxes + 1));
  v.push_back(req);
}

}  // namespace

void setAnswerer(Answerer a) { answerer() = std::move(a); }
Answerer currentAnswerer() { return answerer(); }
const std::vector<BoxRequest>& shownBoxes() { return shown(); }
void clearShownBoxes() { shown().clear(); }
void setBoxObserver(BoxObserver o) { observer() = std::move(o); }

BoxAnswer defaultAnswer(const BoxRequest& request) {
  BoxAnswer a;
  // Must come before the default-button test: inputBox names Ok as its default, which would
  // otherwise accept a text nobody typed.
  if (request.kind == BoxKind::InputText || request.kind == BoxKind::InputPassword) {
    a.button = QMessageBox::Cancel;
    return a;
  }
  if (request.defaultButton != QMessageBox::NoButton && request.buttons.testFlag(request.defaultButton)) {
    a.button = request.defaultButton;
    return a;
  }
  for (QMessageBox::StandardButton b : {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::Save, QMessageBox::Open}) {
    if (request.buttons.testFlag(b)) {
      a.button = b;
      return a;
    }
  }
  // Each standard button is one bit, so doubling the value walks them in ascending order. If none
  // is offered, the answer keeps its initial Ok.
  for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1) {
    if (request.buttons.testFlag(static_cast<QMessageBox::StandardButton>(bit))) {
      a.button = static_cast<QMessageBox::StandardButton>(bit);
      return a;
    }
  }
  return a;
}

QMessageBox::StandardButton messageBox(QWidget* parent, BoxKind kind, const QString& caption,
                                       const QString& text, QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton defaultButton) {
  BoxRequest req{kind, caption, text, buttons, {}, defaultButton};
  // Recorded before anyone answers, so the answerer can already find its own box in shownBoxes().
  remember(req);
  kv::log::info("ui", QStringLiteral("box \"%1\": %2").arg(caption, text));
  if (answerer()) {
    const BoxAnswer answer = answerer()(req);
    tell(req, answer);
    return answer.button;
  }

  QMessageBox::Icon icon = QMessageBox::Information;
  switch (kind) {
    case BoxKind::Warning: icon = QMessageBox::Warning; break;
    case BoxKind::Critical: icon = QMessageBox::Critical; break;
    case BoxKind::Question: icon = QMessageBox::Question; break;
    default: break;
  }
  QMessageBox box(icon, caption, text, buttons, parent);
  if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
  BoxAnswer answer;
  answer.button = static_cast<QMessageBox::StandardButton>(box.exec());
  tell(req, answer);
  return answer.button;
}

std::optional<QString> inputBox(QWidget* parent, const QString& caption, const QString& prompt,
                                bool password, const QString& initialText) {
  BoxRequest req{password ? BoxKind::InputPassword : BoxKind::InputText, caption, prompt,
                 QMessageBox::Ok | QMessageBox::Cancel, initialText, QMessageBox::Ok};
  remember(req);
  if (answerer()) {
    BoxAnswer a = answerer()(req);
    // What was typed (a password above all) is nobody else's business.
    tell(req, BoxAnswer{a.button, {}});
    // Only Cancel means no input; any other button hands back the text, even when it is empty.
    if (a.button == QMessageBox::Cancel) return std::nullopt;
    return a.text;
  }
  bool ok = false;
  QString text = QInputDialog::getText(parent, caption, prompt,
                                       password ? QLineEdit::Password : QLineEdit::Normal,
                                       initialText, &ok);
  tell(req, BoxAnswer{ok ? QMessageBox::Ok : QMessageBox::Cancel, {}});
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace kv::ui
