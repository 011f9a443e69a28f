/*
 * Turns the command line into plain flags and supplies the text that explains them; parsing starts
 * nothing, so what a flag leads to is up to the caller.
 */
#include "app/LaunchOptions.h"

#include <cstring>

LaunchOptions ReadLaunchOptions(int argc, char** argv) {
  LaunchOptions o;
  // Starts at 1 because argv[0] is the program's name. Unknown arguments pass silently, so
  // /instancia:N, read elsewhere, can share the line.
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // The match is exact and case-sensitive, and both flags can end up set, whatever their order.
    if (std::strcmp(a, "--headless") == 0) o.headless = true;
    else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 || std::strcmp(a, "/?") == 0) o.help = true;
  }
  return o;
}

// The exit code is typed into the text by hand: keep it equal to kExitHeadlessWithoutApi.
QString LaunchUsageText() {
  return QStringLiteral(
      "Usage: kestrava [--headless] [/instancia:N]\n"
      "\n"
      "Broadcast delay station: records a live signal into a delay buffer on disk and plays it\n"
      "back a chosen number of seconds behind live.\n"
      "\n"
      "  /instancia:N   instance N (1 to 4); without it, a running instance is brought forward,\n"
      "                 or instance 1 starts. One process per instance: a second one for the\n"
      "                 same number says so and ends.\n"
      "  --headless     the whole station with no window and no display: recording, player,\n"
      "                 outputs, streams, skip list and the remote API. The instance's API must\n"
      "                 be on (api_habilitada), else the program ends with exit code 2. Every\n"
      "                 message box is logged, sent on the API's event stream as a \"message\"\n"
      "                 event and answered with its default button. Under systemd\n"
      "                 (kestrava@N.service) it reports readiness, its state and a watchdog.\n"
      "  --help, -h     this text.\n");
}
