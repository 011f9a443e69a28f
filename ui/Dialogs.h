#pragma once
// Every modal box of the program (messages, confirmations, text and password prompts) goes
// through these functions, so that tests and automation can answer them without a person.
// With no answerer installed they show real Qt dialogs.

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace kv::ui {

enum class BoxKind { Information, Warning, Critical, Question, InputText, InputPassword };

struct BoxRequest {
  BoxKind kind = BoxKind::Information;
  QString caption;
  QString text;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  QString initialText;  // input boxes only
  // The button a person's Enter would press (NoButton: the box's own choice).
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

struct BoxAnswer {
  QMessageBox::StandardButton button = QMessageBox::Ok;  // Cancel for a cancelled input box
  QString text;                                           // input boxes only
};

// Shows a message or question box; returns the button pressed.
QMessageBox::StandardButton messageBox(QWidget* parent, BoxKind kind, const QString& caption,
                                       const QString& text,
                                       QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                       QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

// Asks for a line of text (masked when password is true); nullopt when cancelled.
std::optional<QString> inputBox(QWidget* parent, const QString& caption, const QString& prompt,
                                bool password, const QString& initialText = {});

// Test hook: while set, no dialog is shown; the answerer decides. Every request is also kept
// in shownBoxes() until clearShownBoxes(), the latest kMaxShownBoxes only (oldest dropped).
inline constexpr size_t kMaxShownBoxes = 256;
using Answerer = std::function<BoxAnswer(const BoxRequest&)>;
void setAnswerer(Answerer answerer);
// The answerer in place (empty when real dialogs are shown), so that code installing its own
// for a while can put the previous one back.
Answerer currentAnswerer();
const std::vector<BoxRequest>& shownBoxes();
// The button an unattended box takes: its default when it names one, else the first of OK,
// Yes, Save and Open it offers, else its first button; an input box is cancelled (nobody
// typed anything).
BoxAnswer defaultAnswer(const BoxRequest& request);
// Told of every box once it is answered, whoever answered it (empty: nobody is told).
using BoxObserver = std::function<void(const BoxRequest&, const BoxAnswer&)>;
void setBoxObserver(BoxObserver observer);
void clearShownBoxes();

}  // namespace kv::ui
