#pragma once
// The player object (MFile) with an injected clock, for tests and benchmarks that pace it
// without waiting in real time. MFileCreate() gives the same object on the system clock.

#include <memory>

#include "sdk/Clock.h"
#include "sdk/MPlatform.h"

namespace kv::media {

std::shared_ptr<MFile> MFileCreateWithClock(std::shared_ptr<Clock> clock);

// Parses an "object::audio_channels" map: comma-separated source channel numbers, one per
// output channel, -1 for silence. Fails on anything else, leaving `map` as it was.
MResult ParseChannelMap(const std::string& text, std::vector<int>& map);

}  // namespace kv::media
