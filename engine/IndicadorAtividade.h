#pragma once
// The main window's busy indicator: a small white ring of dots that turns while a background
// job runs, and shows nothing otherwise.

#include <QTimer>
#include <QWidget>

class TIndicadorAtividade : public QWidget {
  Q_OBJECT
 public:
  explicit TIndicadorAtividade(QWidget* parent = nullptr);
  void iniciar();
  void parar();
  bool animando() const { return timer_.isActive(); }
  QSize sizeHint() const override { return {20, 20}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QTimer timer_;
  int passo_ = 0;
};
