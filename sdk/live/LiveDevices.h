#pragma once
// What capture hardware the machine has: V4L2 video devices with their inputs and formats,
// screen capture, ALSA and PulseAudio sources. A machine without any gives empty lists; nothing
// here fails or waits on a missing device.

#include <string>
#include <vector>

namespace kv::media {

struct CaptureFormat {
  int width = 0, height = 0;     // 0 x 0: whatever the device gives (screen capture)
  int rateNum = 25, rateDen = 1;
  bool interlaced = false;
};

struct CaptureDevice {
  std::string name;         // shown to the operator, unique in its list
  std::string inputFormat;  // libavdevice input: "v4l2", "x11grab", "alsa", "pulse"
  std::string url;          // what that input opens: "/dev/video0", ":0.0", "hw:1,0", "default"
  std::vector<std::string> lines;  // the device's inputs (V4L2 inputs), in its order
  std::vector<CaptureFormat> formats;
};

// Video capture devices (V4L2 capture nodes, then the X screen when a display is set).
std::vector<CaptureDevice> listVideoCaptureDevices();
// Audio capture devices (ALSA, then PulseAudio sources).
std::vector<CaptureDevice> listAudioCaptureDevices();

}  // namespace kv::media
