/*
 * Shows an attribute set as a grid and writes each edit back at once. UpdateList reads names,
 * values and type information from WriterProps and puts an editor widget over each value cell. An
 * editor's change signal carries its row to propsEditorListSetEditText, which finds the attribute
 * by the name in column 0. Focus in an editor moves the current row through eventFilter, and that
 * in turn loads the help text into the memo. WriterProps has to be set before UpdateList,
 * otherwise the grid stays empty.
 */
#include "propeditor/AttributesForm.h"

#include "platform/LogResult.h"

#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {
// A failed query gives the same empty text as an attribute without that information, so an unknown
// type ends up with a plain line edit.
QString infoOf(IMAttributes& a, const std::string& name, int kind) {
  std::string text;
  if (a.AttributesInfoGet(name, kind, text).failed()) return {};
  return QString::fromStdString(text);
}
}  // namespace

TFRmAttributes::TFRmAttributes(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FRmAttributes"));
  setWindowTitle(QStringLiteral("Attributes"));
  resize(323, 451);
  auto* layout = new QVBoxLayout(this);
  propsEditorList_ = new QTableWidget(0, 2, this);
  propsEditorList_->setObjectName(QStringLiteral("propsEditorList"));
  propsEditorList_->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Value")});
  propsEditorList_->verticalHeader()->hide();
  propsEditorList_->horizontalHeader()->setStretchLastSection(true);
  propsEditorList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  propsEditorList_->setSelectionMode(QAbstractItemView::SingleSelection);
  Memo1_ = new QPlainTextEdit(this);
  Memo1_->setObjectName(QStringLiteral("Memo1"));
  Memo1_->setReadOnly(true);
  Memo1_->setMaximumHeight(90);
  layout->addWidget(propsEditorList_, 1);
  layout->addWidget(Memo1_);
  connect(propsEditorList_, &QTableWidget::currentCellChanged, this,
          [this](int row, int, int, int) { propsEditorListSelectCell(row); });
  // Centres the dialog on the parent's top-level window: with that centre at (500, 400) and this
  // 323 x 451 dialog's own at (161, 225), the corner goes to (339, 175).
  if (parent) {
    const QWidget* top = parent->window();
    move(top->geometry().center() - rect().center());
  }
}

// Empty parts are kept: "a,,b" gives three entries, and an empty Str gives one empty entry.
void TFRmAttributes::Split(QChar Delimiter, const QString& Str, QStringList& ListOfStrings) {
  ListOfStrings.clear();
  ListOfStrings = Str.split(Delimiter, Qt::KeepEmptyParts);
}

void TFRmAttributes::UpdateList() {
  // Dropping the rows also removes their editors. Rows are only appended after this, so the row
  // number each new editor captures stays right until the next rebuild.
  propsEditorList_->setRowCount(0);
  Memo1_->clear();
  if (!WriterProps) return;
  int count = 0;
  kv::log::ifFailed("attributes", "AttributesInfoGetCount", WriterProps->AttributesInfoGetCount(count), kv::log::Level::Debug);
  for (int i = 0; i < count; ++i) {
    std::string nameStd;
    kv::log::ifFailed("attributes", "AttributesInfoGetByIndex", WriterProps->AttributesInfoGetByIndex(i, nameStd), kv::log::Level::Debug);
    bool has = false;
    std::string valueStd;
    kv::log::ifFailed("attributes", "AttributesHave", WriterProps->AttributesHave(nameStd, has, valueStd), kv::log::Level::Debug);
    QString value = QString::fromStdString(valueStd);
    const QString type = infoOf(*WriterProps, nameStd, eMIT_Type);
    const QString def = infoOf(*WriterProps, nameStd, eMIT_Default);
    const QString values = infoOf(*WriterProps, nameStd, eMIT_Values);
    // The default is only displayed; it is not written to the set unless the operator edits the
    // cell.
    if (value.isEmpty()) value = def;

    const int row = propsEditorList_->rowCount();
    propsEditorList_->insertRow(row);
    auto* nameItem = new QTableWidgetItem(QString::fromStdString(nameStd));
    // Without the editable flag the name cannot be changed, which matters because it is read back
    // as the key for help and for writing.
    nameItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    propsEditorList_->setItem(row, 0, nameItem);
    // The value item keeps the row selectable; the editor widget sits over it.
    auto* valueItem = new QTableWidgetItem(value);
    valueItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    propsEditorList_->setItem(row, 1, valueItem);

    const bool option = type == QLatin1String("option") || type == QLatin1String("option_fixed");
    QWidget* editor = nullptr;
    // An option with neither a value nor a default gets a line edit instead of a list.
    if ((option && !value.isEmpty()) || type == QLatin1String("bool")) {
      auto* combo = new QComboBox(propsEditorList_);
      QStringList items;
      if (option)
        Split(QLatin1Char(','), values, items);
      else
        items = {QStringLiteral("true"), QStringLiteral("false")};
      combo->addItems(items);
      combo->setEditable(type != QLatin1String("option_fixed"));
      // The match is exact and case-sensitive: "TRUE" is not found among "true" and "false", so
      // the editable bool combo shows it as typed text.
      int idx = combo->findText(value);
      if (idx < 0 && !combo->isEditable()) {
        // Keep showing a current value the list does not offer instead of a blank cell.
        combo->insertItem(0, value);
        idx = 0;
      }
      if (idx >= 0)
        combo->setCurrentIndex(idx);
      else
        combo->setEditText(value);
      // Connected only after the initial value is in place, so filling the grid does not write
      // anything to the set.
      connect(combo, &QComboBox::currentTextChanged, this,
              [this, row](const QString& t) { propsEditorListSetEditText(row, t); });
      editor = combo;
    } else {
      auto* edit = new QLineEdit(value, propsEditorList_);
      edit->setFrame(false);
      connect(edit, &QLineEdit::textChanged, this,
              [this, row](const QString& t) { propsEditorListSetEditText(row, t); });
      editor = edit;
    }
    editor->setProperty("kvRow", row);
    editor->installEventFilter(this);
    // An editable combo contains a line edit that is a widget of its own, and a filter on the
    // combo does not see its events; it therefore carries the row and the filter too.
    if (auto* combo = qobject_cast<QComboBox*>(editor); combo && combo->lineEdit()) {
      combo->lineEdit()->setProperty("kvRow", row);
      combo->lineEdit()->installEventFilter(this);
    }
    propsEditorList_->setCellWidget(row, 1, editor);
  }
  propsEditorList_->resizeColumnToContents(0);
}

bool TFRmAttributes::eventFilter(QObject* watched, QEvent* event) {
  // Focusing a value editor selects its row so the help text follows the operator.
  if (event->type() == QEvent::FocusIn) {
    const QVariant row = watched->property("kvRow");
    // Widgets without the kvRow property are ignored, and an already current row is not selected
    // again.
    if (row.isValid() && propsEditorList_->currentRow() != row.toInt())
      propsEditorList_->setCurrentCell(row.toInt(), 0);
  }
  return QDialog::eventFilter(watched, event);
}

void TFRmAttributes::propsEditorListSelectCell(int row) {
  // Row -1 arrives when no cell is current, for example while the grid is being emptied; the help
  // is then cleared.
  if (!WriterProps || row < 0 || row >= propsEditorList_->rowCount()) {
    Memo1_->clear();
    return;
  }
  const std::string name = propsEditorList_->item(row, 0)->text().toStdString();
  Memo1_->setPlainText(infoOf(*WriterProps, name, eMIT_Help));
}

void TFRmAttributes::propsEditorListSetEditText(int row, const QString& value) {
  if (!WriterProps || row < 0 || row >= propsEditorList_->rowCount()) return;
  // The item under the editor is kept in step with what the editor shows.
  propsEditorList_->item(row, 1)->setText(value);
  // A value the SDK refuses is not reported to the operator: the cell keeps the text, the set
  // its last value; the log says which.
  kv::log::ifFailed("attributes", "AttributesStringSet",
                    WriterProps->AttributesStringSet(propsEditorList_->item(row, 0)->text().toStdString(),
                                                     value.toStdString()));
}
