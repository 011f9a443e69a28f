#pragma once
// The media layer's public surface: small abstract interfaces with the names and operations
// the rest of the program calls, implemented on the FFmpeg libraries inside sdk/. Callers never
// see FFmpeg types. Objects are reference counted (std::shared_ptr); one object implements
// several interfaces, and a caller keeps whichever views it needs of the same object (a
// std::shared_ptr<MLive> converts to std::shared_ptr<IMDevice>, and so on).
//
// Threads: every operation may be called from the user-interface thread. Starting work does
// not wait for it (opening a network source, for example, happens on the object's own thread).
// Ending it does wait, for a bounded time: closing or stopping an object joins its threads
// (a stream output gives its flush 1.5 s before it interrupts it), and starting a recording
// while the previous one is still closing its buffer waits for that close, so that the buffer
// is complete before it opens again. Callbacks (IMCallback, frame sinks) arrive on media
// threads.
//
// Units: times in seconds as double; gains in dB; levels in dBFS.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QWidget;

// ---------------------------------------------------------------------------------------------
// Results

// Outcome of an operation: code 0 (or positive) for success, negative for failure; a failure
// carries a message naming what failed (for an FFmpeg call: the call and its error text), which
// the calling forms show as "the failure's message".
struct [[nodiscard]] MResult {
  int code = 0;
  std::string message;

  bool ok() const { return code >= 0; }
  bool failed() const { return code < 0; }
  explicit operator bool() const { return ok(); }

  static MResult Ok() { return {}; }
  static MResult Fail(std::string msg, int code = -1) { return {code < 0 ? code : -1, std::move(msg)}; }
};

// ---------------------------------------------------------------------------------------------
// States, formats, properties

enum eMState : int {
  eMS_Error = -1,
  eMS_Closed = 0,
  eMS_Stopped = 1,
  eMS_Paused = 2,
  eMS_Running = 3,
  eMS_Break = 4,
};

// Format list kinds: a source's input formats, and the formats a player converts to.
enum eMFormatType : int { eMFT_Input = 0, eMFT_Convert = 1 };

// Video format identifiers of the output ("convert") table. Entry numbers are the list index;
// the engine stores them, so the table's order never changes (see sdk/Formats.cpp).
enum eMVideoFormat : int {
  eMVF_Custom = -1,
  // 15 is 1080i 59.94, which the setup dialog selects by default.
  eMVF_HD1080_5994i = 15,
};

struct M_VID_PROPS {
  int eVideoFormat = eMVF_Custom;  // index in the table the props came from, or -1
  int nWidth = 0;
  int nHeight = 0;
  double dblRate = 0.0;            // frames per second
  bool bInterlaced = false;
  int nAspectX = 0, nAspectY = 0;  // display aspect ratio, 0 when unknown
};

struct M_AUD_PROPS {
  int nChannels = 0;
  int nSamplesPerSec = 0;
  int nBitsPerSample = 0;
};

// Per-channel loudness of one frame's audio: 32 slots in dBFS (-100 or below for silence),
// nValidChannels of them meaningful.
struct M_AUD_LOUDNESS {
  float arrVUMeter[32] = {};
  int nValidChannels = 0;
};

struct M_ANC_DATA {
  M_AUD_LOUDNESS audOriginal;  // before the object's gain and mute
  M_AUD_LOUDNESS audOutput;    // after them
};

struct M_AV_PROPS {
  M_VID_PROPS vidProps;
  M_AUD_PROPS audProps;
  M_ANC_DATA ancData;
};

// A read-only view of one video plane of a frame, valid while the frame is held.
struct MPlaneView {
  const uint8_t* data = nullptr;
  int linesize = 0;
  int width = 0;
  int height = 0;
};

// ---------------------------------------------------------------------------------------------
// Interfaces

class IMFrame {
 public:
  virtual ~IMFrame() = default;
  virtual MResult FrameAVPropsGet(M_AV_PROPS& props) = 0;

  // Beyond the SDK's list, for the media layer's own objects, tests and benchmarks:
  // capture time of the frame's picture, microseconds since the Unix epoch (0 when unknown);
  // the frame's position in its source's time line (seconds); the luma plane of its picture
  // (empty view when the frame has no picture).
  virtual int64_t FrameCaptureTimeUs() const = 0;
  virtual double FrameTime() const = 0;
  virtual MPlaneView FrameLumaPlane() const = 0;
};
using MFramePtr = std::shared_ptr<IMFrame>;

// Receives every frame an object delivers. Called on the object's media thread; must not
// block (queue the frame and return).
using MFrameSink = std::function<void(const MFramePtr&)>;

class IMCallback {
 public:
  virtual ~IMCallback() = default;
  virtual int OnEvent(int cookie, const std::string& channel, const std::string& eventName,
                      const std::string& eventParam, void* eventObject) = 0;
  virtual int OnFrame(int cookie, const std::string& channel, const MFramePtr& frame) = 0;
  // Whether OnFrame reads the frames' pictures. A callback that does not lets its object leave
  // them undecoded (see IMObject::FrameSinkAddWithoutPictures).
  virtual bool CallbackReadsPictures() const { return true; }
};

class IMObject {
 public:
  virtual ~IMObject() = default;
  // Starts the object; `source` is the object it takes its frames from (a preview's or a
  // writer's source), or null for sources and players.
  virtual MResult ObjectStart(const std::shared_ptr<IMObject>& source) = 0;
  virtual MResult ObjectClose() = 0;
  virtual MResult ObjectStateGet(eMState& state) = 0;
  virtual MResult ObjectNameSet(const std::string& name) = 0;
  virtual MResult ObjectNameGet(std::string& name) = 0;
  virtual MResult ObjectCallbackSet(const std::shared_ptr<IMCallback>& callback, int cookie) = 0;
  // The last frame the object delivered (null with a failure when there is none yet).
  virtual MResult ObjectFrameGet(MFramePtr& frame, const std::string& channel) = 0;

  // Frame distribution between objects: a sink receives every frame delivered from now on.
  virtual uint64_t FrameSinkAdd(MFrameSink sink) = 0;
  virtual void FrameSinkRemove(uint64_t id) = 0;
  // A sink that reads nothing of the frames' pictures: only their sound, levels, times and
  // stored packets. While every sink and the callback are of that kind, an object may leave its
  // pictures undecoded, and its frames then carry none. An object that always has its pictures
  // takes it as any other sink.
  virtual uint64_t FrameSinkAddWithoutPictures(MFrameSink sink) { return FrameSinkAdd(std::move(sink)); }
};

class IMProps {
 public:
  virtual ~IMProps() = default;
  virtual MResult PropsSet(const std::string& name, const std::string& value) = 0;
  // Fails when the property is neither set nor known to the object.
  virtual MResult PropsGet(const std::string& name, std::string& value) = 0;
};

class IMFile {
 public:
  virtual ~IMFile() = default;
  // `path` is a file, the delay buffer's index file, or "black"; `options` e.g. "loop=true".
  virtual MResult FileNameSet(const std::string& path, const std::string& options) = 0;
  virtual MResult FileNameGet(std::string& path) = 0;
  virtual MResult FileInOutGet(double& in, double& out, double& duration) = 0;
  virtual MResult FileInOutSet(double in, double out) = 0;
  // On a delay buffer being written, a position is also a distance from its live end (its
  // length less `pos`), and that distance is what playback keeps: set while stopped, it holds
  // however long it takes until FilePlayStart, even when the buffer does not hold that much
  // yet; set while playing, the picture found is shown that long after its capture. A position
  // at the live end while playing follows the writer as closely as decoding allows. `preroll`
  // is accepted and not used.
  virtual MResult FilePosSet(double pos, double preroll) = 0;
  virtual MResult FilePosGet(double& pos) = 0;
  virtual MResult FilePlayStart() = 0;
  virtual MResult FilePlayPause(double changeTime) = 0;
  virtual MResult FilePlayStop(double changeTime) = 0;
};

// What AttributesInfoGet returns for each kind.
enum eMInfoType : int {
  eMIT_Help = 0,     // help text
  eMIT_Type = 1,     // "option", "option_fixed", "bool" or the value's type ("int", "string", ...)
  eMIT_Default = 2,  // default value as text
  eMIT_Values = 3,   // allowed values joined by "," (option types and "bool")
};

// A set of named attributes: the options of one format or codec, or one property page of a
// device. Values are texts; an empty
// value means "not set" (the default applies).
class IMAttributes {
 public:
  virtual ~IMAttributes() = default;
  virtual MResult AttributesInfoGetCount(int& count) = 0;
  virtual MResult AttributesInfoGetByIndex(int index, std::string& name) = 0;
  virtual MResult AttributesInfoGet(const std::string& name, int kind, std::string& text) = 0;
  // has: the attribute is set; value: its value (empty when not set).
  virtual MResult AttributesHave(const std::string& name, bool& has, std::string& value) = 0;
  // Fails, changing nothing, when the name is unknown or the value is not valid for it.
  virtual MResult AttributesStringSet(const std::string& name, const std::string& value) = 0;
  // The value set, else the default.
  virtual MResult AttributesStringGet(const std::string& name, std::string& value) = 0;
  virtual MResult AttributesBoolGet(const std::string& name, bool& value) = 0;
};
using MAttributesPtr = std::shared_ptr<IMAttributes>;

class IMDevice {
 public:
  virtual ~IMDevice() = default;
  // kind: "video", "audio", "ext_audio", "renderer", "video::line-in", "audio::line-in".
  virtual MResult DeviceGetCount(const std::string& kind, int& count) = 0;
  virtual MResult DeviceGetByIndex(const std::string& kind, int index, std::string& name,
                                   std::string& description) = 0;
  virtual MResult DeviceSet(const std::string& kind, const std::string& name,
                            const std::string& params) = 0;
  virtual MResult DeviceGet(const std::string& kind, std::string& name, std::string& params,
                            int& index) = 0;
  // There is no SDK dialog here: the object hands out the properties of the page as an
  // attribute set bound to it, which the program's own property editor shows and changes.
  // kind "video" or "audio"; page "device" (the device's own options) or "stream" (the
  // format it delivers). Each change takes effect at once (the capture restarts when needed).
  virtual MResult DeviceShowProps(const std::string& kind, const std::string& page,
                                  MAttributesPtr& props) = 0;
};

class IMFormat {
 public:
  virtual ~IMFormat() = default;
  virtual MResult FormatVideoGetCount(eMFormatType type, int& count) = 0;
  virtual MResult FormatVideoGetByIndex(eMFormatType type, int index, M_VID_PROPS& props,
                                        std::string& name) = 0;
  virtual MResult FormatVideoSet(eMFormatType type, const M_VID_PROPS& props) = 0;
  virtual MResult FormatVideoGet(eMFormatType type, M_VID_PROPS& props, int& index,
                                 std::string& name) = 0;
  virtual MResult FormatAudioGetCount(eMFormatType type, int& count) = 0;
  virtual MResult FormatAudioGetByIndex(eMFormatType type, int index, M_AUD_PROPS& props,
                                        std::string& name) = 0;
  virtual MResult FormatAudioSet(eMFormatType type, const M_AUD_PROPS& props) = 0;
  virtual MResult FormatAudioGet(eMFormatType type, M_AUD_PROPS& props, int& index,
                                 std::string& name) = 0;
};

class IMPersist {
 public:
  virtual ~IMPersist() = default;
  // Loads a saved configuration (an XML file path, or XML text) into the object. A missing or
  // corrupt file fails with a message and changes nothing.
  virtual MResult PersistLoad(const std::string& type, const std::string& pathOrXml,
                              const std::string& params) = 0;
  virtual MResult PersistSaveToFile(const std::string& type, const std::string& path,
                                    const std::string& options) = 0;
};

class IMAudioTrack {
 public:
  virtual ~IMAudioTrack() = default;
  // channel -1 means all channels. changeTime: seconds over which the change ramps.
  virtual MResult TrackLoudnessGet(M_AUD_LOUDNESS& original, M_AUD_LOUDNESS& output) = 0;
  virtual MResult TrackGainSet(int channel, double gainDb, double changeTime) = 0;
  virtual MResult TrackGainGet(int channel, double& gainDb) = 0;
  virtual MResult TrackMuteSet(int channel, bool mute, double changeTime) = 0;
  virtual MResult TrackMuteGet(int channel, bool& mute) = 0;
};

class IMAudio {
 public:
  virtual ~IMAudio() = default;
  virtual MResult AudioTracksGetCount(int& count) = 0;
  virtual MResult AudioTrackGetByIndex(int index, std::shared_ptr<IMAudioTrack>& track) = 0;
};

class IMPreview {
 public:
  virtual ~IMPreview() = default;
  virtual MResult PreviewWindowSet(const std::string& channel, QWidget* window) = 0;
  virtual MResult PreviewEnable(const std::string& channel, bool audio, bool video) = 0;
  virtual MResult PreviewFullScreen(const std::string& channel, bool on, int monitor) = 0;
  virtual MResult PreviewAudioVolumeSet(const std::string& channel, int track, double volumeDb) = 0;
};

class IMPlugins {
 public:
  virtual ~IMPlugins() = default;
  virtual MResult PluginsAdd(const std::shared_ptr<IMObject>& plugin, int flags) = 0;
  virtual MResult PluginsRemove(const std::shared_ptr<IMObject>& plugin) = 0;
};

// ---------------------------------------------------------------------------------------------
// Objects: each is one implementation of the interfaces it lists. Create them with the
// factories below.

class MLive : public IMObject, public IMProps, public IMDevice, public IMFormat,
              public IMPersist, public IMAudio {};

class MFile : public IMObject, public IMProps, public IMFile, public IMFormat, public IMAudio {};

std::shared_ptr<MLive> MLiveCreate();
std::shared_ptr<MFile> MFileCreate();

// The remaining objects (MPreview, MRenderer, MWriter, MCCDisplay, MPlaylist) and their
// interfaces are declared in their own headers in this folder.

// Probes that the media layer works: the libraries load and the codecs and formats the
// delay buffer needs exist. Fails with a message naming what is missing.
MResult MPlatformProbe();
