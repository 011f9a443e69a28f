#pragma once
// The black picture and the silence that stand in for a source's own: while a source gives
// nothing and while the recorder fills an input loss.

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <cstddef>
#include <cstring>

#include "sdk/internal/FFmpeg.h"

namespace kv::media {

// Video black (Y 16, chroma 128) in 4:2:0 of the given size, or null.
inline AVFramePtr BlackPicture(int width, int height) {
  AVFramePtr f = makeFrame();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = width;
  f->height = height;
  if (av_frame_get_buffer(f.get(), 32) < 0) return {};
  for (int y = 0; y < height; ++y) std::memset(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], 16, width);
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < (height + 1) / 2; ++y)
      std::memset(f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p], 128, (width + 1) / 2);
  return f;
}

// `samples` of planar float silence at `sampleRate`, or null when there is nothing to make.
inline AVFramePtr SilentAudio(int channels, int samples, int sampleRate) {
  if (channels <= 0 || samples <= 0) return {};
  AVFramePtr f = makeFrame();
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = sampleRate;
  f->nb_samples = samples;
  av_channel_layout_default(&f->ch_layout, channels);
  if (av_frame_get_buffer(f.get(), 0) < 0) return {};
  av_samples_set_silence(f->extended_data, 0, samples, channels, AV_SAMPLE_FMT_FLTP);
  return f;
}

}  // namespace kv::media
