// Test helper: a second process that holds instance N's lock, as a running instance does,
// until its standard input closes or it is killed. Prints "travada" once it holds the lock.
//
//   kv_test_hold_instance N

#include "platform/InstanceLock.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s N\n", argv[0]);
    return 2;
  }
  kv::InstanceLock trava(std::atoi(argv[1]));
  if (trava.tryLock() != kv::InstanceLock::Result::Acquired) {
    std::fprintf(stderr, "lock not taken: %s\n", trava.error().toLocal8Bit().constData());
    return 1;
  }
  std::puts("travada");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
