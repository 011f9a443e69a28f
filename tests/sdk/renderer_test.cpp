// The playout output: screens as devices, full-screen output on the chosen one, failures
// with a message.

#include "sdk/MRenderer.h"
#include "tests/sdk/writer_test_source.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

kv::test::SourceOptions blueSource() {
  kv::test::SourceOptions o;
  o.video = "color=c=0x3050E0:s=320x180:r=25";
  return o;
}

std::vector<std::string> deviceNames(MRenderer& r) {
  int n = 0;
  EXPECT_TRUE(r.DeviceGetCount("renderer", n).ok());
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    std::string name, desc;
    EXPECT_TRUE(r.DeviceGetByIndex("renderer", i, name, desc).ok());
    names.push_back(name);
  }
  return names;
}

QWidget* outputWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->isFullScreen()) return w;
  return nullptr;
}

TEST(Renderer, EveryScreenIsADeviceNamedAfterIt) {
  auto r = MRendererCreate();
  auto names = deviceNames(*r);
  const auto screens = QGuiApplication::screens();
  ASSERT_GE(names.size(), static_cast<size_t>(screens.size()));
  EXPECT_EQ(names[0], "Screen 1: " + screens[0]->name().toStdString());
  EXPECT_EQ(names[1], "Screen 2: " + screens[1]->name().toStdString());
  int n = 0;
  EXPECT_FALSE(r->DeviceGetCount("video", n).ok());
  std::string name, desc;
  EXPECT_FALSE(r->DeviceGetByIndex("renderer", 99, name, desc).ok());
}

TEST(Renderer, OutputShowsTheSourceFullScreenOnTheChosenScreen) {
  auto r = MRendererCreate();
  auto names = deviceNames(*r);
  auto source = kv::test::makeSource(blueSource());
  source->ObjectStart(nullptr);
  // What the output switch sets first.
  EXPECT_TRUE(r->PropsSet("rate-control", "true").ok());
  EXPECT_TRUE(r->PropsSet("output.10bit", "true").ok());
  ASSERT_TRUE(r->DeviceSet("renderer", names[1], "").ok());
  ASSERT_TRUE(r->ObjectStart(source).ok());
  eMState s;
  r->ObjectStateGet(s);
  EXPECT_EQ(s, eMS_Running);
  QWidget* w = nullptr;
  ASSERT_TRUE(kv::test::waitUntil([&] { return (w = outputWindow()) != nullptr; }, 5000));
  EXPECT_EQ(w->windowTitle().toStdString(), names[1]);
  EXPECT_EQ(w->windowHandle()->screen(), QGuiApplication::screens()[1]);
  EXPECT_TRUE(kv::test::waitUntil([&] {
    QColor c = w->grab().toImage().pixelColor(320, 180);
    return std::abs(c.blue() - 0xE0) < 15 && std::abs(c.red() - 0x30) < 15;
  }, 6000));
  ASSERT_TRUE(r->ObjectClose().ok());
  kv::test::waitUntil([] { return false; }, 200);
  EXPECT_EQ(outputWindow(), nullptr);
  r->ObjectStateGet(s);
  EXPECT_EQ(s, eMS_Closed);
  source->ObjectClose();
}

TEST(Renderer, OutputsThatCannotStartFailWithAMessage) {
  auto r = MRendererCreate();
  auto source = kv::test::makeSource();
  // No device chosen.
  MResult m = r->ObjectStart(source);
  EXPECT_FALSE(m.ok());
  EXPECT_FALSE(m.message.empty());
  // Unknown and empty names are refused and leave the choice as it was.
  EXPECT_FALSE(r->DeviceSet("renderer", "DeckLink Duo (1)", "").ok());
  MResult e = r->DeviceSet("renderer", "", "");
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message.find("no playout device"), std::string::npos);
  EXPECT_FALSE(r->ObjectStart(nullptr).ok());
  eMState s;
  r->ObjectStateGet(s);
  EXPECT_EQ(s, eMS_Closed);
}

}  // namespace
