#pragma once
// The sixteen-channel VU meter of one media object: sixteen channel strips side by side, a
// level scale in dB on the left and a gain scale on the right. Every 100 ms it reads the
// per-channel loudness that the media layer attached to the object's latest frame (before and
// after the object's gain and mute) and writes it into the strips. Gain drags and mute toggles
// on a strip become calls on the object's last audio track; a master gain applies one gain to
// all channels.
//
// User-interface thread only: the timer, the mouse and every media call run there, and none
// of those calls waits on media work.

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <array>
#include <memory>
#include <vector>

#include "audio/MAudioChannel.h"
#include "sdk/MPlatform.h"

class TFrameVU : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int ChannelCount READ ChannelCount WRITE SetChannelCount)

 public:
  static constexpr int kStrips = 16;
  static constexpr int kUpdateIntervalMs = 100;
  // Every gain and mute call of the frame ramps over this many seconds.
  static constexpr double kChangeTime = 0.1;
  // What an idle strip shows.
  static constexpr double kSilence = -60.0;

  static const std::array<const char*, 5> LEVEL_LABELS;
  static const std::array<const char*, 5> GAIN_LABELS;

  explicit TFrameVU(QWidget* parent = nullptr);
  ~TFrameVU() override;

  // Binds the frame to a media object (any of its interfaces) or, with null, unbinds it.
  // Binding replaces everything held from a previous object; the strips keep their picture
  // until the rebuild. An object without IMAudio leaves the timer off.
  void SetControlledObject(const std::shared_ptr<IMObject>& AObject);
  template <class T>
  void SetControlledObject(const std::shared_ptr<T>& AObject) {
    SetControlledObject(std::dynamic_pointer_cast<IMObject>(AObject));
  }

  // Rebuilds the strips for the current size (after the window's layout changed).
  void Relayout();

  // Sets every channel of the bound track to dblGain dB and moves the markers of the valid
  // channels with it. Does nothing without a track.
  void ApplyMasterGain(double dblGain);

  // Plain stores into strip Index (no repaint); an index out of range is ignored.
  void SetLevel(int Index, double Value);
  void SetLevelOrg(int Index, double Value);
  // The strip, or null when Index is out of range.
  TAudioChannel* GetChannel(int Index) const;

  int ChannelCount() const { return FChannelCount; }
  void SetChannelCount(int Value);

  // Number of valid output channels seen at the last rebuild, -1 before the first.
  int RealChannelCount() const { return FRealChannelCount; }
  bool Bound() const { return FMObject != nullptr; }
  bool HasTrack() const { return FMAudioTrack != nullptr; }
  bool TimerActive() const { return FTimer.isActive(); }
  int LeftIndent() const { return FLeftIndent; }
  QSize sizeHint() const override { return QSize(320, 120); }
  int RightIndent() const { return FRightIndent; }

  // Colours and segment height copied into every strip at the next rebuild.
  QColor ColorLevelBack{0x24, 0x29, 0x30};
  QColor ColorLevelOrg{0xC0, 0xC0, 0xC0};
  QColor ColorLevelHi{0xFF, 0x00, 0x00};
  QColor ColorLevelMid{0xFF, 0xFF, 0x00};
  QColor ColorLevelLo{0x00, 0xFF, 0x00};
  QColor ColorGainSlider{0xFF, 0x00, 0x00};
  float Risk = 5.0f;

 public slots:
  // One refresh of the levels; the timer calls it every 100 ms while bound.
  void TimerUpdate();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private slots:
  void ChannelGainChanged(TAudioChannel* Sender, Qt::MouseButton Button);
  void ChannelEnableChanged(TAudioChannel* Sender);

 private:
  void UpdateControl();
  void RecalcIndents();
  void PlaceChannels();
  QFont ScaleFont() const;
  // Loudness of the bound object's latest frame; false when there is none.
  bool ReadLoudness(M_AV_PROPS& props) const;
  int IndexOf(const TAudioChannel* strip) const;
  void ReleaseObject();

  std::vector<TAudioChannel*> FChannels;
  int FChannelCount = 2;
  std::shared_ptr<IMObject> FMObject;
  std::shared_ptr<IMAudio> FMAudio;
  std::shared_ptr<IMAudioTrack> FMAudioTrack;
  QTimer FTimer;
  int FLeftIndent = 0;
  int FRightIndent = 0;
  int FRealChannelCount = -1;
};
