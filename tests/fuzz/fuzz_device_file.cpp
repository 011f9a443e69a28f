// Fuzzes the reading of the live object's device file (a file in the program folder that
// anybody able to write there, or a copy from another machine, can make up).

#include "sdk/live/DeviceFile.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray xml(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  kv::media::DeviceFileContent content;
  const MResult r = kv::media::ParseDeviceFile(xml, content);
  if (r.failed()) {
    kv::fuzz::Check(!r.message.empty());
    return 0;
  }
  kv::fuzz::Check(!content.sel.videoDevice.empty() && !content.sel.audioDevice.empty());
  for (const auto& [name, value] : content.sel.props) kv::fuzz::Check(!kv::media::IsTransientDeviceProp(name));
  return 0;
}
