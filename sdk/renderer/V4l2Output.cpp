/*
 * Lists the V4L2 devices that accept video and feeds a source's pictures to one of them. A sink on
 * the source puts each picture in the output thread's queue, in place of the one still waiting;
 * the thread's Device takes the size from the picture, opens the muxer for it and writes the
 * picture converted to YUV 4:2:0. The sink and stop() meet at the gate's mutex, and a device
 * failure is kept in failed_.
 */
#include "sdk/renderer/V4l2Output.h"

#include "platform/Log.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace kv::media {

std::vector<std::pair<std::string, std::string>> v4l2OutputDevices() {
  std::vector<std::pair<std::string, std::string>> out;
  // With the error code, a /dev that cannot be opened gives an empty list instead of an exception.
  std::error_code ec;
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("video", 0) == 0) paths.push_back(e.path().string());
  }
  // Plain text order: /dev/video10 comes before /dev/video2.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) continue;
    v4l2_capability cap{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
      // The capabilities field covers the whole physical device; device_caps, where the driver
      // fills it, covers just this node. A card with separate capture and output nodes is listed
      // by its output node alone.
      uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      if (caps & V4L2_CAP_VIDEO_OUTPUT) out.emplace_back(path, reinterpret_cast<const char*>(cap.card));
    }
    ::close(fd);
  }
  return out;
}

MResult V4l2Output::start(const std::shared_ptr<IMObject>& source) {
  // Only a probe, so that a bad path fails here with its errno text; the muxer opens the device
  // again on the thread.
  int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) return MResult::Fail(path_ + ": " + std::strerror(errno));
  ::close(fd);
  failed_ = false;
  thread_.open(true);
  source_ = source;
  gate_->out = this;
  sinkId_ = source->FrameSinkAdd([gate = gate_](const MFramePtr& f) {
    // The sink shares ownership of the gate, so a late call after stop() still finds a valid mutex
    // and a null out.
    std::lock_guard lock(gate->mutex);
    if (!gate->out) return;
    V4l2Output* out = gate->out;
    out->thread_.push([out, &f](Newest& queue) {
      if (queue.waiting) out->dropped_.fetch_add(1);
      queue.waiting = f;
    });
  });
  return MResult::Ok();
}

void V4l2Output::stop() {
  if (auto src = source_.lock(); src && sinkId_) src->FrameSinkRemove(sinkId_);
  sinkId_ = 0;
  {
    // Waits for a sink call in progress; after this none can push to the thread closed below.
    std::lock_guard lock(gate_->mutex);
    gate_->out = nullptr;
  }
  thread_.close();
}

std::optional<V4l2Output::PictureSize> V4l2Output::Device::formatOf(const MFramePtr& f) const {
  const Frame* fr = dynamic_cast<const Frame*>(f.get());
  if (!fr || !fr->video()) return std::nullopt;
  return PictureSize{fr->video()->width, fr->video()->height};
}

DeviceOutputPtr V4l2Output::Device::open(const PictureSize& size) {
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, "v4l2", owner_.path_.c_str());
  AVFormatOutputPtr c(raw);
  if (rc >= 0 && c) {
    AVStream* st = avformat_new_stream(c.get(), nullptr);
    if (st) {
      st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
      st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
      st->codecpar->format = AV_PIX_FMT_YUV420P;
      st->codecpar->width = size.width;
      st->codecpar->height = size.height;
      st->time_base = AVRational{1, 1000};
      rc = avformat_write_header(c.get(), nullptr);
      if (rc >= 0) return DeviceOutputPtr(c.release());
    } else {
      rc = AVERROR(ENOMEM);
    }
  }
  kv::log::error("renderer", owner_.path_ + ": cannot start the output: " + avErrorText(rc));
  owner_.failed_ = true;
  return nullptr;
}

DeviceWrite V4l2Output::Device::write(AVFormatContext* oc, const MFramePtr& f, const PictureSize& size) {
  const AVFrame* pic = static_cast<const Frame&>(*f).video();
  const int width = size.width, height = size.height;
  // sws_getCachedContext frees or reuses the context it is given, so ownership is released first
  // and taken back from the result.
  sws_.reset(sws_getCachedContext(sws_.release(), width, height, static_cast<AVPixelFormat>(pic->format), width,
                                  height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
  // Alignment 1 packs the planes without padding: 1920x1080 takes 2073600 + 2 * 518400 = 3110400
  // bytes.
  int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
  if (!sws_ || av_new_packet(pkt_.get(), bytes) < 0) return DeviceWrite::Done;
  uint8_t* dst[4];
  int dstLines[4];
  av_image_fill_arrays(dst, dstLines, pkt_->data, AV_PIX_FMT_YUV420P, width, height, 1);
  sws_scale(sws_.get(), pic->data, pic->linesize, 0, height, dst, dstLines);
  pkt_->pts = pkt_->dts = pts_++;
  if (av_write_frame(oc, pkt_.get()) < 0) {
    kv::log::error("renderer", owner_.path_ + ": writing to the output failed");
    owner_.failed_ = true;
    return DeviceWrite::Stop;
  }
  av_packet_unref(pkt_.get());
  return DeviceWrite::Done;
}

}  // namespace kv::media
