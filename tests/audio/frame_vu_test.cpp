// The VU frame against a test double of a media object with audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <QImage>
#include <QFontMetrics>
#include <QSlider>
#include <QTest>

#include "audio/MasterLevel.h"
#include "audio/UFrameVU.h"
#include "config/funcoes.h"
#include "tests/audio/FakeMedia.h"
#include "tests/support/TestSupport.h"

using kv::test::FakeObject;
using kv::test::FakeObjectBase;
using kv::test::FakeTrack;
using Call = FakeTrack::Call;

namespace {

struct FrameFixture : ::testing::Test {
  void SetUp() override {
    frame.resize(400, 150);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    obj->SetLoudness(2, {-20.f, -35.f}, {-12.f, -30.f});
  }
  void Bind() { frame.SetControlledObject(obj); }
  TAudioChannel* ch(int i) { return frame.GetChannel(i); }
  // A press at row 0 of strip i asks for slightly more than +20 dB.
  void PressTop(int i, Qt::MouseButton b) {
    QTest::mouseClick(ch(i), b, Qt::NoModifier, QPoint(ch(i)->width() / 2, 0));
  }
  void PressToggle(int i) {
    QTest::mouseClick(ch(i), Qt::LeftButton, Qt::NoModifier,
                      QPoint(ch(i)->width() / 2, ch(i)->height() - 5));
  }

  TFrameVU frame;
  std::shared_ptr<FakeObject> obj = std::make_shared<FakeObject>();
};

}  // namespace

TEST_F(FrameFixture, BindingBuildsSixteenStripsFromTheTrack) {
  obj->track().gain[0] = 6.0;
  obj->track().mute[1] = true;
  obj->tracks.front()->gain[0] = -13.0;  // not the last track: must not be read
  Bind();

  EXPECT_TRUE(frame.TimerActive());
  EXPECT_EQ(frame.ChannelCount(), 16);
  EXPECT_EQ(frame.RealChannelCount(), 2);
  ASSERT_NE(ch(15), nullptr);
  EXPECT_EQ(ch(16), nullptr);
  EXPECT_EQ(ch(-1), nullptr);

  EXPECT_DOUBLE_EQ(ch(0)->Gain(), 6.0);
  EXPECT_TRUE(ch(0)->ChannelEnabled());
  EXPECT_FALSE(ch(1)->ChannelEnabled());
  EXPECT_TRUE(ch(0)->isEnabled());
  for (int i = 2; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(ch(i)->isEnabled());
    EXPECT_FALSE(ch(i)->ChannelEnabled());
    EXPECT_DOUBLE_EQ(ch(i)->Gain(), 0.0);
    EXPECT_DOUBLE_EQ(ch(i)->Level(), -60.0);
    EXPECT_DOUBLE_EQ(ch(i)->LevelOrg(), -60.0);
  }
  // The frame's own colours reach the strips.
  EXPECT_EQ(ch(3)->ColorLevelBack(), QColor(0x24, 0x29, 0x30));
  EXPECT_EQ(ch(3)->ColorLevelLo(), QColor(0x00, 0xFF, 0x00));

  // Layout: equal strips between the two scale columns, full height.
  const int cw = (400 - frame.LeftIndent() - frame.RightIndent()) / 16;
  EXPECT_GT(frame.LeftIndent(), 4);
  EXPECT_GT(frame.RightIndent(), 4);
  for (int i : {0, 7, 15}) {
    EXPECT_EQ(ch(i)->geometry(), QRect(frame.LeftIndent() + i * cw, 0, cw, 150)) << i;
  }
}

TEST_F(FrameFixture, TimerWritesOutputAndOriginalLevels) {
  Bind();
  // The real timer drives the refresh.
  ASSERT_TRUE(kv::test::waitUntil([&] { return ch(0)->Level() == -20.0; }, 5000));
  EXPECT_DOUBLE_EQ(ch(0)->LevelOrg(), -12.0);
  EXPECT_DOUBLE_EQ(ch(1)->Level(), -35.0);
  EXPECT_DOUBLE_EQ(ch(1)->LevelOrg(), -30.0);
  EXPECT_DOUBLE_EQ(ch(2)->Level(), -60.0);

  // A failed frame or property read skips the tick: the strips keep their values.
  for (int mode = 0; mode < 2; ++mode) {
    obj->noFrame = mode == 0;
    obj->propsFail = mode == 1;
    obj->SetLoudness(2, {-3.f, -3.f}, {-3.f, -3.f});
    const int before = obj->frameGets;
    ASSERT_TRUE(kv::test::waitUntil([&] { return obj->frameGets > before + 1; }, 5000));
    EXPECT_DOUBLE_EQ(ch(0)->Level(), -20.0) << mode;
    EXPECT_EQ(frame.RealChannelCount(), 2) << mode;
  }
  obj->noFrame = obj->propsFail = false;
  frame.TimerUpdate();
  EXPECT_DOUBLE_EQ(ch(0)->Level(), -3.0);
}

TEST_F(FrameFixture, ChangeInValidChannelsRebuildsBeforeWritingLevels) {
  Bind();
  frame.TimerUpdate();
  TAudioChannel* old5 = ch(5);
  // The operator's earlier settings on the track, read at the rebuild.
  obj->track().gain[5] = 3.0;
  obj->track().mute[6] = true;
  obj->SetLoudness(8, {-1, -2, -3, -4, -5, -6, -7, -8}, {-11, -12, -13, -14, -15, -16, -17, -18});
  frame.TimerUpdate();

  EXPECT_EQ(frame.RealChannelCount(), 8);
  EXPECT_NE(ch(5), old5);
  EXPECT_DOUBLE_EQ(ch(5)->Gain(), 3.0);
  EXPECT_FALSE(ch(6)->ChannelEnabled());
  EXPECT_TRUE(ch(7)->ChannelEnabled());
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(ch(i)->isEnabled()) << i;
    EXPECT_DOUBLE_EQ(ch(i)->Level(), -(i + 1)) << i;
    EXPECT_DOUBLE_EQ(ch(i)->LevelOrg(), -(i + 11)) << i;
  }
  EXPECT_FALSE(ch(8)->isEnabled());

  // Back down to one channel.
  obj->SetLoudness(1, {-9}, {-9});
  frame.TimerUpdate();
  EXPECT_EQ(frame.RealChannelCount(), 1);
  EXPECT_FALSE(ch(1)->isEnabled());
  EXPECT_DOUBLE_EQ(ch(1)->Level(), -60.0);
}

// Both frames refresh sixteen strips ten times a second; a strip repaints only when what it
// shows changes, so silent channels and steady levels cost no painting.
TEST_F(FrameFixture, OnlyStripsWhoseBarsMoveRepaint) {
  struct PaintCounter : QObject {
    std::vector<int> paints = std::vector<int>(16, 0);
    std::vector<QObject*> strips;
    bool eventFilter(QObject* watched, QEvent* e) override {
      if (e->type() == QEvent::Paint)
        for (size_t i = 0; i < strips.size(); ++i)
          if (strips[i] == watched) ++paints[i];
      return false;
    }
    void reset() { std::fill(paints.begin(), paints.end(), 0); }
  } counter;
  Bind();
  frame.TimerUpdate();
  QTest::qWait(150);
  for (int i = 0; i < 16; ++i) {
    counter.strips.push_back(ch(i));
    ch(i)->installEventFilter(&counter);
  }
  const auto tick = [&] {
    frame.TimerUpdate();
    QTest::qWait(30);  // the repaints asked for are delivered
  };

  struct Case {
    const char* what;
    std::vector<float> out, org;
    std::vector<int> repainted;  // strips that must repaint; every other must not
  };
  const Case cases[] = {
      {"the same levels again", {-20.f, -35.f}, {-12.f, -30.f}, {}},
      {"a change well within a pixel", {-20.f, -35.001f}, {-12.001f, -30.f}, {}},
      {"the first channel's bar rises into red", {-6.f, -35.001f}, {-12.001f, -30.f}, {0}},
      {"the second channel's pre-gain bar falls", {-6.f, -35.001f}, {-12.001f, -50.f}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    obj->SetLoudness(2, c.out, c.org);
    counter.reset();
    tick();
    tick();
    EXPECT_DOUBLE_EQ(ch(0)->Level(), c.out[0]);
    EXPECT_DOUBLE_EQ(ch(1)->LevelOrg(), c.org[1]);
    for (int i = 0; i < 16; ++i) {
      const bool wanted = std::find(c.repainted.begin(), c.repainted.end(), i) != c.repainted.end();
      if (wanted) EXPECT_GT(counter.paints[i], 0) << "strip " << i;
      else EXPECT_EQ(counter.paints[i], 0) << "strip " << i;
    }
  }
  // What a repainted strip shows is the new level: the top of its bar is red.
  QImage shown = ch(0)->grab().toImage();
  const int topOfBar = [&] {
    for (int y = 0; y < shown.height(); ++y)
      if (shown.pixelColor(shown.width() / 2, y) == ch(0)->ColorLevelHi()) return y;
    return -1;
  }();
  EXPECT_GE(topOfBar, 0);
}

TEST_F(FrameFixture, LeftDragSetsOneChannelRightDragSetsAll) {
  Bind();
  FakeTrack& t = obj->track();
  PressTop(1, Qt::LeftButton);
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].op, "gain");
  EXPECT_EQ(t.calls[0].channel, 1);
  EXPECT_GT(t.calls[0].value, 20.0);  // passed on unclamped
  EXPECT_DOUBLE_EQ(t.calls[0].changeTime, 0.1);
  EXPECT_DOUBLE_EQ(ch(0)->Gain(), 0.0);

  t.calls.clear();
  PressTop(0, Qt::RightButton);
  ASSERT_EQ(t.calls.size(), 1u);
  EXPECT_EQ(t.calls[0].channel, -1);
  // Every marker follows what the track reports (clamped to +20), the dragged one included.
  for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(ch(i)->Gain(), 20.0) << i;
  EXPECT_TRUE(obj->tracks.front()->calls.empty());
}

// A real drag through the window system: the pressed strip keeps the mouse, also when the
// pointer crosses a neighbour or leaves the frame.
TEST_F(FrameFixture, DragStaysWithThePressedStrip) {
  Bind();
  FakeTrack& t = obj->track();
  const int x = ch(0)->width() / 2;
  QTest::mousePress(ch(0), Qt::LeftButton, Qt::NoModifier, QPoint(x, 64));
  QTest::mouseMove(ch(0), QPoint(x, 33));
  QTest::mouseMove(ch(0), QPoint(x + ch(0)->width(), 1));  // over strip 1
  QTest::mouseMove(ch(0), QPoint(x, -10));                 // above the frame
  QTest::mouseRelease(ch(0), Qt::LeftButton, Qt::NoModifier, QPoint(x, -10));
  QTest::mouseMove(ch(0), QPoint(x, 100));                 // released: nothing more
  ASSERT_EQ(t.calls.size(), 4u);
  for (const Call& c : t.calls) EXPECT_EQ(c.channel, 0);
  EXPECT_GT(t.calls.back().value, 20.0);
  EXPECT_DOUBLE_EQ(ch(1)->Gain(), 0.0);
}

TEST_F(FrameFixture, ToggleMutesAndUnmutesItsChannel) {
  Bind();
  FakeTrack& t = obj->track();
  PressToggle(1);
  PressToggle(1);
  EXPECT_EQ(t.calls, (std::vector<Call>{{"mute", 1, 1.0, 0.1}, {"mute", 1, 0.0, 0.1}}));
  EXPECT_TRUE(ch(1)->ChannelEnabled());
  // Strips beyond the valid channels take no input.
  PressToggle(5);
  PressTop(5, Qt::LeftButton);
  EXPECT_EQ(t.calls.size(), 2u);
}

TEST_F(FrameFixture, MasterGainMovesOnlyValidMarkers) {
  Bind();
  frame.ApplyMasterGain(-20);
  EXPECT_EQ(obj->track().calls, (std::vector<Call>{{"gain", -1, -20.0, 0.1}}));
  EXPECT_DOUBLE_EQ(ch(0)->Gain(), -20.0);
  EXPECT_DOUBLE_EQ(ch(1)->Gain(), -20.0);
  for (int i = 2; i < 16; ++i) EXPECT_DOUBLE_EQ(ch(i)->Gain(), 0.0) << i;
}

TEST_F(FrameFixture, WithoutTrackOnlyThePictureChanges) {
  obj->tracks.clear();
  Bind();
  EXPECT_FALSE(frame.HasTrack());
  EXPECT_TRUE(frame.TimerActive());
  EXPECT_TRUE(ch(0)->ChannelEnabled());
  PressTop(0, Qt::LeftButton);
  PressToggle(0);
  EXPECT_GT(ch(0)->Gain(), 20.0);
  EXPECT_FALSE(ch(0)->ChannelEnabled());
  frame.ApplyMasterGain(5);
  EXPECT_GT(ch(0)->Gain(), 20.0);
  EXPECT_DOUBLE_EQ(ch(1)->Gain(), 0.0);
}

TEST_F(FrameFixture, FailedReadsAtRebuild) {
  // Failed gain and mute reads mean 0 dB and not muted.
  obj->track().gain[0] = 7.0;
  obj->track().mute[0] = true;
  obj->track().failGets = true;
  Bind();
  EXPECT_DOUBLE_EQ(ch(0)->Gain(), 0.0);
  EXPECT_TRUE(ch(0)->ChannelEnabled());

  // No frame at the rebuild: no valid channel; the first frame then rebuilds.
  auto other = std::make_shared<FakeObject>();
  other->noFrame = true;
  frame.SetControlledObject(other);
  EXPECT_EQ(frame.RealChannelCount(), 0);
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(ch(i)->isEnabled()) << i;
  other->noFrame = false;
  other->SetLoudness(2, {-6, -6}, {-6, -6});
  frame.TimerUpdate();
  EXPECT_EQ(frame.RealChannelCount(), 2);
  EXPECT_TRUE(ch(1)->isEnabled());
  EXPECT_DOUBLE_EQ(ch(1)->Level(), -6.0);
}

TEST_F(FrameFixture, UnbindAndRebindKeepNothingOfTheOldObject) {
  Bind();
  frame.TimerUpdate();
  frame.SetControlledObject(nullptr);
  EXPECT_FALSE(frame.TimerActive());
  EXPECT_FALSE(frame.Bound());
  // The strips keep their last picture, but no input reaches the old track.
  EXPECT_DOUBLE_EQ(ch(0)->Level(), -20.0);
  PressTop(0, Qt::LeftButton);
  frame.ApplyMasterGain(3);
  EXPECT_TRUE(obj->track().calls.empty());

  // A new object without audio: nothing of the old binding remains either.
  Bind();
  auto silent = std::make_shared<FakeObjectBase>();
  frame.SetControlledObject(silent);
  EXPECT_TRUE(frame.Bound());
  EXPECT_FALSE(frame.TimerActive());
  EXPECT_FALSE(frame.HasTrack());
  PressTop(0, Qt::RightButton);
  frame.ApplyMasterGain(3);
  EXPECT_TRUE(obj->track().calls.empty());

  // Rebinding an object with the same channel count still rebuilds from its own track.
  auto second = std::make_shared<FakeObject>();
  second->SetLoudness(2, {-1, -1}, {-1, -1});
  second->track().gain[1] = -4.0;
  frame.SetControlledObject(second);
  EXPECT_DOUBLE_EQ(ch(1)->Gain(), -4.0);
  PressTop(1, Qt::LeftButton);
  EXPECT_EQ(second->track().calls.size(), 1u);
  EXPECT_TRUE(obj->track().calls.empty());
}

TEST(FrameVU, NarrowFrameGetsFourPixelStrips) {
  TFrameVU frame;
  auto obj = std::make_shared<FakeObject>();
  obj->SetLoudness(2, {}, {});
  frame.resize(100, 80);
  frame.SetControlledObject(obj);
  ASSERT_GT(frame.LeftIndent() + frame.RightIndent() + 80, 100);
  for (int i : {0, 15}) {
    EXPECT_EQ(frame.GetChannel(i)->geometry(), QRect(frame.LeftIndent() + 4 * i, 0, 4, 80)) << i;
  }
}

TEST(FrameVU, NothingIsBuiltWhileUnboundOrEmpty) {
  TFrameVU frame;
  frame.resize(400, 150);
  frame.Relayout();
  frame.SetChannelCount(8);
  EXPECT_EQ(frame.GetChannel(0), nullptr);
  EXPECT_EQ(frame.ChannelCount(), 8);
  // Out-of-range writes are ignored.
  frame.SetLevel(0, -5);
  frame.SetLevelOrg(99, -5);

  // A zero-sized frame builds on the first tick once it has a size.
  TFrameVU hidden;
  hidden.resize(0, 0);
  auto obj = std::make_shared<FakeObject>();
  obj->SetLoudness(2, {-7, -7}, {-7, -7});
  hidden.SetControlledObject(obj);
  EXPECT_EQ(hidden.GetChannel(0), nullptr);
  hidden.resize(300, 100);
  hidden.TimerUpdate();
  ASSERT_NE(hidden.GetChannel(0), nullptr);
  EXPECT_DOUBLE_EQ(hidden.GetChannel(0)->Level(), -7.0);
  hidden.SetLevel(0, -2);
  hidden.SetLevelOrg(0, -4);
  EXPECT_DOUBLE_EQ(hidden.GetChannel(0)->Level(), -2.0);
  EXPECT_DOUBLE_EQ(hidden.GetChannel(0)->LevelOrg(), -4.0);
}

TEST(FrameVU, ScaleLabelsSitInTheirColumns) {
  TFrameVU frame;
  auto obj = std::make_shared<FakeObject>();
  obj->SetLoudness(0, {}, {});
  frame.resize(400, 150);
  frame.SetControlledObject(obj);
  frame.SetControlledObject(nullptr);
  QImage img(frame.size(), QImage::Format_RGB32);
  img.fill(Qt::blue);
  frame.render(&img);
  // The labels use the frame's font one point smaller (8 at least).
  QFont f = frame.font();
  f.setPointSize(std::max(f.pointSize() - 1, 8));
  const double step = ((150 - 20) - QFontMetrics(f).height() / 2.0) / 4.0;
  // Every label row has white text in the left and in the right column.
  for (int i = 0; i < 5; ++i) {
    const int y = qRound(i * step);
    int leftWhite = 0, rightWhite = 0;
    for (int yy = y; yy < y + 8 && yy < img.height(); ++yy) {
      for (int x = 0; x < frame.LeftIndent(); ++x) leftWhite += img.pixelColor(x, yy).lightness() > 128;
      for (int x = img.width() - frame.RightIndent(); x < img.width(); ++x)
        rightWhite += img.pixelColor(x, yy).lightness() > 128;
    }
    EXPECT_GT(leftWhite, 0) << i;
    EXPECT_GT(rightWhite, 0) << i;
  }
  EXPECT_EQ(img.pixelColor(1, 1), QColor(Qt::black));
}

// ---------------------------------------------------------------------------------------------
// Master level track bars and the preview overlay

namespace {

struct MasterFixture : FrameFixture {
  void SetUp() override {
    FrameFixture::SetUp();
    RAIZINI_INSTANCIA = RaizInstancia(1);
    bar.setObjectName("TrackBarMasterLive");
  }
  QString Stored() { return registrar("ler", kChaveMasterLevelLive, "<none>"); }
  QSlider bar{Qt::Horizontal};
};

}  // namespace

TEST_F(MasterFixture, NothingHappensBeforeTheFrameIsBound) {
  TMasterLevel link(&bar, &frame, kChaveMasterLevelLive);
  EXPECT_EQ(bar.minimum(), -20);
  EXPECT_EQ(bar.maximum(), 20);
  Bind();
  bar.setValue(-5);
  EXPECT_TRUE(obj->track().calls.empty());
  EXPECT_EQ(Stored(), "<none>");
}

TEST_F(MasterFixture, MovingTheBarAppliesAndStores) {
  TMasterLevel link(&bar, &frame, kChaveMasterLevelLive);
  Bind();
  link.FrameBound();
  EXPECT_TRUE(obj->track().calls.empty());  // nothing stored: the bar stays at 0
  bar.setValue(-20);
  EXPECT_EQ(obj->track().calls, (std::vector<Call>{{"gain", -1, -20.0, 0.1}}));
  EXPECT_EQ(Stored(), "-20");
  EXPECT_DOUBLE_EQ(ch(1)->Gain(), -20.0);
  EXPECT_DOUBLE_EQ(ch(2)->Gain(), 0.0);
}

TEST_F(MasterFixture, StoredValueIsAppliedAtSetUp) {
  struct Case { const char* stored; int position; const char* after; };
  const std::vector<Case> cases = {
      {"-7", -7, "-7"},
      {" 12 ", 12, "12"},
      {"abc", 0, "abc"},  // not a number: 0, which is where the bar is, so nothing changes
      {"50", 20, "20"},   // beyond the bar: its end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    registrar("escrever", kChaveMasterLevelLive, c.stored);
    QSlider b(Qt::Horizontal);
    auto o = std::make_shared<FakeObject>();
    o->SetLoudness(2, {}, {});
    TFrameVU f;
    f.resize(300, 100);
    TMasterLevel link(&b, &f, kChaveMasterLevelLive);
    f.SetControlledObject(o);
    link.FrameBound();
    EXPECT_EQ(b.value(), c.position);
    EXPECT_EQ(Stored(), c.after);
    if (c.position != 0) {
      EXPECT_EQ(o->track().calls, (std::vector<Call>{{"gain", -1, double(c.position), 0.1}}));
      EXPECT_DOUBLE_EQ(f.GetChannel(0)->Gain(), c.position);
    } else {
      EXPECT_TRUE(o->track().calls.empty());
    }
  }
}

namespace {
struct RecordingProps : IMProps {
  std::vector<std::pair<std::string, std::string>> set;
  MResult PropsSet(const std::string& n, const std::string& v) override {
    set.emplace_back(n, v);
    return MResult::Fail("refused");  // a refusal must not stop the remaining properties
  }
  MResult PropsGet(const std::string&, std::string&) override { return MResult::Fail("unused"); }
};
}  // namespace

TEST(OverlayVU, SetsTheFourOverlayProperties) {
  using P = std::vector<std::pair<std::string, std::string>>;
  RecordingProps in, out;
  AplicarOverlayVU(&in, true, kCorOverlayEntrada);
  AplicarOverlayVU(&out, false, kCorOverlaySaida);
  AplicarOverlayVU(nullptr, true, kCorOverlaySaida);
  EXPECT_EQ(in.set, (P{{"overlay_rms", "1"}, {"overlay_rms.ch", "1"}, {"overlay_rms.pos", "0.01"},
                      {"overlay_rms.color", "red"}}));
  EXPECT_EQ(out.set, (P{{"overlay_rms", "0"}, {"overlay_rms.ch", "0"}, {"overlay_rms.pos", "0.01"},
                       {"overlay_rms.color", "blue"}}));
}
