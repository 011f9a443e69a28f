#include "platform/StopSignals.h"

#include "platform/Log.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::platform {
namespace {

constexpr std::string_view kLog = "platform";
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A handler may do almost nothing: it writes the signal's number into a socket that the event
// loop watches. [0] is written by the handler, [1] read by the loop.
int g_pair[2] = {-1, -1};

extern "C" void onStopSignal(int signalNumber) {
  const int saved = errno;
  const unsigned char n = static_cast<unsigned char>(signalNumber);
  // A full socket (signals faster than the loop reads them) loses nothing that matters: one
  // byte waiting is enough to close.
  [[maybe_unused]] const ssize_t written = ::write(g_pair[0], &n, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
  if (g_pair[0] >= 0) {
    kv::log::warning(kLog, "stop signals are already watched in this process");
    return;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pair) != 0) {
    kv::log::warning(kLog, std::string("stop signals not watched: ") + std::strerror(errno));
    return;
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : kSignals) ::sigaction(s, &action, nullptr);
  notifier_ = new QSocketNotifier(g_pair[1], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::drain);
}

StopSignals::~StopSignals() {
  if (!notifier_) return;
  // Back to the default action before the socket goes: a late signal ends the process as usual.
  for (int s : kSignals) std::signal(s, SIG_DFL);
  ::close(g_pair[0]);
  ::close(g_pair[1]);
  g_pair[0] = g_pair[1] = -1;
}

void StopSignals::drain() {
  unsigned char n = 0;
  while (::read(g_pair[1], &n, 1) == 1) emit received(n);
}

}  // namespace kv::platform
