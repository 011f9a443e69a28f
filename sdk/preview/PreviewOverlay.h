#pragma once
// What a preview plug-in does: sees every frame the preview receives (on the source's media
// thread; must not block) and draws over each picture the preview shows (on the preview's
// converter thread, into the picture's rectangle). Internal to sdk/.

#include "sdk/MPlatform.h"

class QPainter;
class QRect;

namespace kv::media {

class PreviewOverlay {
 public:
  virtual ~PreviewOverlay() = default;
  virtual void overlayFrame(const MFramePtr& frame) = 0;
  virtual void overlayPaint(QPainter& painter, const QRect& picture) = 0;
};

}  // namespace kv::media
