/*
 * Draws eight dots whose brightness turns with a step counter. The timer is the only switch
 * between ring and blank, so starting and stopping both request a repaint.
 */
#include "engine/IndicadorAtividade.h"

#include <QPainter>

TIndicadorAtividade::TIndicadorAtividade(QWidget* parent) : QWidget(parent) {
  setFixedSize(20, 20);
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    passo_ = (passo_ + 1) % 8;
    update();
  });
}

void TIndicadorAtividade::iniciar() {
  if (!timer_.isActive()) timer_.start();
  update();
}

void TIndicadorAtividade::parar() {
  timer_.stop();
  update();
}

void TIndicadorAtividade::paintEvent(QPaintEvent*) {
  if (!animando()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 8; ++i) {
    // With passo_ at 3, dot 2 gets alpha 8/8 and dot 3 gets 1/8.
    QColor cor(Qt::white);
    // The dot at the head of the turn is the brightest; the others fade behind it.
    cor.setAlphaF(((i + 8 - passo_) % 8 + 1) / 8.0);
    p.setBrush(cor);
    p.drawEllipse(QPointF(0, -7), 2, 2);
    p.rotate(45);
  }
}
