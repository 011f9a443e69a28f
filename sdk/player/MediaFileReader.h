#pragma once
// Reads an ordinary media file through the same interface as the delay buffer's reader, so the
// player treats both alike. Its time line starts at 0 with the file's first frame; a file has
// no capture times (0).

#include <memory>
#include <string>

#include "sdk/buffer/DelayBuffer.h"

namespace kv::media {

// recalcDuration: measure the duration from the last timestamps in the file instead of
// trusting the container's header ("duration.recalc_on_open").
std::unique_ptr<DelayBufferReader> OpenMediaFileReader(const std::string& path, bool recalcDuration,
                                                       MResult& result);

}  // namespace kv::media
