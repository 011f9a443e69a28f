// The channel strip, painted into an image and driven by real mouse events.
#include <gtest/gtest.h>

#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <cmath>
#include <map>
#include <vector>

#include "audio/MAudioChannel.h"
#include "tests/support/TestSupport.h"

namespace {

// Distinct colours so that every pixel says what painted it.
const QColor kBack(0x24, 0x29, 0x30);
const QColor kOrg(0xC0, 0xC0, 0xC0);
const QColor kHi(0xFF, 0x00, 0x00);
const QColor kMid(0xFF, 0xFF, 0x00);
const QColor kLo(0x00, 0x80, 0x00);
const QColor kMarker(0xFF, 0x00, 0xFF);
const QColor kHighlight(0x33, 0x99, 0xFF);
const QColor kBlack(0, 0, 0);

// A strip whose bar area is exactly `barHeight` pixels high: client height = bar + 1 (top
// inset) + 2 (marker gap) + 20 (toggle band).
struct Strip {
  explicit Strip(int barHeight, int width = 20) {
    s.resize(width, barHeight + 23);
    s.SetColorLevelBack(kBack);
    s.SetColorLevelOrg(kOrg);
    s.SetColorLevelHi(kHi);
    s.SetColorLevelMid(kMid);
    s.SetColorLevelLo(kLo);
    s.SetColorGainSlider(kMarker);
    QPalette pal = s.palette();
    pal.setColor(QPalette::Highlight, kHighlight);
    s.setPalette(pal);
  }
  QImage paint() {
    QImage img(s.size(), QImage::Format_RGB32);
    img.fill(Qt::white);  // anything left unpainted would show as white
    s.render(&img);
    return img;
  }
  TAudioChannel s;
};

QColor at(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

// Counts the colours of column x over rows [top, bottom).
std::map<QRgb, int> columnColours(const QImage& img, int x, int top, int bottom) {
  std::map<QRgb, int> n;
  for (int y = top; y < bottom; ++y) ++n[img.pixel(x, y)];
  return n;
}

int count(const std::map<QRgb, int>& n, const QColor& c) {
  const auto it = n.find(c.rgb());
  return it == n.end() ? 0 : it->second;
}

}  // namespace

TEST(AudioChannelScale, LevelAndGainPositions) {
  struct Case { float in; float level; float gain; };
  const std::vector<Case> cases = {
      {-100.f, 0.f, 0.f},  {-60.f, 0.f, 0.f},    {-45.f, 0.125f, 0.f}, {-30.f, 0.25f, 0.f},
      {-20.f, 0.5f, 0.f},  {-10.f, 0.75f, 0.25f}, {0.f, 1.f, 0.5f},     {10.f, 1.f, 0.75f},
      {20.f, 1.f, 1.f},    {35.f, 1.f, 1.f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(TAudioChannel::LevelToPos(c.in), c.level) << c.in;
    EXPECT_FLOAT_EQ(TAudioChannel::GainToPos(c.in), c.gain) << c.in;
  }
}

// Level bars on a 100-pixel bar area, with the marker moved to the top (rows 0 and 1) and the
// rows below it counted: 99 rows, 1 of them (row 1) hidden by the marker.
TEST(AudioChannelPaint, LevelBarsAndColourBands) {
  struct Case { double level; int lo, mid, hi; };
  const std::vector<Case> cases = {
      {-70.0, 0, 0, 0},    {-60.0, 0, 0, 0},
      {-45.0, 12, 0, 0},   // 12.5 rounds to the even 12
      {-30.0, 25, 0, 0},   {-20.0, 50, 0, 0},   {-15.0, 50, 12, 0},  // 62.5 -> 62
      {-10.0, 50, 25, 0},  {-9.9, 50, 25, 0},   // 75.25 rounds to the -10 mark: no red
      {-8.0, 50, 25, 5},   {0.0, 50, 25, 24},   {6.0, 50, 25, 24},
  };
  for (const Case& c : cases) {
    Strip st(100);
    st.s.SetRisk(0);
    st.s.SetGain(20);
    st.s.SetLevelOrgValue(-60);
    st.s.SetLevelValue(c.level);
    const QImage img = st.paint();
    const auto n = columnColours(img, 10, 2, 101);
    EXPECT_EQ(count(n, kLo), c.lo) << c.level;
    EXPECT_EQ(count(n, kMid), c.mid) << c.level;
    EXPECT_EQ(count(n, kHi), c.hi) << c.level;
    EXPECT_EQ(count(n, kBack), 99 - c.lo - c.mid - c.hi) << c.level;
    // Bands stack green, yellow, red from the bottom.
    if (c.lo > 0) {
      EXPECT_EQ(at(img, 10, 100), kLo) << c.level;
    }
    if (c.hi > 0) {
      EXPECT_EQ(at(img, 10, 100 - 75), kHi) << c.level;
    }
  }
}

TEST(AudioChannelPaint, PreGainBarShowsAboveProcessedBar) {
  Strip st(100);
  st.s.SetRisk(0);
  st.s.SetGain(20);
  st.s.SetLevelOrgValue(-10);  // 75 rows
  st.s.SetLevelValue(-30);     // 25 rows in front of it
  const QImage img = st.paint();
  const auto n = columnColours(img, 10, 2, 101);
  EXPECT_EQ(count(n, kLo), 25);
  EXPECT_EQ(count(n, kOrg), 50);
  EXPECT_EQ(at(img, 10, 101 - 26), kOrg);
  EXPECT_EQ(at(img, 10, 101 - 25), kLo);
}

// Where the bar area, the bars and the black surround lie across a row.
TEST(AudioChannelPaint, BarsStandFourPixelsInFromEachSide) {
  Strip st(100, 20);
  st.s.SetRisk(0);
  st.s.SetGain(20);
  st.s.SetLevelOrgValue(-60);
  st.s.SetLevelValue(-40);  // green only
  const QImage img = st.paint();
  const int y = 99;
  const std::vector<std::pair<int, QColor>> row = {
      {0, kBlack}, {1, kBlack}, {2, kBack}, {3, kBack}, {4, kLo},
      {15, kLo},   {16, kBack}, {17, kBack}, {18, kBlack}, {19, kBlack}};
  for (const auto& [x, c] : row) EXPECT_EQ(at(img, x, y), c) << "x=" << x;
  // Below the bar area: the two black rows before the toggle band.
  EXPECT_EQ(at(img, 10, 101), kBlack);
  EXPECT_EQ(at(img, 10, 102), kBlack);
}

TEST(AudioChannelPaint, SegmentLines) {
  // Risk 5 on a 60-pixel bar area: lines at rows 61 - 6i for i = 0..10.
  Strip st(60, 20);
  st.s.SetRisk(5);
  st.s.SetLevelOrgValue(-60);
  st.s.SetLevelValue(0);
  st.s.SetGain(-20.0 + 40.0 * 2.0 / 60.0);  // marker at rows 58-59, between two lines
  QImage img = st.paint();
  std::vector<int> lineRows;
  for (int y = 0; y < 63; ++y)
    if (at(img, 10, y) == kBack) lineRows.push_back(y);
  EXPECT_EQ(lineRows, (std::vector<int>{1, 7, 13, 19, 25, 31, 37, 43, 49, 55, 61}));
  // The lowest line lies in the black gap under the bar area and ends one pixel short of
  // the area's right edge.
  EXPECT_EQ(at(img, 1, 61), kBlack);
  EXPECT_EQ(at(img, 2, 61), kBack);
  EXPECT_EQ(at(img, 16, 61), kBack);
  EXPECT_EQ(at(img, 17, 61), kBlack);
  EXPECT_EQ(at(img, 10, 58), kMarker);
  EXPECT_EQ(at(img, 10, 59), kMarker);

  // Risk 0: solid bars.
  st.s.SetRisk(0);
  img = st.paint();
  const auto n = columnColours(img, 10, 1, 61);
  EXPECT_EQ(count(n, kBack), 0);
  EXPECT_EQ(count(n, kMarker), 2);
  EXPECT_EQ(at(img, 10, 61), kBlack);
}

TEST(AudioChannelPaint, GainMarkerRowsAndClamping) {
  struct Case { double gain; int row; };  // the marker covers `row` - 1 and `row`
  const std::vector<Case> cases = {
      {0.0, 51}, {10.0, 26}, {20.0, 1}, {35.0, 1}, {-20.0, 101}, {-45.0, 101}, {-5.0, 63},
  };
  for (const Case& c : cases) {
    Strip st(100);
    st.s.SetGain(c.gain);
    EXPECT_DOUBLE_EQ(st.s.Gain(), c.gain);  // kept unclamped
    const QImage img = st.paint();
    std::vector<int> rows;
    for (int y = 0; y < img.height(); ++y)
      if (at(img, 0, y) == kMarker) rows.push_back(y);
    EXPECT_EQ(rows, (std::vector<int>{c.row - 1, c.row})) << c.gain;
    // Across the full width.
    EXPECT_EQ(at(img, img.width() - 1, c.row), kMarker) << c.gain;
  }
}

TEST(AudioChannelPaint, ToggleSquareColours) {
  // Width 20: a 12 x 12 square at x 4..15, y (H - 14)..(H - 3).
  Strip st(100, 20);
  const int H = st.s.height();
  const int top = H - 14;
  QImage img = st.paint();
  EXPECT_EQ(at(img, 10, top + 6), QColor(0xF3, 0xF3, 0xF3));  // off, not hovered
  EXPECT_EQ(at(img, 4, top + 6), QColor(0x62, 0x62, 0x62));   // outline
  EXPECT_EQ(at(img, 15, top + 6), QColor(0x62, 0x62, 0x62));
  EXPECT_EQ(at(img, 10, top), QColor(0x62, 0x62, 0x62));
  EXPECT_EQ(at(img, 10, top + 11), QColor(0x62, 0x62, 0x62));
  EXPECT_EQ(at(img, 3, top + 6), kBlack);
  EXPECT_EQ(at(img, 16, top + 6), kBlack);
  EXPECT_EQ(at(img, 10, top + 12), kBlack);
  EXPECT_EQ(at(img, 10, top - 1), kBlack);

  st.s.SetChannelEnabled(true);
  img = st.paint();
  EXPECT_EQ(at(img, 10, top + 6), kHighlight);
}

// ---------------------------------------------------------------------------------------------
// Mouse

namespace {

struct ShownStrip : Strip {
  ShownStrip() : Strip(100) {
    s.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&s));
  }
  void move(int y, Qt::MouseButtons held) {
    const QPointF pos(10, y);
    QMouseEvent ev(QEvent::MouseMove, pos, s.mapToGlobal(pos), Qt::NoButton, held, Qt::NoModifier);
    QCoreApplication::sendEvent(&s, &ev);
  }
  void leave() {
    QEvent ev(QEvent::Leave);
    QCoreApplication::sendEvent(&s, &ev);
  }
};

// A small window of its own: once a repaint asked of it has happened, every repaint asked of
// other windows before it has happened too (repaints are delivered in the order asked for).
struct PaintMark : QWidget {
  int painted = 0;
  PaintMark() {
    resize(8, 8);
    show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(this));
  }
  void paintEvent(QPaintEvent*) override { ++painted; }
  // Waits until every repaint asked for so far has been delivered.
  bool flush() {
    const int before = painted;
    update();
    return kv::test::waitUntil([&] { return painted > before; }, 5000);
  }
};

}  // namespace

TEST(AudioChannelMouse, PressInBarAreaSetsUnclampedGainAndReportsButton) {
  // Bar rows 1..100 (rcBackBottom 101, height 100); the toggle band starts at row 103.
  struct Case { int y; Qt::MouseButton button; double gain; };
  const std::vector<Case> cases = {
      {0, Qt::LeftButton, 20.4},     // topmost row: above +20
      {102, Qt::LeftButton, -20.4},  // last row above the band: below -20
      {26, Qt::RightButton, 10.0},
      {76, Qt::MiddleButton, -10.0},
      {51, Qt::LeftButton, 0.0},     // unchanged gain still reports
  };
  for (const Case& c : cases) {
    ShownStrip st;
    QSignalSpy gain(&st.s, &TAudioChannel::OnGainChanged);
    QSignalSpy toggle(&st.s, &TAudioChannel::OnEnableChanged);
    QTest::mousePress(&st.s, c.button, Qt::NoModifier, QPoint(10, c.y));
    EXPECT_NEAR(st.s.Gain(), c.gain, 1e-9) << c.y;
    ASSERT_EQ(gain.count(), 1) << c.y;
    EXPECT_EQ(gain.at(0).at(0).value<TAudioChannel*>(), &st.s);
    EXPECT_EQ(gain.at(0).at(1).value<Qt::MouseButton>(), c.button);
    EXPECT_EQ(toggle.count(), 0);
    EXPECT_FALSE(st.s.ChannelEnabled());
    QTest::mouseRelease(&st.s, c.button, Qt::NoModifier, QPoint(10, c.y));
  }
}

// A strip only 23 pixels high has a bar area of no height: a press above the band must give
// a usable gain, not a division by zero passed on to the media layer.
TEST(AudioChannelMouse, PressOnAStripWithoutBarAreaGivesAFiniteGain) {
  TAudioChannel s;
  s.resize(20, 23);
  s.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
  QSignalSpy gain(&s, &TAudioChannel::OnGainChanged);
  QTest::mouseClick(&s, Qt::LeftButton, Qt::NoModifier, QPoint(10, 0));
  ASSERT_EQ(gain.count(), 1);
  EXPECT_TRUE(std::isfinite(s.Gain()));
}

TEST(AudioChannelMouse, PressInToggleBandFlipsStateBeforeReporting) {
  ShownStrip st;
  std::vector<bool> seen;
  QObject::connect(&st.s, &TAudioChannel::OnEnableChanged,
                   [&](TAudioChannel* sender) { seen.push_back(sender->ChannelEnabled()); });
  QSignalSpy gain(&st.s, &TAudioChannel::OnGainChanged);
  // Row 103 is inside the band but above the 12-pixel square; the band decides, not the square.
  for (int y : {103, st.s.height() - 1, 115}) {
    QTest::mouseClick(&st.s, Qt::LeftButton, Qt::NoModifier, QPoint(10, y));
  }
  QTest::mouseClick(&st.s, Qt::RightButton, Qt::NoModifier, QPoint(1, 110));
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(st.s.ChannelEnabled());
  EXPECT_EQ(gain.count(), 0);
  EXPECT_DOUBLE_EQ(st.s.Gain(), 0.0);
}

TEST(AudioChannelMouse, DragReportsEveryMoveAndHoverBlocksIt) {
  ShownStrip st;
  QSignalSpy gain(&st.s, &TAudioChannel::OnGainChanged);

  st.move(26, Qt::RightButton);
  st.move(26, Qt::RightButton);  // same place: reported again
  st.move(76, Qt::LeftButton | Qt::RightButton);
  ASSERT_EQ(gain.count(), 3);
  EXPECT_EQ(gain.at(0).at(1).value<Qt::MouseButton>(), Qt::RightButton);
  EXPECT_EQ(gain.at(1).at(1).value<Qt::MouseButton>(), Qt::RightButton);
  EXPECT_EQ(gain.at(2).at(1).value<Qt::MouseButton>(), Qt::LeftButton);
  EXPECT_NEAR(st.s.Gain(), -10.0, 1e-9);

  // Moves without a button, or with only the middle one, set nothing.
  st.move(10, Qt::NoButton);
  st.move(10, Qt::MiddleButton);
  EXPECT_EQ(gain.count(), 3);

  // Into the toggle band with the button held: only the hover colour changes.
  const int top = st.s.height() - 14;
  st.move(110, Qt::LeftButton);
  EXPECT_EQ(gain.count(), 3);
  EXPECT_NEAR(st.s.Gain(), -10.0, 1e-9);
  EXPECT_TRUE(st.s.ToggleHover());
  EXPECT_EQ(at(st.paint(), 10, top + 6), QColor(0xEA, 0xEA, 0xEA));

  st.leave();
  EXPECT_FALSE(st.s.ToggleHover());
  EXPECT_EQ(at(st.paint(), 10, top + 6), QColor(0xF3, 0xF3, 0xF3));

  // Back over the bars clears the hover too.
  st.move(110, Qt::NoButton);
  EXPECT_TRUE(st.s.ToggleHover());
  st.move(50, Qt::NoButton);
  EXPECT_FALSE(st.s.ToggleHover());
}

TEST(AudioChannelMouse, DisabledStripTakesNoInputButStillPaints) {
  ShownStrip st;
  st.s.setEnabled(false);
  st.s.SetLevelOrgValue(-60);
  st.s.SetLevelValue(-30);
  QSignalSpy gain(&st.s, &TAudioChannel::OnGainChanged);
  QSignalSpy toggle(&st.s, &TAudioChannel::OnEnableChanged);
  QTest::mouseClick(&st.s, Qt::LeftButton, Qt::NoModifier, QPoint(10, 20));
  QTest::mouseClick(&st.s, Qt::LeftButton, Qt::NoModifier, QPoint(10, 115));
  EXPECT_EQ(gain.count() + toggle.count(), 0);
  EXPECT_EQ(at(st.paint(), 10, 90), kLo);
}

TEST(AudioChannelRepaint, SmallGainChangesAndSameStateAskForNoRepaint) {
  ShownStrip st;
  int paints = 0;
  struct Counter : QObject {
    int* n;
    explicit Counter(int* c) : n(c) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++*n;
      return false;
    }
  } counter(&paints);
  PaintMark mark;
  ASSERT_TRUE(mark.flush()) << "showing the strip settles";
  st.s.installEventFilter(&counter);

  st.s.SetGain(0.0005);
  st.s.SetChannelEnabled(false);
  ASSERT_TRUE(mark.flush());
  EXPECT_EQ(paints, 0);
  EXPECT_DOUBLE_EQ(st.s.Gain(), 0.0);

  st.s.SetGain(0.002);
  EXPECT_TRUE(kv::test::waitUntil([&] { return paints > 0; }, 5000));
  EXPECT_DOUBLE_EQ(st.s.Gain(), 0.002);
}
