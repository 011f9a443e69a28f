#pragma once
// The live object: the input of one instance. It captures from the test pattern, a capture
// device or a network or file source, delivers every frame (previews, meters, ObjectFrameGet)
// and, while "object::mdelay.enabled" is true, writes the delay buffer.

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "sdk/Clock.h"
#include "sdk/MPlatform.h"
#include "sdk/internal/AudioTrack.h"
#include "sdk/internal/ObjectCore.h"
#include "sdk/live/BufferRecorder.h"
#include "sdk/live/ExternalAudio.h"
#include "sdk/live/LiveDevices.h"
#include "sdk/live/LiveSource.h"

namespace kv::media {

class LiveObject final : public WithObjectCore<MLive>,
                         public std::enable_shared_from_this<LiveObject>,
                         private LiveSourceSink {
 public:
  explicit LiveObject(std::shared_ptr<Clock> clock = Clock::system());
  ~LiveObject() override;

  // IMObject
  MResult ObjectStart(const std::shared_ptr<IMObject>& source) override;
  MResult ObjectClose() override;
  MResult ObjectFrameGet(MFramePtr& frame, const std::string& channel) override;

  // IMProps
  MResult PropsSet(const std::string& name, const std::string& value) override;
  MResult PropsGet(const std::string& name, std::string& value) override;

  // IMDevice
  MResult DeviceGetCount(const std::string& kind, int& count) override;
  MResult DeviceGetByIndex(const std::string& kind, int index, std::string& name,
                           std::string& description) override;
  MResult DeviceSet(const std::string& kind, const std::string& name, const std::string& params) override;
  MResult DeviceGet(const std::string& kind, std::string& name, std::string& params, int& index) override;
  MResult DeviceShowProps(const std::string& kind, const std::string& page, MAttributesPtr& props) override;

  // IMFormat
  MResult FormatVideoGetCount(eMFormatType type, int& count) override;
  MResult FormatVideoGetByIndex(eMFormatType type, int index, M_VID_PROPS& props, std::string& name) override;
  MResult FormatVideoSet(eMFormatType type, const M_VID_PROPS& props) override;
  MResult FormatVideoGet(eMFormatType type, M_VID_PROPS& props, int& index, std::string& name) override;
  MResult FormatAudioGetCount(eMFormatType type, int& count) override;
  MResult FormatAudioGetByIndex(eMFormatType type, int index, M_AUD_PROPS& props, std::string& name) override;
  MResult FormatAudioSet(eMFormatType type, const M_AUD_PROPS& props) override;
  MResult FormatAudioGet(eMFormatType type, M_AUD_PROPS& props, int& index, std::string& name) override;

  // IMPersist
  MResult PersistLoad(const std::string& type, const std::string& pathOrXml, const std::string& params) override;
  MResult PersistSaveToFile(const std::string& type, const std::string& path, const std::string& options) override;

  // IMAudio
  MResult AudioTracksGetCount(int& count) override;
  MResult AudioTrackGetByIndex(int index, std::shared_ptr<IMAudioTrack>& track) override;

  // The whole selection that persistence saves and restores.
  struct Selection {
    std::string videoDevice, videoParams;  // a device name, or a URL / file path
    std::string videoLine;
    int videoFormat = 0;                   // index in the device's input list
    std::string audioDevice, audioParams, audioLine;
    M_AUD_PROPS audioFormat{2, 48000, 32};
    std::map<std::string, std::string> props;
  };

 private:
  struct VideoEntry {
    std::string name;
    bool pattern = false;
    CaptureDevice device;
  };
  // One property page: what it lists, how it reads a value and how it applies one
  // (LivePropertyPages.cpp).
  struct PropertyPage;
  PropertyPage videoDevicePage();
  PropertyPage videoFormatPage();
  PropertyPage audioDevicePage();
  PropertyPage audioFormatPage();
  // A capture device's option kept in the selection's `params` text (Selection::videoParams or
  // Selection::audioParams): read under mutex_, or set (empty: removed) and the source reopened.
  std::string deviceOptionLocked(std::string Selection::*params, const std::string& name) const;
  void setDeviceOption(std::string Selection::*params, const std::string& name, const std::string& value);

  // LiveSourceSink, on the capture thread.
  void onFrame(SourceFrame&& frame) override;
  void onPassthrough(std::shared_ptr<const PassthroughStreams> streams) override;
  void onPacket(const AVPacket* pkt, bool video, int64_t captureTimeUs, int generation) override;
  void onSourceState(bool connected, const std::string& message) override;
  bool picturesWanted() const override { return core_.picturesWanted(); }

  // Under mutex_.
  void refreshVideoDevicesLocked();
  void refreshAudioDevicesLocked();
  const VideoEntry* currentVideoLocked() const;
  std::vector<std::pair<std::string, M_VID_PROPS>> inputVideoFormatsLocked() const;
  std::vector<std::string> videoLinesLocked() const;
  std::vector<std::string> audioLinesLocked() const;
  bool isUrlLocked() const;
  MResult validateLocked(const Selection& s) const;
  std::unique_ptr<LiveSource> makeSourceLocked();
  std::shared_ptr<ExternalAudio> makeAudioLocked();
  void startCaptureLocked();
  void stopCapture();
  std::string propLocked(const std::string& name) const;

  void restartSource();
  MResult startRecording();
  int64_t expectedBitRate(const RecorderOptions& ro);
  void stopRecording(bool wait);
  std::string saveXml(bool unicode);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;  // guards the selection, lists, props, source_
  Selection sel_;
  std::vector<VideoEntry> videoDevices_;
  std::vector<CaptureDevice> audioDevices_;
  bool listsLoaded_ = false;
  M_VID_PROPS convertVideo_{};
  M_AUD_PROPS convertAudio_{};
  int convertVideoIndex_ = -1, convertAudioIndex_ = -1;
  std::unique_ptr<LiveSource> source_;
  bool started_ = false;

  std::mutex audioMutex_;  // guards audio_ (read on the capture thread)
  std::shared_ptr<ExternalAudio> audio_;  // sound from a device of its own, or null
  int64_t startUs_ = 0;

  std::mutex recMutex_;  // guards recorder_ and passthrough_ (capture and control threads)
  std::shared_ptr<BufferRecorder> recorder_, lastRecorder_;
  std::shared_ptr<const PassthroughStreams> passthrough_;
  std::thread closer_;   // closes a stopped recorder without holding up the caller

  std::shared_ptr<AudioTrack> track_ = std::make_shared<AudioTrack>();
};

}  // namespace kv::media
