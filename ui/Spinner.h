#pragma once
#include <QTimer>
#include <QWidget>

// A small busy indicator: a ring of dots that turns while animating, drawn in the widget's text
// colour (its palette's WindowText).
class KvSpinner : public QWidget {
  Q_OBJECT
 public:
  explicit KvSpinner(QWidget* parent = nullptr);
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return timer_.isActive(); }
  QSize sizeHint() const override { return {20, 20}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QTimer timer_;
  int passo_ = 0;
};
