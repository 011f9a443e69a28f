#pragma once
// What the delay buffer's own index knows about its time line, for code outside the media
// layer: the buffer's identity and the wall-clock capture time of a position. Both read the
// index files on disk (never the media), so they work while the buffer is written and after
// the process that wrote it has gone.

#include <cstdint>
#include <optional>
#include <string>

namespace kv::media {

// The identity of the buffer whose index file is `indexPath`: the wall-clock time (us) at
// which it was created, which a continued buffer keeps and a reset one changes. 0 when there is
// no readable buffer at that path.
int64_t BufferIdentity(const std::string& indexPath);

struct BufferCapture {
  int64_t captureUs = 0;  // wall-clock capture time, microseconds since the Unix epoch
  bool exact = false;     // false: the position lies before the oldest or after the newest
                          // frame on disk, and the time is carried on from the nearest frame
};

// The capture time of the picture shown at `position` (seconds on the buffer's time line): the
// last frame at or before it. Nothing when the buffer has no frame at all.
std::optional<BufferCapture> BufferCaptureTime(const std::string& indexPath, double position);

}  // namespace kv::media
