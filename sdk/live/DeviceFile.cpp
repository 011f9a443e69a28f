// Reading the live object's device file (written by LivePersist.cpp). Kept apart from the live
// object so the reading can be exercised on its own, by tests and the fuzzer.

#include "sdk/live/DeviceFile.h"

#include "sdk/live/LiveFormats.h"

#include <QXmlStreamReader>

namespace kv::media {

// Compares the whole name, case included, so a new momentary property must be listed here or
// ParseDeviceFile will keep it.
bool IsTransientDeviceProp(const std::string& name) {
  return name == "object::mdelay.enabled" || name == "object::mdelay.available";
}

namespace {

std::string str(const QStringView v) { return v.toString().toStdString(); }

}  // namespace

// Makes one forward pass: the first element must be the root, later ones are matched by name at
// whatever depth, and unknown names are skipped. `out` is not cleared first, so pass a fresh one:
// an audio device left in it would pass for one read from the file.
MResult ParseDeviceFile(const QByteArray& xml, DeviceFileContent& out) {
  QXmlStreamReader r(xml);
  bool root = false, video = false;
  while (!r.atEnd()) {
    r.readNext();
    if (!r.isStartElement()) continue;
    const auto a = r.attributes();
    if (!root) {
      if (r.name() != QLatin1String(kDeviceFileRoot))
        return MResult::Fail("not a device file (root element is not " + std::string(kDeviceFileRoot) + ")");
      bool ok = false;
      const int version = a.value("version").toInt(&ok);
      // toInt clears ok for a missing attribute as well as for text that is not a number.
      if (!ok) return MResult::Fail("device file without a version");
      if (version > kDeviceFileVersion)
        return MResult::Fail("device file of a newer version (" + std::to_string(version) + ") than this program reads");
      root = true;
    } else if (r.name() == QLatin1String("video")) {
      out.sel.videoDevice = str(a.value("device"));
      out.sel.videoParams = str(a.value("params"));
      out.sel.videoLine = str(a.value("line"));
      // Each conversion overwrites ok, so `all` keeps an earlier failure: a bad width still fails
      // the entry after a good height.
      bool ok = true, all = true;
      out.sel.videoFormat = a.value("format").toInt(&ok);
      all = all && ok;
      out.videoProps.eVideoFormat = out.sel.videoFormat;
      out.videoProps.nWidth = a.value("width").toInt(&ok);
      all = all && ok;
      out.videoProps.nHeight = a.value("height").toInt(&ok);
      all = all && ok;
      out.videoProps.dblRate = a.value("rate").toDouble(&ok);
      all = all && ok;
      // A missing attribute, or text other than exactly "true", reads as not interlaced and is no
      // error.
      out.videoProps.bInterlaced = a.value("interlaced") == QLatin1String("true");
      if (!all || out.sel.videoDevice.empty()) return MResult::Fail("device file: the video entry is incomplete");
      video = true;
    } else if (r.name() == QLatin1String("audio")) {
      out.sel.audioDevice = str(a.value("device"));
      out.sel.audioParams = str(a.value("params"));
      out.sel.audioLine = str(a.value("line"));
      bool ok = false;
      // Only the channel count comes from the file; the other two values are fixed here.
      out.sel.audioFormat = {a.value("channels").toInt(&ok), 48000, 32};
      if (!ok || out.sel.audioDevice.empty()) return MResult::Fail("device file: the audio entry is incomplete");
    } else if (r.name() == QLatin1String("prop")) {
      const std::string name = str(a.value("name"));
      if (name.empty()) return MResult::Fail("device file: a property without a name");
      if (!IsTransientDeviceProp(name)) out.sel.props[name] = str(a.value("value"));
    }
  }
  // Malformed XML also ends the loop, so this check comes first: a file cut off after its video
  // entry would otherwise be accepted.
  if (r.hasError())
    return MResult::Fail("device file is not valid XML (line " + std::to_string(r.lineNumber()) + "): " +
                         r.errorString().toStdString());
  if (!root) return MResult::Fail("device file is empty");
  if (!video) return MResult::Fail("device file has no video entry");
  // The audio entry is optional. One with an empty device has already failed above, so without an
  // entry the selection falls back to the test pattern's tone.
  if (out.sel.audioDevice.empty()) {
    out.sel.audioDevice = kTestPatternName;
    out.sel.audioLine = kToneLine;
  }
  return MResult::Ok();
}

}  // namespace kv::media
