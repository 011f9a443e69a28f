// Previews draw their source's pictures into offscreen widgets: colours sampled from
// QWidget::grab, aspect ratio, resizing, full screen on a chosen screen, dropped pictures.

#include "sdk/MPreview.h"
#include "tests/sdk/live_support.h"
#include "tests/sdk/writer_test_source.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QProcess>
#include <QTest>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

using kv::test::makeSource;
using kv::test::SourceOptions;

const QColor kBlue(0x30, 0x50, 0xE0);

// Compares channel by channel. With the default tolerance kBlue (48, 80, 224) accepts red 34 to
// 62, green 66 to 94 and blue 210 to 238. The panel's grey, 128 in each channel, is far outside
// that, so an unpainted panel cannot pass for the picture.
bool near(QColor a, QColor b, int tol = 14) {
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol;
}

std::string describe(QColor c) { return c.name().toStdString(); }

// The grab renders the widget with its children into a new image at each call, so the pixel is
// what the widget would draw now, not a copy from an earlier paint.
QColor pixelOf(QWidget* w, QPoint p) { return w->grab().toImage().pixelColor(p); }

// Members are destroyed in reverse order: the preview goes first, then the source, and the panel
// the preview is bound to goes last. Keep the panel declared above the other two.
struct Fixture {
  QWidget panel;
  std::shared_ptr<kv::test::GeneratedSource> source;
  std::shared_ptr<MPreview> preview = MPreviewCreate();

  // The constructor uses EXPECT because ASSERT returns from the function, which a constructor does
  // not allow. A failed step is therefore recorded and the remaining steps still run.
  explicit Fixture(QSize panelSize = {320, 180}, SourceOptions o = {}) {
    // Only the default video is replaced by plain blue; a test that sets its own video keeps it.
    if (o.video == SourceOptions{}.video) o.video = "color=c=0x3050E0:s=320x180:r=25";
    panel.resize(panelSize);
    // Grey differs from both colours the tests look for, the blue picture and the black of bars or
    // a disabled picture.
    panel.setStyleSheet("background: #808080");
    panel.show();
    source = makeSource(o);
    EXPECT_TRUE(source->ObjectStart(nullptr).ok());
    EXPECT_TRUE(preview->PreviewWindowSet("", &panel).ok());
    // The first flag is sound and the second is picture: the tests start silent with the picture
    // on.
    EXPECT_TRUE(preview->PreviewEnable("", false, true).ok());
    EXPECT_TRUE(preview->ObjectStart(source).ok());
  }
  // Full screen ends first, then the preview closes before the source it draws from. This also
  // runs when a failed ASSERT leaves the test early.
  ~Fixture() {
    preview->PreviewFullScreen("", false, 1);
    preview->ObjectClose();
    source->ObjectClose();
  }
  // Returns at the first matching grab, so it shows that a colour has arrived, not that it stays.
  // After a change, sample a point whose colour has to differ from before.
  bool waitColour(QPoint p, QColor want, int timeoutMs = 8000) {
    return kv::test::waitUntil([&] { return near(pixelOf(&panel, p), want); }, timeoutMs);
  }
  uint64_t stat(const char* name) {
    std::string v;
    EXPECT_TRUE(preview->PropsGet(name, v).ok()) << name;
    return std::stoull(v);
  }
};

TEST(Preview, ShowsTheSourcePictureAndFollowsResizes) {
  Fixture f;
  ASSERT_TRUE(f.waitColour({160, 90}, kBlue)) << describe(pixelOf(&f.panel, {160, 90}));
  // Stretched ("none") it fills the whole widget, corners included, at any size.
  f.panel.resize(500, 120);
  // This point lies outside the former 320x180 panel, so blue here needs a drawing at the new
  // size. Kept at 16:9, the picture would be only about 213 wide in 500x120, and both this point
  // and the one at x = 3 would miss it.
  EXPECT_TRUE(f.waitColour({495, 115}, kBlue)) << describe(pixelOf(&f.panel, {495, 115}));
  EXPECT_TRUE(near(pixelOf(&f.panel, {3, 3}), kBlue));
  // Binding again to the same widget, as the main window does on resize, keeps it working.
  EXPECT_TRUE(f.preview->PreviewWindowSet("", &f.panel).ok());
  EXPECT_TRUE(f.waitColour({250, 60}, kBlue));
  EXPECT_GT(f.stat("stat::painted"), 0u);
}

TEST(Preview, LetterBoxKeepsTheAspectRatio) {
  struct Case {
    const char* source;
    double aspectX, aspectY;
    QSize panel;
    QPoint black, picture;
  };
  // Each point follows from the fitted size. 16:9 in 300x300 is about 169 high, leaving bars of
  // about 65, so y = 20 is black. 4:3 in 480x180 is 240 wide with bars of 120, so x = 20 is black.
  // In the last case 720x576 taken by its pixels alone would be 225 wide with bars of about 47,
  // and x = 4 would be black; reported as 16:9 it must be blue.
  for (const Case& c : std::vector<Case>{
           // 16:9 in a square: bars above and below.
           {"color=c=0x3050E0:s=320x180:r=25", 0, 0, {300, 300}, {150, 20}, {150, 150}},
           // 4:3 in a wide widget: bars left and right.
           {"color=c=0x3050E0:s=320x240:r=25", 0, 0, {480, 180}, {20, 90}, {240, 90}},
           // Anamorphic 720x576 reported as 16:9 fills a 16:9 widget without bars.
           {"color=c=0x3050E0:s=720x576:r=25", 16, 9, {320, 180}, {-1, -1}, {4, 90}},
       }) {
    SourceOptions o;
    o.video = c.source;
    o.aspectX = c.aspectX;
    o.aspectY = c.aspectY;
    Fixture f(c.panel, o);
    ASSERT_TRUE(f.preview->PropsSet("maintain_ar", "letter-box").ok());
    ASSERT_TRUE(f.waitColour(c.picture, kBlue)) << c.source << " " << describe(pixelOf(&f.panel, c.picture));
    // A negative x marks the case that has no bars, so there is no black point to sample.
    if (c.black.x() >= 0) {
      // The picture point is blue when stretched as well, so the wait above can succeed before the
      // new setting is drawn. The bar needs a wait of its own.
      EXPECT_TRUE(kv::test::waitUntil([&] { return near(pixelOf(&f.panel, c.black), Qt::black, 4); }, 4000))
          << c.source << " " << describe(pixelOf(&f.panel, c.black));
    }
    // Back to "none": the bars go.
    ASSERT_TRUE(f.preview->PropsSet("maintain_ar", "none").ok());
    if (c.black.x() >= 0) {
      EXPECT_TRUE(f.waitColour(c.black, kBlue)) << c.source;
    }
  }
  // The value is checked when it is set: this preview has neither window nor source.
  auto p = MPreviewCreate();
  EXPECT_FALSE(p->PropsSet("maintain_ar", "zoom").ok());
}

// The conversion to the panel's pixels works in groups of eight: a picture whose width is not
// a multiple of eight keeps its last columns, and the bar beside a pillar-boxed picture stays
// black right up to the picture's edge.
TEST(Preview, ThePicturesEdgesHoldAtAnyWidth) {
  struct Case {
    const char* maintain;
    const char* source;
    QSize panel;
    int lastPictureColumn;  // -1: the panel's last
  };
  for (const Case& c : std::vector<Case>{
           {"none", "color=c=0x3050E0:s=320x240:r=25", {501, 181}, -1},
           {"none", "color=c=0x3050E0:s=320x240:r=25", {323, 97}, -1},
           // 4:3 in 483x181: a picture 241 wide from column 121, the bar from 362.
           {"letter-box", "color=c=0x3050E0:s=320x240:r=25", {483, 181}, 361},
           // 4:3 in 246x181: 241 wide from column 2, a bar of three columns on the right.
           {"letter-box", "color=c=0x3050E0:s=320x240:r=25", {246, 181}, 242},
           // The source's own size, converted where it lies: 242 wide from column 2, whatever
           // lies past its rows' ends kept out of the two columns of bar.
           {"letter-box", "color=c=0x3050E0:s=242x182:r=25", {246, 182}, 243},
       }) {
    SCOPED_TRACE(std::string(c.maintain) + " " + std::to_string(c.panel.width()));
    SourceOptions o;
    o.video = c.source;
    Fixture f(c.panel, o);
    ASSERT_TRUE(f.preview->PropsSet("maintain_ar", c.maintain).ok());
    const int last = c.lastPictureColumn < 0 ? c.panel.width() - 1 : c.lastPictureColumn;
    const int y = c.panel.height() / 2;
    ASSERT_TRUE(f.waitColour({last, y}, kBlue)) << describe(pixelOf(&f.panel, {last, y}));
    const QImage shot = f.panel.grab().toImage();
    for (int row : {0, y, c.panel.height() - 1}) {
      EXPECT_TRUE(near(shot.pixelColor(last, row), kBlue)) << "row " << row << " " << describe(shot.pixelColor(last, row));
      for (int x = last + 1; x < c.panel.width(); ++x)
        EXPECT_TRUE(near(shot.pixelColor(x, row), Qt::black, 4)) << x << "," << row << " " << describe(shot.pixelColor(x, row));
    }
  }
}

TEST(Preview, PictureOffShowsBlackAndOnAgainShowsTheSource) {
  Fixture f;
  ASSERT_TRUE(f.waitColour({100, 100}, kBlue));
  ASSERT_TRUE(f.preview->PreviewEnable("", false, false).ok());
  // Tolerance 4 tells black from the panel's grey, so the preview has to paint black and not
  // merely stop painting.
  EXPECT_TRUE(kv::test::waitUntil([&] { return near(pixelOf(&f.panel, {100, 100}), Qt::black, 4); }, 4000));
  ASSERT_TRUE(f.preview->PreviewEnable("", false, true).ok());
  EXPECT_TRUE(f.waitColour({100, 100}, kBlue));
}

TEST(Preview, SoundWithoutAnAudioDeviceIsSilentAndHarmless) {
  Fixture f;
  ASSERT_TRUE(f.preview->PreviewEnable("", true, true).ok());
  ASSERT_TRUE(f.preview->PreviewAudioVolumeSet("", -1, -15.0).ok());
  EXPECT_TRUE(f.waitColour({100, 100}, kBlue));
  // The condition is never true, so this is a pause of a full second, with the sound switched on,
  // before the picture and state are checked again.
  kv::test::waitUntil([] { return false; }, 1000);
  EXPECT_TRUE(f.waitColour({100, 100}, kBlue));
  eMState s;
  f.preview->ObjectStateGet(s);
  EXPECT_EQ(s, eMS_Running);
}

TEST(Preview, DeinterlaceKeepsThePicture) {
  SourceOptions o;
  // setfield only marks the frames as top field first and leaves their pixels alone, so
  // deinterlacing has to give back the same flat blue.
  o.video = "color=c=0x3050E0:s=320x180:r=25,setfield=tff";
  Fixture f({320, 180}, o);
  ASSERT_TRUE(f.preview->PropsSet("deinterlace", "1").ok());
  uint64_t before = f.stat("stat::converted");
  // More than 10 further conversions, over 0.4 s at 25 pictures a second, put the colour check
  // below well after the switch.
  EXPECT_TRUE(kv::test::waitUntil([&] { return f.stat("stat::converted") > before + 10; }, 8000));
  EXPECT_TRUE(f.waitColour({160, 90}, kBlue));
  std::string v;
  f.preview->PropsGet("deinterlace", v);
  EXPECT_EQ(v, "1");
}

TEST(Preview, LevelOverlayDrawsBarsInItsColour) {
  Fixture f({400, 200});
  ASSERT_TRUE(f.waitColour({200, 100}, kBlue));
  ASSERT_TRUE(f.preview->PropsSet("overlay_rms", "1").ok());
  ASSERT_TRUE(f.preview->PropsSet("overlay_rms.pos", "0.01").ok());
  ASSERT_TRUE(f.preview->PropsSet("overlay_rms.color", "#ff0000").ok());
  // The refused value must leave the red set before it in force, which the next check relies on.
  EXPECT_FALSE(f.preview->PropsSet("overlay_rms.color", "not-a-colour").ok());
  // The tone is about -9 dBFS: the bar covers most of its track, near the left edge.
  QPoint bar(4 + 2, 130);
  // Position 0.01 of the 400-pixel panel is x = 4, and the sample is taken 2 pixels further in.
  EXPECT_TRUE(f.waitColour(bar, QColor(255, 0, 0), 6000)) << describe(pixelOf(&f.panel, bar));
  // Two channels, two bars; with one channel asked for, only the first.
  ASSERT_TRUE(f.preview->PropsSet("overlay_rms.ch", "1").ok());
  // The sum steps over the first bar, 3 pixels from x = 4, and a gap of 1, then 2 pixels into the
  // second bar: x = 10. Blue there means the second bar is gone.
  QPoint second(4 + 3 + 1 + 2, 130);
  EXPECT_TRUE(f.waitColour(second, kBlue, 6000)) << describe(pixelOf(&f.panel, second));
  ASSERT_TRUE(f.preview->PropsSet("overlay_rms", "0").ok());
  EXPECT_TRUE(f.waitColour(bar, kBlue));
}

TEST(Preview, SlowPaintingDropsPicturesInsteadOfHoldingTheSource) {
  Fixture f;
  ASSERT_TRUE(f.waitColour({100, 100}, kBlue));
  uint64_t delivered = f.source->framesDelivered();
  uint64_t dropped = f.stat("stat::dropped");
  // The user-interface thread is busy for a second: nothing paints.
  QThread::msleep(1200);
  // At 25 pictures a second the 1.2 s sleep spans about 30, so asking for 20 leaves room for
  // timing. The sleep must stay a plain thread sleep: a wait that handled events would let the
  // preview paint.
  EXPECT_GE(f.source->framesDelivered(), delivered + 20) << "the source was held back";
  EXPECT_GT(f.stat("stat::dropped"), dropped + 10);
  // Painting has to pick up again once the thread is free.
  EXPECT_TRUE(f.waitColour({100, 100}, kBlue));
}

TEST(Preview, FullScreenOnTheChosenScreenAndBack) {
  const auto screens = QGuiApplication::screens();
  // Index 1 is used below, so a second screen must exist.
  ASSERT_EQ(screens.size(), 2) << "the test runs with two offscreen screens";
  Fixture f;
  ASSERT_TRUE(f.waitColour({100, 100}, kBlue));
  ASSERT_TRUE(f.preview->PreviewFullScreen("", true, 1).ok());
  QWidget* full = nullptr;
  // The full-screen window is not handed out by the preview, so it is looked for among the
  // application's top-level widgets, leaving out the panel, which is top-level too.
  ASSERT_TRUE(kv::test::waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w != &f.panel && w->isVisible() && w->isFullScreen()) full = w;
    return full != nullptr;
  }, 5000));
  EXPECT_EQ(full->windowHandle()->screen(), screens[1]);
  EXPECT_EQ(full->geometry(), screens[1]->geometry());
  EXPECT_TRUE(kv::test::waitUntil([&] { return near(pixelOf(full, {600, 300}), kBlue); }, 6000))
      << describe(pixelOf(full, {600, 300}));
  // With two screens the valid indexes are 0 and 1, so 5 is refused.
  EXPECT_FALSE(f.preview->PreviewFullScreen("", true, 5).ok());
  ASSERT_TRUE(f.preview->PreviewFullScreen("", false, 1).ok());
  kv::test::waitUntil([] { return false; }, 200);
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_FALSE(w != &f.panel && w->isVisible() && w->isFullScreen());
  // The picture is back in the panel.
  f.panel.resize(330, 180);
  // x = 325 is beyond the panel's earlier width of 320, so blue here comes from drawing in the
  // panel after the return, not from a picture left over.
  EXPECT_TRUE(f.waitColour({325, 100}, kBlue));
}

// The full-screen window covers the window it belongs to, which therefore never sees the
// operator's keys: Esc and a double-click on the full-screen window reach that window as an
// Esc. A preview bound to no window comes back by itself.
class Owner : public QWidget {
 public:
  int escapes = 0;

 protected:
  // Esc is counted and nothing more is done, so the test can see that the preview does not leave
  // full screen by itself while it has an owner. Other keys are swallowed as well, since the base
  // class is not called.
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) ++escapes;
  }
};

// Returns the first visible full-screen top-level widget other than the one given, or null.
// Passing nullptr leaves none out.
QWidget* fullScreenWindow(const QWidget* except) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != except && w->isVisible() && w->isFullScreen()) return w;
  return nullptr;
}

TEST(Preview, EscOrDoubleClickOnTheFullScreenWindowGoesToItsOwner) {
  for (bool doubleClick : {false, true}) {
    SCOPED_TRACE(doubleClick ? "double-click" : "Esc");
    Owner owner;
    owner.resize(320, 180);
    // The preview is bound to this child, yet the key has to arrive at the top-level window around
    // it. Declared after its parent, the panel is destroyed first and detaches itself; the other
    // way round the parent would delete an object on the stack.
    QWidget panel(&owner);
    panel.resize(160, 90);
    owner.show();
    auto source = makeSource();
    ASSERT_TRUE(source->ObjectStart(nullptr).ok());
    auto preview = MPreviewCreate();
    ASSERT_TRUE(preview->PreviewWindowSet("", &panel).ok());
    ASSERT_TRUE(preview->ObjectStart(source).ok());
    ASSERT_TRUE(preview->PreviewFullScreen("", true, 1).ok());
    QWidget* full = nullptr;
    // The assignment inside the condition keeps the window found for the input sent next.
    ASSERT_TRUE(kv::test::waitUntil([&] { return (full = fullScreenWindow(&owner)) != nullptr; }, 5000));
    if (doubleClick) QTest::mouseDClick(full, Qt::LeftButton, {}, {50, 50});
    else QTest::keyClick(full, Qt::Key_Escape);
    // Exactly one Esc is expected, for the double-click too.
    EXPECT_TRUE(kv::test::waitUntil([&] { return owner.escapes == 1; }, 3000));
    // The owner decides; until it does, the preview stays full screen.
    EXPECT_NE(fullScreenWindow(&owner), nullptr);
    ASSERT_TRUE(preview->PreviewFullScreen("", false, 1).ok());
    // Checked without waiting: the window has to be gone by the time PreviewFullScreen returns.
    EXPECT_EQ(fullScreenWindow(&owner), nullptr);
    preview->ObjectClose();
    source->ObjectClose();
  }
  // Bound to no window: Esc alone brings it back.
  auto source = makeSource();
  ASSERT_TRUE(source->ObjectStart(nullptr).ok());
  auto preview = MPreviewCreate();
  ASSERT_TRUE(preview->ObjectStart(source).ok());
  ASSERT_TRUE(preview->PreviewFullScreen("", true, 0).ok());
  QWidget* full = nullptr;
  ASSERT_TRUE(kv::test::waitUntil([&] { return (full = fullScreenWindow(nullptr)) != nullptr; }, 5000));
  QTest::keyClick(full, Qt::Key_Escape);
  // No PreviewFullScreen call is made here, so the key alone must close the window.
  EXPECT_TRUE(kv::test::waitUntil([&] { return fullScreenWindow(nullptr) == nullptr; }, 3000));
  preview->ObjectClose();
  source->ObjectClose();
}

TEST(Preview, PluginsMustBeCaptionDisplays) {
  auto p = MPreviewCreate();
  auto other = makeSource();
  // A picture source is a valid object but no caption display, so both adding and removing it
  // fail.
  EXPECT_FALSE(p->PluginsAdd(other, 0).ok());
  EXPECT_FALSE(p->PluginsRemove(other).ok());
  // A preview needs a source to start, unlike the sources above, which start with nullptr.
  EXPECT_FALSE(p->ObjectStart(nullptr).ok());
}

}  // namespace

namespace {

TEST(Preview, ShowsTheLiveObjectsTestPattern) {
  auto live = MLiveCreate();
  ASSERT_TRUE(live->ObjectStart(nullptr).ok());
  QWidget panel;
  panel.resize(392, 221);
  panel.show();
  auto preview = MPreviewCreate();
  preview->PreviewWindowSet("", &panel);
  preview->PropsSet("maintain_ar", "letter-box");
  ASSERT_TRUE(preview->ObjectStart(live).ok());
  // Colour bars across the top: several clearly different colours in one row.
  EXPECT_TRUE(kv::test::waitUntil([&] {
    QImage img = panel.grab().toImage();
    std::vector<QColor> seen;
    // At the panel's width of 392 this samples 20 points, x = 10 to 390, a quarter of the way
    // down.
    for (int x = 10; x < img.width(); x += 20) {
      QColor c = img.pixelColor(x, img.height() / 4);
      bool known = false;
      // A colour is new only if it differs from every one kept so far by more than 30 in some
      // channel, so small shading within a bar is not counted twice. A panel with nothing painted
      // gives a single colour and cannot reach 4.
      for (const QColor& s : seen) known = known || near(s, c, 30);
      if (!known) seen.push_back(c);
    }
    return seen.size() >= 4;
  }, 15000));
  preview->ObjectClose();
  live->ObjectClose();
}

}  // namespace

namespace {

// A network source holds its pictures until their sound has come, and MPEG-TS carries sound
// in packets of several frames: the pictures reach the preview in bursts. Each must still be
// painted, at 720p and 1080p.
TEST(Preview, ShowsEveryPictureOfANetworkSourceThatArrivesInBursts) {
  struct Case {
    const char* size;
  };
  for (const Case& c : {Case{"1280x720"}, Case{"1920x1080"}}) {
    SCOPED_TRACE(c.size);
    // Each size gets its own port, so packets from the first sender cannot reach the second run.
    const int port = kv::test::freeUdpPort();
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", "udp://127.0.0.1:" + std::to_string(port), "").ok());
    // The receiver starts before the sender, since UDP does not repeat packets that nobody was
    // there to take.
    ASSERT_TRUE(live->ObjectStart(nullptr).ok());
    QProcess peer;
    // The -re option paces the input at its own rate, so pictures come as from a live sender and
    // not as fast as they can be encoded. The 30 s of material have to cover the start-up and the
    // 6 s measured. A packet of 1316 bytes holds seven transport stream packets of 188.
    peer.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                          QString("testsrc2=size=%1:rate=30000/1001:duration=30").arg(c.size), "-f", "lavfi", "-i",
                          "sine=frequency=1000:sample_rate=48000:duration=30", "-c:v", "libx264", "-preset",
                          "ultrafast", "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac",
                          "-b:a", "128k", "-f", "mpegts", QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port)});
    ASSERT_TRUE(peer.waitForStarted(5000));
    QWidget panel;
    panel.resize(784, 442);
    panel.show();
    auto preview = MPreviewCreate();
    ASSERT_TRUE(preview->PreviewWindowSet("", &panel).ok());
    ASSERT_TRUE(preview->ObjectStart(live).ok());
    auto stat = [&](const char* name) {
      std::string v;
      EXPECT_TRUE(preview->PropsGet(name, v).ok()) << name;
      return std::stoll(v);
    };
    // Start-up may drop or delay pictures, so counting begins only after more than 30 have been
    // painted; the totals read next are the baseline.
    ASSERT_TRUE(kv::test::waitUntil([&] { return stat("stat::painted") > 30; }, 20000));
    const auto frames0 = stat("stat::frames"), painted0 = stat("stat::painted"), dropped0 = stat("stat::dropped");
    kv::test::waitUntil([] { return false; }, 6000);
    const auto frames = stat("stat::frames") - frames0, painted = stat("stat::painted") - painted0;
    EXPECT_GE(frames, 150) << "about 180 pictures in 6 s";
    // Not one picture may be dropped in the measured time; the message tells which of the two
    // stages lost it.
    EXPECT_EQ(stat("stat::dropped") - dropped0, 0) << "converter " << stat("stat::dropped_converter")
                                                   << ", painter " << stat("stat::dropped_painter");
    // A few may still be on their way at the end.
    EXPECT_GE(painted, frames - 15) << painted << " of " << frames;
    preview->ObjectClose();
    live->ObjectClose();
    peer.terminate();
    // Waits for the sender to end before the QProcess goes out of scope, as destroying it while
    // running would kill the process.
    peer.waitForFinished(3000);
  }
}

}  // namespace
