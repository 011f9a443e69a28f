// Captions: a generated source carrying CEA-608 captions in A/53 side data; the caption
// display plugged into a preview decodes them and draws their text over the picture.

#include "sdk/MCCDisplay.h"
#include "sdk/MPreview.h"
#include "tests/sdk/writer_test_source.h"
#include "tests/support/TestSupport.h"

#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

kv::test::SourceOptions blueSource() {
  kv::test::SourceOptions o;
  o.video = "color=c=0x3050E0:s=320x180:r=25";
  return o;
}

using kv::test::makeSource;
using kv::test::SourceOptions;

// Counts the pixels of the lower third that are near `c`.
int countNear(const QImage& img, QColor c, int tol = 20) {
  int n = 0;
  for (int y = img.height() * 2 / 3; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      QColor p = img.pixelColor(x, y);
      if (std::abs(p.red() - c.red()) <= tol && std::abs(p.green() - c.green()) <= tol &&
          std::abs(p.blue() - c.blue()) <= tol)
        ++n;
    }
  return n;
}

struct CaptionFixture {
  QWidget panel;
  std::shared_ptr<kv::test::GeneratedSource> source;
  std::shared_ptr<MPreview> preview = MPreviewCreate();
  std::shared_ptr<MCCDisplay> cc = MCCDisplayCreate();

  CaptionFixture() {
    panel.resize(480, 270);
    panel.show();
    SourceOptions o;
    o.video = "color=c=0x3050E0:s=480x270:r=25";
    o.caption = "HELLO 608";
    source = makeSource(o);
    EXPECT_TRUE(source->ObjectStart(nullptr).ok());
    preview->PreviewWindowSet("", &panel);
    preview->ObjectStart(source);
    EXPECT_TRUE(cc->PropsSet("bg-color", "black").ok());
    EXPECT_TRUE(cc->PropsSet("show_subtitles", "true").ok());
    EXPECT_TRUE(preview->PluginsAdd(cc, 0).ok());
  }
  ~CaptionFixture() {
    preview->PluginsRemove(cc);
    preview->ObjectClose();
    source->ObjectClose();
  }
  std::string text() {
    std::string t;
    cc->CCTextGet(t);
    return t;
  }
};

TEST(Captions, DecodedTextIsDrawnOverThePreview) {
  CaptionFixture f;
  ASSERT_TRUE(kv::test::waitUntil([&] { return f.text() == "HELLO 608"; }, 10000)) << f.text();
  // A black box with white letters sits in the lower part of the picture.
  ASSERT_TRUE(kv::test::waitUntil([&] {
    QImage img = f.panel.grab().toImage();
    return countNear(img, Qt::black) > 500 && countNear(img, Qt::white, 60) > 30;
  }, 5000));
  // Hidden: the picture is clean again.
  ASSERT_TRUE(f.cc->PropsSet("show_subtitles", "false").ok());
  EXPECT_TRUE(kv::test::waitUntil([&] { return countNear(f.panel.grab().toImage(), Qt::black) == 0; }, 5000));
  // Another background colour shows through the same way.
  ASSERT_TRUE(f.cc->PropsSet("show_subtitles", "true").ok());
  ASSERT_TRUE(f.cc->PropsSet("bg-color", "#00ff00").ok());
  EXPECT_TRUE(kv::test::waitUntil([&] { return countNear(f.panel.grab().toImage(), QColor(0, 255, 0)) > 500; }, 5000));
  EXPECT_FALSE(f.cc->PropsSet("bg-color", "no-colour").ok());
}

TEST(Captions, RemovedDisplayNoLongerDraws) {
  CaptionFixture f;
  ASSERT_TRUE(kv::test::waitUntil([&] { return countNear(f.panel.grab().toImage(), Qt::black) > 500; }, 10000));
  ASSERT_TRUE(f.preview->PluginsRemove(f.cc).ok());
  EXPECT_TRUE(kv::test::waitUntil([&] { return countNear(f.panel.grab().toImage(), Qt::black) == 0; }, 5000));
  // A fresh display plugged in again picks the captions up from the stream.
  f.cc = MCCDisplayCreate();
  ASSERT_TRUE(f.preview->PluginsAdd(f.cc, 0).ok());
  EXPECT_TRUE(kv::test::waitUntil([&] { return f.text() == "HELLO 608"; }, 10000)) << f.text();
}

TEST(Captions, PicturesWithoutCaptionsShowNothing) {
  QWidget panel;
  panel.resize(320, 180);
  panel.show();
  auto source = makeSource(blueSource());
  auto preview = MPreviewCreate();
  auto cc = MCCDisplayCreate();
  source->ObjectStart(nullptr);
  preview->PreviewWindowSet("", &panel);
  preview->PluginsAdd(cc, 0);
  preview->ObjectStart(source);
  std::string v;
  kv::test::waitUntil([&] { v = "x"; return false; }, 1500);
  cc->CCTextGet(v);
  EXPECT_EQ(v, "");
  EXPECT_EQ(countNear(panel.grab().toImage(), Qt::black), 0);
  preview->ObjectClose();
  source->ObjectClose();
}

}  // namespace
