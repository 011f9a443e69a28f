#pragma once
// Plays sound slower than it was recorded with its pitch kept, for the output's rebuild of its
// delay: SoundTouch's WSOLA, one stretcher for every channel so that the channels stay in step
// (each splice is chosen once, for all of them).
//
// Output sample j stands for input sample j × tempo from the first sample put in, within the
// stretcher's seek window (about 15 ms): the caller keeps lip sync by feeding from the time line
// position its pictures show. Not thread-safe: the player's presenting thread owns it.

#include <memory>
#include <vector>

namespace soundtouch {
class SoundTouch;
}

namespace kv::media {

class TempoStretch {
 public:
  TempoStretch();
  ~TempoStretch();
  TempoStretch(const TempoStretch&) = delete;
  TempoStretch& operator=(const TempoStretch&) = delete;

  // Starts a new stream: nothing put in before carries over. `tempo` below 1 plays slower.
  void reset(int channels, int rate, double tempo);
  void setTempo(double tempo);
  bool active() const { return channels_ > 0; }
  void stop() { channels_ = 0; }

  // Puts the first `count` samples of each channel of `planes`.
  void put(const std::vector<std::vector<float>>& planes, int count);
  // Samples ready to take.
  int available() const;
  // Moves up to `count` samples into the start of `out` (planar); how many it moved.
  int take(int count, std::vector<std::vector<float>>& out);

 private:
  std::unique_ptr<soundtouch::SoundTouch> st_;
  std::vector<float> interleaved_;
  int channels_ = 0;
};

}  // namespace kv::media
