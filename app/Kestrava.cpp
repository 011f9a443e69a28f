#include "app/Kestrava.h"

#include "platform/Log.h"

#include <QApplication>

int KestravaMain(int argc, char** argv) {
  QApplication app(argc, argv);
  kv::log::init("kestrava");
  return 0;
}
