#include "sdk/renderer/V4l2Output.h"

#include "platform/Log.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"

extern "C" {
#include <libavdevice/avdevice.h>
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
  std::error_code ec;
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("video", 0) == 0) paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) continue;
    v4l2_capability cap{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
      uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      if (caps & V4L2_CAP_VIDEO_OUTPUT) out.emplace_back(path, reinterpret_cast<const char*>(cap.card));
    }
    ::close(fd);
  }
  return out;
}

MResult V4l2Output::start(const std::shared_ptr<IMObject>& source) {
  int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) return MResult::Fail(path_ + ": " + std::strerror(errno));
  ::close(fd);
  stop_ = false;
  failed_ = false;
  thread_ = std::thread([this] { run(); });
  source_ = source;
  gate_->out = this;
  sinkId_ = source->FrameSinkAdd([gate = gate_](const MFramePtr& f) {
    std::lock_guard lock(gate->mutex);
    if (!gate->out) return;
    {
      std::lock_guard l2(gate->out->mutex_);
      if (gate->out->waiting_) gate->out->dropped_.fetch_add(1);
      gate->out->waiting_ = f;
    }
    gate->out->cv_.notify_one();
  });
  return MResult::Ok();
}

void V4l2Output::stop() {
  if (auto src = source_.lock(); src && sinkId_) src->FrameSinkRemove(sinkId_);
  sinkId_ = 0;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->out = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void V4l2Output::run() {
  static std::once_flag registered;
  std::call_once(registered, [] { avdevice_register_all(); });
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> oc(nullptr, [](AVFormatContext* c) {
    if (c) {
      av_write_trailer(c);
      avformat_free_context(c);
    }
  });
  SwsContext* sws = nullptr;
  int width = 0, height = 0;
  AVPacketPtr pkt = makePacket();
  int64_t pts = 0;
  while (true) {
    MFramePtr f;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || waiting_; });
      if (stop_) break;
      f = std::move(waiting_);
      waiting_.reset();
    }
    const Frame* fr = dynamic_cast<const Frame*>(f.get());
    if (!fr || !fr->video()) continue;
    const AVFrame* pic = fr->video();
    if (!oc || pic->width != width || pic->height != height) {
      oc.reset();
      width = pic->width;
      height = pic->height;
      AVFormatContext* c = nullptr;
      int rc = avformat_alloc_output_context2(&c, nullptr, "v4l2", path_.c_str());
      if (rc >= 0 && c) {
        AVStream* st = avformat_new_stream(c, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
        st->codecpar->format = AV_PIX_FMT_YUV420P;
        st->codecpar->width = width;
        st->codecpar->height = height;
        st->time_base = AVRational{1, 1000};
        rc = avformat_write_header(c, nullptr);
        if (rc < 0) avformat_free_context(c);
        else oc.reset(c);
      }
      if (!oc) {
        kv::log::error("renderer", path_ + ": cannot start the output: " + avErrorText(rc));
        failed_ = true;
        break;
      }
    }
    sws = sws_getCachedContext(sws, width, height, static_cast<AVPixelFormat>(pic->format), width, height,
                               AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
    if (!sws || av_new_packet(pkt.get(), size) < 0) continue;
    uint8_t* dst[4];
    int dstLines[4];
    av_image_fill_arrays(dst, dstLines, pkt->data, AV_PIX_FMT_YUV420P, width, height, 1);
    sws_scale(sws, pic->data, pic->linesize, 0, height, dst, dstLines);
    pkt->pts = pkt->dts = pts++;
    if (av_write_frame(oc.get(), pkt.get()) < 0) {
      kv::log::error("renderer", path_ + ": writing to the output failed");
      failed_ = true;
      break;
    }
    av_packet_unref(pkt.get());
  }
  sws_freeContext(sws);
}

}  // namespace kv::media
