// Entry point of every test program: a QApplication (offscreen unless the caller says
// otherwise) so that widget, network and timer tests work, then all GoogleTest cases.
#include <QApplication>
#include <gtest/gtest.h>

#include "platform/Log.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  kv::log::init("kestrava-tests");
  return RUN_ALL_TESTS();
}
