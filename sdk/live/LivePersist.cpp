// Saving and restoring a live object's configuration: a device file in XML of our own,
// versioned, read completely and checked before anything of it is applied.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <KestravaLiveDevice version="1">
//     <video device="Test Pattern" params="" line="Bars" format="0"
//            width="1280" height="720" rate="25" interlaced="false"/>
//     <audio device="Test Pattern" params="" line="1 kHz tone" channels="2"/>
//     <prop name="device::vanc.capture" value="true"/>
//   </KestravaLiveDevice>

#include <QFile>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cmath>

#include "platform/Log.h"
#include "sdk/live/DeviceFile.h"
#include "sdk/live/LiveFormats.h"
#include "sdk/live/LiveObject.h"

namespace kv::media {

MResult LiveObject::validateLocked(const Selection& s) const {
  // Checked against the lists as they are now, on a copy of the selection.
  auto* self = const_cast<LiveObject*>(this);
  Selection saved = self->sel_;
  self->sel_ = s;
  MResult result;
  const bool url = isUrlLocked();
  if (url && s.videoDevice.find("://") == std::string::npos && (s.videoDevice.empty() || s.videoDevice[0] != '/')) {
    result = MResult::Fail("the saved video device \"" + s.videoDevice + "\" is not present");
  } else {
    const auto lines = videoLinesLocked();
    if (!lines.empty() && std::find(lines.begin(), lines.end(), s.videoLine) == lines.end())
      result = MResult::Fail("the video device has no line \"" + s.videoLine + "\"");
    bool audioKnown = false;
    for (const auto& d : audioDevices_) audioKnown = audioKnown || d.name == s.audioDevice;
    if (result.ok() && !audioKnown) result = MResult::Fail("the saved audio device \"" + s.audioDevice + "\" is not present");
    if (result.ok()) {
      const auto alines = audioLinesLocked();
      if (!alines.empty() && std::find(alines.begin(), alines.end(), s.audioLine) == alines.end())
        result = MResult::Fail("the audio device has no line \"" + s.audioLine + "\"");
    }
    if (result.ok() && (s.audioFormat.nChannels < 1 || s.audioFormat.nChannels > 16))
      result = MResult::Fail("the saved audio format has " + std::to_string(s.audioFormat.nChannels) + " channels");
  }
  self->sel_ = std::move(saved);
  return result;
}

MResult LiveObject::PersistLoad(const std::string&, const std::string& pathOrXml, const std::string&) {
  QByteArray xml;
  std::string origin;
  if (!pathOrXml.empty() && pathOrXml.front() == '<') {
    xml = QByteArray::fromStdString(pathOrXml);
    origin = "the configuration text";
  } else {
    QFile file(QString::fromStdString(pathOrXml));
    if (pathOrXml.empty() || !file.exists()) return MResult::Fail("device file not found: " + pathOrXml);
    if (!file.open(QIODevice::ReadOnly))
      return MResult::Fail("device file cannot be read: " + pathOrXml + ": " + file.errorString().toStdString());
    xml = file.readAll();
    origin = pathOrXml;
  }
  DeviceFileContent parsed;
  MResult r = ParseDeviceFile(xml, parsed);
  if (r.failed()) return MResult::Fail(r.message + " (" + origin + ")");
  {
    std::lock_guard lock(mutex_);
    refreshVideoDevicesLocked();
    refreshAudioDevicesLocked();
    listsLoaded_ = true;
    r = validateLocked(parsed.sel);
    if (r.ok()) {
      Selection saved = sel_;
      sel_ = parsed.sel;
      const int i = matchVideoFormat(inputVideoFormatsLocked(), parsed.videoProps);
      const bool url = isUrlLocked();
      if (i < 0 && !url) {
        sel_ = std::move(saved);
        r = MResult::Fail("the video device does not offer the saved format");
      } else {
        sel_.videoFormat = std::max(0, i);
        // What is recording now goes on recording: the load does not switch the writer off.
        sel_.props["object::mdelay.enabled"] = saved.props.count("object::mdelay.enabled")
                                                   ? saved.props["object::mdelay.enabled"]
                                                   : "false";
      }
    }
  }
  if (r.failed()) {
    kv::log::warning("live", "device file not loaded: " + r.message);
    return MResult::Fail(r.message + " (" + origin + ")");
  }
  restartSource();
  return MResult::Ok();
}

std::string LiveObject::saveXml(bool unicode) {
  QString text;
  QXmlStreamWriter w(&text);
  w.setAutoFormatting(true);
  w.writeStartElement(kDeviceFileRoot);
  w.writeAttribute("version", QString::number(kDeviceFileVersion));
  {
    std::lock_guard lock(mutex_);
    const auto formats = inputVideoFormatsLocked();
    M_VID_PROPS f;
    if (!formats.empty()) f = formats[std::clamp(sel_.videoFormat, 0, static_cast<int>(formats.size()) - 1)].second;
    w.writeStartElement("video");
    w.writeAttribute("device", QString::fromStdString(sel_.videoDevice));
    w.writeAttribute("params", QString::fromStdString(sel_.videoParams));
    w.writeAttribute("line", QString::fromStdString(sel_.videoLine));
    w.writeAttribute("format", QString::number(sel_.videoFormat));
    w.writeAttribute("width", QString::number(f.nWidth));
    w.writeAttribute("height", QString::number(f.nHeight));
    w.writeAttribute("rate", QString::number(f.dblRate, 'g', 12));
    w.writeAttribute("interlaced", f.bInterlaced ? "true" : "false");
    w.writeEndElement();
    w.writeStartElement("audio");
    w.writeAttribute("device", QString::fromStdString(sel_.audioDevice));
    w.writeAttribute("params", QString::fromStdString(sel_.audioParams));
    w.writeAttribute("line", QString::fromStdString(sel_.audioLine));
    w.writeAttribute("channels", QString::number(sel_.audioFormat.nChannels));
    w.writeEndElement();
    for (const auto& [name, value] : sel_.props) {
      if (IsTransientDeviceProp(name)) continue;
      w.writeStartElement("prop");
      w.writeAttribute("name", QString::fromStdString(name));
      w.writeAttribute("value", QString::fromStdString(value));
      w.writeEndElement();
    }
  }
  w.writeEndElement();
  w.writeEndDocument();
  if (unicode) return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + text.toStdString();
  // Without "unicode=true" the file is plain ASCII: no encoding declared, anything beyond
  // ASCII as character references (attribute values are the only place it can occur).
  QString ascii = "<?xml version=\"1.0\"?>\n";
  for (const QChar* p = text.constData(); !p->isNull(); ++p) {
    if (p->unicode() < 128) {
      ascii += *p;
    } else if (p->isHighSurrogate() && (p + 1)->isLowSurrogate()) {
      ascii += "&#" + QString::number(QChar::surrogateToUcs4(*p, *(p + 1))) + ";";
      ++p;
    } else {
      ascii += "&#" + QString::number(p->unicode()) + ";";
    }
  }
  return ascii.toStdString();
}

MResult LiveObject::PersistSaveToFile(const std::string&, const std::string& path, const std::string& options) {
  if (path.empty()) return MResult::Fail("no device file name given");
  {
    // A device file is plain text beside the program: an address with a password or an SRT
    // passphrase is refused rather than written there in the clear.
    std::lock_guard lock(mutex_);
    if (kv::log::CarriesCredentials(sel_.videoDevice) || kv::log::CarriesCredentials(sel_.videoParams))
      return MResult::Fail("the video source's address carries a password, which is not written to a device file");
  }
  const bool unicode = options.find("unicode=true") != std::string::npos;
  const std::string xml = saveXml(unicode);
  // Written beside and renamed over the old file, so a failed save leaves the old one whole.
  QSaveFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly))
    return MResult::Fail("device file cannot be written: " + path + ": " + file.errorString().toStdString());
  file.write(xml.data(), static_cast<qint64>(xml.size()));
  if (!file.commit())
    return MResult::Fail("device file cannot be written: " + path + ": " + file.errorString().toStdString());
  return MResult::Ok();
}

}  // namespace kv::media
