/*
 * Lists capture hardware by asking the system on each call; no list is kept here. Video nodes are
 * opened, queried through V4L2 ioctls and closed again, while ALSA and PulseAudio sources come
 * from libavdevice. Each finding becomes a CaptureDevice with what is needed to open it later, and
 * names are made unique last, over the finished list. A query that fails yields fewer entries
 * instead of an error.
 */
#include "sdk/live/LiveDevices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

namespace kv::media {

namespace {

void registerDevices() {
  // libavdevice's inputs can be found by name only after registration; call_once lets several
  // threads ask for lists at the same time.
  static std::once_flag once;
  std::call_once(once, [] { avdevice_register_all(); });
}

int xioctl(int fd, unsigned long request, void* arg) {
  // A signal can interrupt an ioctl with EINTR. Only that failure is retried; other errors go back
  // and end the callers' enumeration loops.
  int rc;
  do rc = ioctl(fd, request, arg);
  while (rc < 0 && errno == EINTR);
  return rc;
}

std::vector<CaptureFormat> v4l2Formats(int fd) {
  std::vector<CaptureFormat> out;
  // The pixel format is not part of the key: 1280x720 at 30/1 offered both as YUYV and as MJPEG is
  // listed once.
  std::set<std::tuple<int, int, int, int>> seen;
  v4l2_fmtdesc fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (fmt.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &fmt) == 0; ++fmt.index) {
    v4l2_frmsizeenum size{};
    size.pixel_format = fmt.pixelformat;
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      // Stepwise and continuous ranges have no single size to list, so they add nothing.
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      v4l2_frmivalenum ival{};
      ival.pixel_format = fmt.pixelformat;
      ival.width = size.discrete.width;
      ival.height = size.discrete.height;
      for (ival.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
        if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE || ival.discrete.numerator == 0) break;
        // A frame interval n/d seconds is a rate of d/n frames per second.
        auto key = std::make_tuple(static_cast<int>(size.discrete.width), static_cast<int>(size.discrete.height),
                                   static_cast<int>(ival.discrete.denominator), static_cast<int>(ival.discrete.numerator));
        if (!seen.insert(key).second) continue;
        out.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key), false});
      }
    }
  }
  return out;
}

std::vector<CaptureDevice> listAvDevice(const char* inputName) {
  std::vector<CaptureDevice> out;
  registerDevices();
  const AVInputFormat* fmt = av_find_input_format(inputName);
  if (!fmt) return out;
  AVDeviceInfoList* list = nullptr;
  if (avdevice_list_input_sources(fmt, nullptr, nullptr, &list) >= 0 && list) {
    for (int i = 0; i < list->nb_devices; ++i) {
      const AVDeviceInfo* d = list->devices[i];
      if (!d || !d->device_name) continue;
      CaptureDevice dev;
      dev.inputFormat = inputName;
      dev.url = d->device_name;
      dev.name = std::string(inputName) + ": " + (d->device_description ? d->device_description : d->device_name);
      dev.lines = {"Default"};
      out.push_back(std::move(dev));
    }
  }
  avdevice_free_list_devices(&list);
  return out;
}

void makeNamesUnique(std::vector<CaptureDevice>& devices) {
  std::set<std::string> used;
  for (auto& d : devices) {
    std::string base = d.name;
    // Three devices called "Cam" become "Cam", "Cam #2" and "Cam #3"; each try starts from base,
    // so suffixes do not pile up.
    for (int n = 2; !used.insert(d.name).second; ++n) d.name = base + " #" + std::to_string(n);
  }
}

}  // namespace

std::vector<CaptureDevice> listVideoCaptureDevices() {
  std::vector<CaptureDevice> out;
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("video", 0) == 0) nodes.push_back(entry.path().string());
  }
  // Directory order is arbitrary. The sort is by text, so video10 comes before video2.
  std::sort(nodes.begin(), nodes.end());
  for (const std::string& node : nodes) {
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
      // capabilities covers the whole physical device, device_caps just this node, and the latter
      // is filled only when the flag says so. Going by the former, a webcam's metadata node could
      // pass for a camera.
      const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      if (caps & V4L2_CAP_VIDEO_CAPTURE) {
        CaptureDevice dev;
        dev.inputFormat = "v4l2";
        dev.url = node;
        dev.name = std::string(reinterpret_cast<const char*>(cap.card)) + " (" + node + ")";
        // Names are appended in index order, so a line's position in the list is its V4L2 input
        // number.
        v4l2_input input{};
        for (input.index = 0; xioctl(fd, VIDIOC_ENUMINPUT, &input) == 0; ++input.index)
          dev.lines.emplace_back(reinterpret_cast<const char*>(input.name));
        dev.formats = v4l2Formats(fd);
        out.push_back(std::move(dev));
      }
    }
    ::close(fd);
  }
  const char* display = std::getenv("DISPLAY");
  registerDevices();
  // av_find_input_format gives null when libavdevice was built without x11grab.
  if (display && *display && av_find_input_format("x11grab")) {
    CaptureDevice screen;
    screen.name = "Screen";
    screen.inputFormat = "x11grab";
    screen.url = display;
    screen.lines = {"Full screen"};
    screen.formats = {{0, 0, 25, 1, false}, {0, 0, 30000, 1001, false}, {0, 0, 50, 1, false}};
    out.push_back(std::move(screen));
  }
  makeNamesUnique(out);
  return out;
}

std::vector<CaptureDevice> listAudioCaptureDevices() {
  std::vector<CaptureDevice> out = listAvDevice("alsa");
  for (auto& d : listAvDevice("pulse")) out.push_back(std::move(d));
  makeNamesUnique(out);
  return out;
}

}  // namespace kv::media
