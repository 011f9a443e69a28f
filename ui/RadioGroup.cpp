/*
 * Builds one radio button per item and uses the item's position as its button id, so the button
 * group itself holds the selection and no separate index is stored.
 */
#include "ui/RadioGroup.h"

#include <QGridLayout>
#include <QRadioButton>

KvRadioGroup::KvRadioGroup(const QString& titulo, const QStringList& itens, int colunas,
                           QWidget* parent)
    : QGroupBox(titulo, parent) {
  auto* grade = new QGridLayout(this);
  for (int i = 0; i < itens.size(); ++i) {
    auto* r = new QRadioButton(itens[i], this);
    grupo_.addButton(r, i);
    // Fills row by row: with 3 columns, item 4 lands in row 1, column 1. The column count must not
    // be zero.
    grade->addWidget(r, i / colunas, i % colunas);
  }
  connect(&grupo_, &QButtonGroup::idClicked, this, &KvRadioGroup::clicked);
}

void KvRadioGroup::setItemIndex(int indice) {
  if (indice == itemIndex()) return;
  if (QAbstractButton* b = grupo_.button(indice)) {
    b->setChecked(true);
    return;
  }
  // An exclusive group never lets its last checked button go; drop exclusivity for a moment.
  if (QAbstractButton* atual = grupo_.checkedButton()) {
    grupo_.setExclusive(false);
    atual->setChecked(false);
    grupo_.setExclusive(true);
  }
}
