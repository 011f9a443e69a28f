/* Preloaded into the program by the start-up tests: makes the H.264 encoder the delay buffer
   needs look absent, the way an FFmpeg build without libx264 does. */
#include <stddef.h>

struct AVCodec;

const struct AVCodec* avcodec_find_encoder_by_name(const char* name) {
  (void)name;
  return NULL;
}
