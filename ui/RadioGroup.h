#pragma once
#include <QButtonGroup>
#include <QGroupBox>
#include <QStringList>

// A titled group of exclusive radio buttons laid out in columns, with an item index that can
// also be "none selected" (-1). clicked() reports only the operator's clicks.
class KvRadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  KvRadioGroup(const QString& titulo, const QStringList& itens, int colunas,
               QWidget* parent = nullptr);
  int itemIndex() const { return grupo_.checkedId(); }
  void setItemIndex(int indice);
  QAbstractButton* botao(int indice) const { return grupo_.button(indice); }

 signals:
  void clicked(int indice);

 private:
  QButtonGroup grupo_;
};
