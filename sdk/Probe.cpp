#include "sdk/MPlatform.h"
#include "sdk/internal/FFmpeg.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

MResult MPlatformProbe() {
  // What the delay buffer cannot work without: an H.264 encoder and decoder, and MPEG-TS.
  if (!avcodec_find_encoder_by_name("libx264")) return MResult::Fail("libx264 encoder missing");
  if (!avcodec_find_decoder(AV_CODEC_ID_H264)) return MResult::Fail("H.264 decoder missing");
  if (!avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO)) return MResult::Fail("MPEG-2 decoder missing");
  if (!av_guess_format("mpegts", nullptr, nullptr)) return MResult::Fail("MPEG-TS muxer missing");
  if (!av_find_input_format("mpegts")) return MResult::Fail("MPEG-TS demuxer missing");
  avdevice_register_all();
  return MResult::Ok();
}
