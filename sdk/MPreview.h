#pragma once
// The preview: draws its source's pictures into a Qt widget (PreviewWindowSet), scaled to the
// widget and following its size, and plays the source's sound on the default audio output
// when enabled (silently nothing when the machine has no audio output).
//
// Properties: "maintain_ar" "letter-box" (keep the picture's aspect ratio, black bars) or
// "none" (stretch); "deinterlace" "1"/"0"; level overlay "overlay_rms" "1"/"0",
// "overlay_rms.ch" channels shown (default all), "overlay_rms.pos" left edge as a fraction of
// the width (default 0.01), "overlay_rms.color" a colour name or #rrggbb (default green).
// Read-only statistics: "stat::frames" pictures received, "stat::converted" pictures scaled,
// "stat::painted" pictures painted, "stat::dropped" pictures replaced before they were shown
// (the converter or the painting was behind; the source is never held back), of which
// "stat::dropped_converter" before scaling and "stat::dropped_painter" scaled but never painted.
//
// Threads: PreviewWindowSet, PreviewFullScreen and ObjectClose touch widgets and must be
// called on the user-interface thread; scaling and conversion run on the preview's own thread.
// Plug-ins (IMPlugins): caption displays (MCCDisplay) draw over the picture.

#include "sdk/MPlatform.h"

#include <memory>

class MPreview : public IMObject, public IMProps, public IMPreview, public IMPlugins {};

std::shared_ptr<MPreview> MPreviewCreate();
