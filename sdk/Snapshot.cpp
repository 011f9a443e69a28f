/*
 * Turns a frame's picture into a small JPEG held in memory. Each call works out a target size,
 * rebuilds the scaler and encoder only if the sizes or source pixel format differ from the
 * previous picture's, then scales to full-range YUV 4:2:0 and encodes. That cached state changes
 * with every call, so one encoder object serves one caller at a time.
 */
#include "sdk/MSnapshot.h"

#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"

#include <algorithm>
#include <cmath>

namespace kv::media {
namespace {

class SnapshotEncoder final : public MSnapshotEncoder {
 public:
  SnapshotEncoder(int maxWidth, int maxHeight, int qscale) : maxW_(maxWidth), maxH_(maxHeight), qscale_(qscale) {}

  MResult SnapshotEncode(const MFramePtr& frame, std::vector<uint8_t>& jpeg) override {
    // A null frame, or one that is not this layer's own Frame, gives a null pointer here and ends
    // in the same failure as a frame without a picture.
    const auto* f = dynamic_cast<const Frame*>(frame.get());
    const AVFrame* src = f ? f->video() : nullptr;
    if (!src || src->width <= 0 || src->height <= 0) return MResult::Fail("the frame has no picture");
    int w = 0;
    int h = 0;
    fit(src, w, h);
    if (MResult r = prepare(src, w, h); r.failed()) return r;

    AVFramePtr scaled = makeFrame();
    scaled->format = AV_PIX_FMT_YUV420P;
    scaled->width = w;
    scaled->height = h;
    scaled->color_range = AVCOL_RANGE_JPEG;
    if (int e = av_frame_get_buffer(scaled.get(), 0); e < 0) return avFail("av_frame_get_buffer", e);
    if (int e = sws_scale(sws_.get(), src->data, src->linesize, 0, src->height, scaled->data, scaled->linesize); e < 0)
      return avFail("sws_scale", e);
    // The timestamp only counts pictures, so that it rises by one for each; it is unrelated to
    // capture time.
    scaled->pts = pts_++;
    scaled->quality = FF_QP2LAMBDA * qscale_;
    if (int e = avcodec_send_frame(codec_.get(), scaled.get()); e < 0) return avFail("avcodec_send_frame", e);
    AVPacketPtr packet = makePacket();
    // MJPEG codes every picture by itself, so one frame sent yields its packet at once, with no
    // flushing.
    if (int e = avcodec_receive_packet(codec_.get(), packet.get()); e < 0) return avFail("avcodec_receive_packet", e);
    // The caller's vector is replaced only here, so every earlier failure leaves it as it was.
    jpeg.assign(packet->data, packet->data + packet->size);
    return MResult::Ok();
  }

 private:
  // The largest even size within the bounds with the picture's display shape.
  void fit(const AVFrame* src, int& w, int& h) const {
    double aspect = static_cast<double>(src->width) / src->height;
    // Non-square pixels: 720x576 at 16:15 has aspect 1.25 * 16/15 = 1.33.
    if (src->sample_aspect_ratio.num > 0 && src->sample_aspect_ratio.den > 0) aspect *= av_q2d(src->sample_aspect_ratio);
    w = maxW_;
    h = static_cast<int>(std::lround(w / aspect));
    // Width is tried first. For 640x480 within 320x180, width 320 needs height 240, so height
    // becomes 180 and width 240.
    if (h > maxH_) {
      h = maxH_;
      w = static_cast<int>(std::lround(h * aspect));
    }
    // Clearing the low bit rounds down to even (135 becomes 134), since 4:2:0 chroma is halved
    // both ways.
    w = std::max(2, w & ~1);
    h = std::max(2, h & ~1);
  }

  MResult prepare(const AVFrame* src, int w, int h) {
    const auto format = static_cast<AVPixelFormat>(src->format);
    if (!sws_ || format != srcFormat_ || src->width != srcW_ || src->height != srcH_ || w != w_ || h != h_) {
      sws_.reset(sws_getContext(src->width, src->height, format, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                nullptr, nullptr));
      if (!sws_) return MResult::Fail("no scaler for this picture format");
      // Full range out, as JPEG expects; the source's own range in.
      const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(sws_.get(), coefficients, src->color_range == AVCOL_RANGE_JPEG ? 1 : 0, coefficients, 1, 0,
                               1 << 16, 1 << 16);
      srcFormat_ = format;
      srcW_ = src->width;
      srcH_ = src->height;
    }
    // The scaler test above also reads w_ and h_, so they are updated only after the encoder
    // opens; a failed open is retried by the next call.
    if (!codec_ || w != w_ || h != h_) {
      const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
      if (!mjpeg) return MResult::Fail("this FFmpeg has no JPEG encoder");
      codec_.reset(avcodec_alloc_context3(mjpeg));
      codec_->width = w;
      codec_->height = h;
      codec_->pix_fmt = AV_PIX_FMT_YUV420P;
      codec_->color_range = AVCOL_RANGE_JPEG;
      codec_->time_base = AVRational{1, 25};
      codec_->flags |= AV_CODEC_FLAG_QSCALE;
      codec_->global_quality = FF_QP2LAMBDA * qscale_;
      if (int e = avcodec_open2(codec_.get(), mjpeg, nullptr); e < 0) {
        codec_.reset();
        return avFail("avcodec_open2 (mjpeg)", e);
      }
      w_ = w;
      h_ = h;
    }
    return MResult::Ok();
  }

  const int maxW_;
  const int maxH_;
  const int qscale_;
  SwsContextPtr sws_;
  AVCodecContextPtr codec_;
  AVPixelFormat srcFormat_ = AV_PIX_FMT_NONE;
  int srcW_ = 0, srcH_ = 0, w_ = 0, h_ = 0;
  int64_t pts_ = 0;
};

}  // namespace
}  // namespace kv::media

std::unique_ptr<MSnapshotEncoder> MSnapshotEncoderCreate(int maxWidth, int maxHeight, int qscale) {
  return std::make_unique<kv::media::SnapshotEncoder>(maxWidth, maxHeight, std::clamp(qscale, 1, 31));
}
