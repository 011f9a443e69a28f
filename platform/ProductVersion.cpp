/*
 * Fixed display strings with no shared constant: the version number is spelled out in three
 * literals, which must change together.
 */
#include "platform/ProductVersion.h"

namespace kv {
QString ProductTitle() { return QStringLiteral("KESTRAVA-2027"); }
QString SplashVersion() { return QStringLiteral("release  Vs. 20.27.11.03  - 22-44"); }
QString CaptionVersion() { return QStringLiteral(" Vs. 20.27.11.03  - 22-44"); }
QString VersionNumber() { return QStringLiteral("20.27.11.03"); }
}  // namespace kv
