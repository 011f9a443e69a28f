#pragma once
// Small JPEG pictures of frames, for a confidence monitor watched from elsewhere (the operator
// page). Kept apart from the previews: nothing here draws on screen.

#include "sdk/MPlatform.h"

#include <cstdint>
#include <memory>
#include <vector>

class MSnapshotEncoder {
 public:
  virtual ~MSnapshotEncoder() = default;
  // The frame's picture scaled to fit within maxWidth x maxHeight (its display shape kept,
  // even sizes), encoded as a baseline JPEG. Fails when the frame has no picture.
  virtual MResult SnapshotEncode(const MFramePtr& frame, std::vector<uint8_t>& jpeg) = 0;
};

// An encoder for pictures of at most maxWidth x maxHeight; one per stream of pictures (it keeps
// its scaler and encoder between pictures of the same size). qscale is FFmpeg's JPEG quantiser
// scale: 2 is the finest, 31 the smallest file. Not thread-safe.
std::unique_ptr<MSnapshotEncoder> MSnapshotEncoderCreate(int maxWidth, int maxHeight, int qscale);
