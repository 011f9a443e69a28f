#include "sdk/BufferTimes.h"

#include <algorithm>
#include <cmath>

#include "sdk/buffer/BufferIndex.h"

namespace kv::media {

int64_t BufferIdentity(const std::string& indexPath) {
  sbe::IndexView view(indexPath);
  if (!view.refresh()) return 0;
  return view.state.header.createdUs;
}

std::optional<BufferCapture> BufferCaptureTime(const std::string& indexPath, double position) {
  if (!std::isfinite(position)) return std::nullopt;
  sbe::IndexView view(indexPath);
  if (!view.refresh() || view.state.segments.empty()) return std::nullopt;
  const int64_t t = std::llround(position * 1e6);
  const auto& segs = view.state.segments;
  // The segment holding t: the last one that starts at or before it (the first when t is older
  // than everything on disk).
  auto it = std::upper_bound(segs.begin(), segs.end(), t,
                             [](int64_t v, const sbe::Segment& s) { return v < s.startTimeUs; });
  if (it != segs.begin()) --it;
  // Walk back over segments without a frame yet (one just opened).
  for (auto s = it;; --s) {
    const auto& recs = view.records(s->seq);
    if (!recs.empty()) {
      auto r = std::upper_bound(recs.begin(), recs.end(), t,
                                [](int64_t v, const sbe::FrameRecord& f) { return v < f.timeUs; });
      BufferCapture c;
      if (r == recs.begin()) {
        // Before the segment's first frame: only possible before the oldest frame on disk.
        c.captureUs = r->captureUs - (r->timeUs - t);
        c.exact = false;
        return c;
      }
      --r;
      const bool last = s == std::prev(segs.end()) && std::next(r) == recs.end();
      const int64_t beyond = t - (r->timeUs + static_cast<int64_t>(r->durationUs));
      if (last && beyond >= 0) {
        c.captureUs = r->captureUs + (t - r->timeUs);
        c.exact = false;
      } else {
        c.captureUs = r->captureUs;
        c.exact = true;
      }
      return c;
    }
    if (s == segs.begin()) break;
  }
  return std::nullopt;
}

}  // namespace kv::media
