#pragma once
// The product's name and version as the windows show them.
#include <QString>

namespace kv {
QString ProductTitle();       // "KESTRAVA-2027": captions and message boxes
QString SplashVersion();        // "release  Vs. 20.27.11.03  - 22-44"
QString CaptionVersion();       // " Vs. 20.27.11.03  - 22-44"
QString VersionNumber();        // "20.27.11.03": compared with announced versions
}  // namespace kv
