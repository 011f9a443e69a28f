#pragma once
// The live object's device file: an XML document of our own, versioned, read completely and
// checked before anything of it is applied.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <KestravaLiveDevice version="1">
//     <video device="Test Pattern" params="" line="Bars" format="0"
//            width="1280" height="720" rate="25" interlaced="false"/>
//     <audio device="Test Pattern" params="" line="1 kHz tone" channels="2"/>
//     <prop name="device::vanc.capture" value="true"/>
//   </KestravaLiveDevice>

#include "sdk/live/LiveObject.h"

#include <QByteArray>

#include <string>

namespace kv::media {

inline constexpr int kDeviceFileVersion = 1;
inline const char* const kDeviceFileRoot = "KestravaLiveDevice";

// What a device file holds.
struct DeviceFileContent {
  LiveObject::Selection sel;
  M_VID_PROPS videoProps;
};

// Reads a device file's text; a failure names what is wrong and leaves `out` partly filled.
MResult ParseDeviceFile(const QByteArray& xml, DeviceFileContent& out);

// Properties that describe a moment, not a configuration: never saved, never restored (a
// device file must not start a recording when it is loaded).
bool IsTransientDeviceProp(const std::string& name);

}  // namespace kv::media
