#pragma once
// The attribute editor: one SDK attribute set as a name/value grid. Every edit of a value
// cell is written straight back to the set (no apply or cancel); the owner of the set keeps
// the values after the window closes.

#include "sdk/MWriter.h"

#include <QDialog>
#include <QStringList>

class QTableWidget;
class QPlainTextEdit;

class TFRmAttributes : public QDialog {
  Q_OBJECT
 public:
  explicit TFRmAttributes(QWidget* parent = nullptr);

  // Set by the caller before UpdateList; the window only holds a reference.
  MAttributesPtr WriterProps;

  void UpdateList();

  // Parts of Str between the delimiters; spaces and quotes are ordinary characters.
  static void Split(QChar Delimiter, const QString& Str, QStringList& ListOfStrings);

 private:
  void propsEditorListSelectCell(int row);
  void propsEditorListSetEditText(int row, const QString& value);
  bool eventFilter(QObject* watched, QEvent* event) override;

  QTableWidget* propsEditorList_ = nullptr;
  QPlainTextEdit* Memo1_ = nullptr;
};
