#pragma once
// The options of the program's command line besides the instance ("/instancia:N", read by
// the instance rules themselves).

#include <QString>

struct LaunchOptions {
  bool headless = false;  // --headless: the whole station with no window and no display
  bool help = false;      // --help, -h or /?: the usage text, nothing started
};

LaunchOptions ReadLaunchOptions(int argc, char** argv);

// What --help prints.
QString LaunchUsageText();

// Exit codes of a headless start that cannot go on.
inline constexpr int kExitHeadlessWithoutApi = 2;
