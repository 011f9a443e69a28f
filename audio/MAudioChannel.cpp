#include "audio/MAudioChannel.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Rectangles here are given as left, top, right, bottom with right and bottom exclusive, the
// way the layout arithmetic reads; an inverted rectangle is empty and paints nothing.
QRect Rect(int left, int top, int right, int bottom) {
  return QRect(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

// Nearest integer, ties to even (the default floating-point rounding mode).
int RoundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

constexpr int kIndent = 2;  // fIndent: bar area inset from the strip, and bars from the area
constexpr int kGainH = 2;   // fGainH: thickness of the gain marker

}  // namespace

TAudioChannel::TAudioChannel(QWidget* parent) : QWidget(parent) {
  // The paint covers every pixel, so Qt need not erase first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  // Hover over the toggle band needs moves without a button held.
  setMouseTracking(true);
}

void TAudioChannel::SetGain(double Value) {
  if (std::fabs(Value - FGain) <= 0.001) return;
  FGain = Value;
  update();
}

void TAudioChannel::SetRisk(float Value) {
  FRisk = Value;
  update();
}

void TAudioChannel::SetChannelEnabled(bool Value) {
  if (Value == FChannelEnabled) return;
  FChannelEnabled = Value;
  update();
}

void TAudioChannel::SetColorLevelBack(const QColor& c) { FColorLevelBack = c; update(); }
void TAudioChannel::SetColorLevelOrg(const QColor& c) { FColorLevelOrg = c; update(); }
void TAudioChannel::SetColorLevelHi(const QColor& c) { FColorLevelHi = c; update(); }
void TAudioChannel::SetColorLevelMid(const QColor& c) { FColorLevelMid = c; update(); }
void TAudioChannel::SetColorLevelLo(const QColor& c) { FColorLevelLo = c; update(); }
void TAudioChannel::SetColorGainSlider(const QColor& c) { FColorGainSlider = c; update(); }

float TAudioChannel::LevelToPos(float ALevel) {
  const double L = ALevel;
  if (L < -30.0) return static_cast<float>((std::max(L, -60.0) + 60.0) * 0.25 / 30.0);
  return static_cast<float>((std::min(L, 0.0) + 30.0) * 0.75 / 30.0 + 0.25);
}

float TAudioChannel::GainToPos(float AGain) {
  return static_cast<float>((std::clamp(static_cast<double>(AGain), -20.0, 20.0) + 20.0) / 40.0);
}

double TAudioChannel::GainFromY(int Y) const {
  const int rcBackBottom = (height() - FToggleHeight) - 2;
  const int rcBackTop = 1;
  const int rcBackHeight = rcBackBottom - rcBackTop;
  if (rcBackHeight == 0) return 0.0;  // a strip too short to have a bar area has no scale
  return static_cast<double>(rcBackBottom - Y) / rcBackHeight * 40.0 - 20.0;
}

QRect TAudioChannel::LevelRect(const QRect& rcBack, double level) const {
  const int rcHeight = rcBack.height();
  const int fillHeight =
      RoundEven(static_cast<double>(rcHeight) * LevelToPos(static_cast<float>(level)));
  const int bottom = rcBack.y() + rcBack.height();
  return Rect(rcBack.x() + kIndent, bottom - fillHeight, rcBack.x() + rcBack.width() - kIndent,
              bottom);
}

QRect TAudioChannel::BackRect() const {
  return Rect(kIndent, kGainH / 2, width() - kIndent, height() - FToggleHeight - kGainH);
}

namespace {

// The colour band the top of a processed bar at `level` takes (see paintEvent).
int TopBand(double level) { return level >= -10.0 ? 2 : level >= -20.0 ? 1 : 0; }

}  // namespace

bool TAudioChannel::BarsDiffer(double Level, double LevelOrg) const {
  const QRect rcBack = BackRect();
  return LevelRect(rcBack, Level) != LevelRect(rcBack, FLevel) ||
         LevelRect(rcBack, LevelOrg) != LevelRect(rcBack, FLevelOrg) || TopBand(Level) != TopBand(FLevel);
}

void TAudioChannel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, false);
  const int W = width();
  const int H = height();

  p.fillRect(rect(), Qt::black);

  const QRect rcBack = BackRect();
  const int backLeft = rcBack.left();
  const int backRight = W - kIndent;
  const int backBottom = H - FToggleHeight - kGainH;
  const int rcHeight = backBottom - kGainH / 2;
  p.fillRect(rcBack, FColorLevelBack);

  // Grey pre-gain bar first; the processed bar is drawn over it.
  p.fillRect(LevelRect(rcBack, FLevelOrg), FColorLevelOrg);

  // The whole processed bar takes the colour of its top, then the lower bands are painted
  // over it, leaving green below -20 dB, yellow to -10 dB and red above.
  const QColor top = FLevel >= -10.0 ? FColorLevelHi : FLevel >= -20.0 ? FColorLevelMid : FColorLevelLo;
  p.fillRect(LevelRect(rcBack, FLevel), top);
  if (FLevel >= -10.0) p.fillRect(LevelRect(rcBack, -10.0), FColorLevelMid);
  if (FLevel >= -20.0) p.fillRect(LevelRect(rcBack, -20.0), FColorLevelLo);

  if (FRisk > 0.0f && rcHeight > 0) {
    const double step = static_cast<double>(FRisk) + 1.0;
    const int lines = static_cast<int>(std::trunc(rcHeight / step));
    for (int i = 0; i <= lines; ++i) {
      const int y = backBottom - RoundEven(i * step);
      // One pixel high, from the area's left edge to one short of its right edge.
      p.fillRect(Rect(backLeft, y, backRight - 1, y + 1), FColorLevelBack);
    }
  }

  // A 2-pixel line at row gainPos covers that row and the one above it.
  const int gainPos = backBottom - RoundEven(static_cast<double>(rcHeight) * GainToPos(static_cast<float>(FGain)));
  p.fillRect(Rect(0, gainPos - kGainH / 2, W, gainPos + kGainH / 2), FColorGainSlider);

  const int toggleWidth = W - 8;
  const int toggleHeight = toggleWidth;
  const int toggleLeft = (W - toggleWidth) / 2;
  const int toggleTop = H - toggleHeight - 2;
  if (toggleWidth > 0) {
    QColor brush;
    if (FChannelEnabled)
      brush = palette().color(QPalette::Active, QPalette::Highlight);
    else if (FToggleHover)
      brush = QColor(0xEA, 0xEA, 0xEA);
    else
      brush = QColor(0xF3, 0xF3, 0xF3);
    p.setBrush(brush);
    p.setPen(QPen(QColor(0x62, 0x62, 0x62), 1));
    // The outline of a w x h rectangle occupies exactly w x h pixels when drawn one smaller.
    p.drawRoundedRect(QRect(toggleLeft, toggleTop, toggleWidth - 1, toggleHeight - 1), 2, 2);
  }
}

void TAudioChannel::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  event->accept();  // the press is the strip's own: the frame under it must not see it
  const int Y = static_cast<int>(std::floor(event->position().y()));
  if (Y < height() - FToggleHeight) {
    SetGain(GainFromY(Y));
    update();
    emit OnGainChanged(this, event->button());
  } else {
    // Flipped directly: the signal must see the new state, and the repaint follows it.
    FChannelEnabled = !FChannelEnabled;
    emit OnEnableChanged(this);
    update();
  }
}

void TAudioChannel::mouseMoveEvent(QMouseEvent* event) {
  QWidget::mouseMoveEvent(event);
  const int Y = static_cast<int>(std::floor(event->position().y()));
  const bool IsHoverNow = Y >= height() - FToggleHeight;
  if (IsHoverNow != FToggleHover) {
    FToggleHover = IsHoverNow;
    update();
  }
  if (FToggleHover) return;
  const Qt::MouseButtons held = event->buttons();
  if (held & (Qt::LeftButton | Qt::RightButton)) {
    SetGain(GainFromY(Y));
    emit OnGainChanged(this, (held & Qt::LeftButton) ? Qt::LeftButton : Qt::RightButton);
  }
}

void TAudioChannel::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (FToggleHover) {
    FToggleHover = false;
    update();
  }
}
