/*
 * Draws a ring of eight dots whose brightness shifts one place per timer tick; the timer's running
 * state alone decides whether anything is painted.
 */
#include "ui/Spinner.h"

#include <QPainter>

KvSpinner::KvSpinner(QWidget* parent) : QWidget(parent) {
  setFixedSize(20, 20);
  // Eight steps of 80 ms make one turn in 640 ms.
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    passo_ = (passo_ + 1) % 8;
    update();
  });
}

void KvSpinner::startAnimation() {
  if (!timer_.isActive()) timer_.start();
  update();
}

void KvSpinner::stopAnimation() {
  timer_.stop();
  // This repaint clears the ring, since paintEvent draws nothing once the timer is stopped.
  update();
}

void KvSpinner::paintEvent(QPaintEvent*) {
  if (!isAnimating()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  for (int i = 0; i < 8; ++i) {
    // With passo_ at 2, dot 1 gets 8/8 opacity, dot 0 gets 7/8 and dot 2 only 1/8.
    QColor cor = palette().color(QPalette::WindowText);
    // The dot at the head of the turn is the brightest; the others fade behind it.
    cor.setAlphaF(((i + 8 - passo_) % 8 + 1) / 8.0);
    p.setBrush(cor);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(0, -7), 2, 2);
    p.rotate(45);
  }
}
