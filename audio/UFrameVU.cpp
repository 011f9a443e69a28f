/*
 * Runs a sixteen-strip level meter for one media object. Binding stores the object, looks up its
 * last audio track, builds the strips and starts a timer. On a tick, the loudness of the latest
 * frame goes into the strips, and a changed channel count first triggers a rebuild. In the other
 * direction, a strip's signals are turned into gain and mute calls on the held track.
 * FRealChannelCount links the two paths: it records the count the strips were built for, and -1
 * makes the next readable frame rebuild them.
 */
#include "audio/UFrameVU.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <exception>

#include "platform/Log.h"
#include "platform/LogResult.h"

namespace {
constexpr const char* kLog = "vu";
}

// Both scales share five evenly spaced rows, one per quarter of the bar. That suits the level bars
// too: -30 dB sits at one quarter of the height, and above it each 10 dB takes another quarter.
const std::array<const char*, 5> TFrameVU::LEVEL_LABELS = {"0dB", "-10", "-20", "-30", "-60"};
const std::array<const char*, 5> TFrameVU::GAIN_LABELS = {"+20", "+10", "0dB", "-10", "-20"};

TFrameVU::TFrameVU(QWidget* parent) : QWidget(parent) {
  // Qt does not erase the background with this attribute set, so paintEvent must cover the whole
  // widget itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  FTimer.setInterval(kUpdateIntervalMs);
  connect(&FTimer, &QTimer::timeout, this, &TFrameVU::TimerUpdate);
}

TFrameVU::~TFrameVU() {
  FTimer.stop();
  ReleaseObject();
}

void TFrameVU::ReleaseObject() {
  FTimer.stop();
  FMObject.reset();
  FMAudioTrack.reset();
  FMAudio.reset();
}

void TFrameVU::SetControlledObject(const std::shared_ptr<IMObject>& AObject) {
  // Nothing of a previous object survives a new binding: gain and mute calls must never
  // reach the old object's track, and the new object's first frame forces a rebuild.
  ReleaseObject();
  FRealChannelCount = -1;
  if (!AObject) return;

  FMObject = AObject;
  FMAudio = std::dynamic_pointer_cast<IMAudio>(AObject);
  if (!FMAudio) return;
  int count = 0;
  // The last track is the one controlled: with three tracks, index 2. If the lookup fails the
  // frame stays bound without a track, and levels are still shown.
  if (FMAudio->AudioTracksGetCount(count).ok() && count > 0) {
    std::shared_ptr<IMAudioTrack> track;
    if (FMAudio->AudioTrackGetByIndex(count - 1, track).ok()) FMAudioTrack = std::move(track);
  }
  UpdateControl();
  FTimer.start();
}

void TFrameVU::Relayout() { UpdateControl(); }

void TFrameVU::ApplyMasterGain(double dblGain) {
  if (!FMAudioTrack) return;
  // Channel index -1 addresses all channels of the track in one call.
  kv::log::ifFailed("vu", "TrackGainSet", FMAudioTrack->TrackGainSet(-1, dblGain, kChangeTime));
  // Before the first rebuild FRealChannelCount is -1, so no marker moves although the track has
  // already been given the gain.
  for (int i = 0; i < static_cast<int>(FChannels.size()) && i < FRealChannelCount; ++i) {
    FChannels[i]->SetGain(dblGain);
    FChannels[i]->update();
  }
}

void TFrameVU::SetLevel(int Index, double Value) {
  if (TAudioChannel* c = GetChannel(Index)) c->SetLevelValue(Value);
}

void TFrameVU::SetLevelOrg(int Index, double Value) {
  if (TAudioChannel* c = GetChannel(Index)) c->SetLevelOrgValue(Value);
}

TAudioChannel* TFrameVU::GetChannel(int Index) const {
  if (Index < 0 || Index >= static_cast<int>(FChannels.size())) return nullptr;
  return FChannels[Index];
}

void TFrameVU::SetChannelCount(int Value) {
  if (Value == FChannelCount) return;
  FChannelCount = Value;
  UpdateControl();
}

int TFrameVU::IndexOf(const TAudioChannel* strip) const {
  const auto it = std::find(FChannels.begin(), FChannels.end(), strip);
  return it == FChannels.end() ? -1 : static_cast<int>(it - FChannels.begin());
}

bool TFrameVU::ReadLoudness(M_AV_PROPS& props) const {
  if (!FMObject) return false;
  MFramePtr frame;
  if (!FMObject->ObjectFrameGet(frame, std::string()).ok() || !frame) return false;
  return frame->FrameAVPropsGet(props).ok();
}

QFont TFrameVU::ScaleFont() const {
  QFont f = font();
  // A Qt font carries either a point or a pixel size, the other reading -1, so whichever is set
  // gets reduced. Size 10 becomes 9, 8 stays 8, and a smaller one is raised to 8.
  if (f.pointSize() > 0)
    f.setPointSize(std::max(f.pointSize() - 1, 8));
  else if (f.pixelSize() > 0)
    f.setPixelSize(std::max(f.pixelSize() - 1, 8));
  return f;
}

void TFrameVU::RecalcIndents() {
  // Measures with the same font that paintEvent draws with; a different one would make the indents
  // too narrow or too wide for the labels.
  const QFontMetrics fm(ScaleFont());
  auto widest = [&fm](const std::array<const char*, 5>& labels) {
    int w = 0;
    for (const char* l : labels) w = std::max(w, fm.horizontalAdvance(QString::fromLatin1(l)));
    return w;
  };
  FLeftIndent = widest(LEVEL_LABELS) + 4;
  FRightIndent = widest(GAIN_LABELS) + 4;
}

void TFrameVU::PlaceChannels() {
  // Integer division leaves up to 15 pixels unused at the right. With a width of 320 and indents
  // of 30 each, 260 / 16 gives strips of 16 pixels and 4 left over.
  int channelWidth = (width() - FLeftIndent - FRightIndent) / kStrips;
  if (channelWidth <= 4) channelWidth = 4;
  for (int i = 0; i < static_cast<int>(FChannels.size()); ++i)
    FChannels[i]->setGeometry(i * channelWidth + FLeftIndent, 0, channelWidth, height());
}

void TFrameVU::UpdateControl() {
  // A rebuild skipped for lack of size leaves FRealChannelCount alone, so after a new binding the
  // ticks keep retrying until the frame has a size.
  if (width() == 0 || height() == 0 || !FMObject) return;

  int nChOut = 0;
  M_AV_PROPS props;
  // Without a readable frame the count is 0 and all strips start disabled. When a later tick
  // reports 2 channels, 2 differs from 0 and the strips are rebuilt.
  if (ReadLoudness(props)) nChOut = props.ancData.audOutput.nValidChannels;
  FRealChannelCount = nChOut;

  bool bTrackOk = false;
  if (FMAudio) {
    int count = 0;
    if (FMAudio->AudioTracksGetCount(count).ok() && count > 0) {
      std::shared_ptr<IMAudioTrack> track;
      bTrackOk = FMAudio->AudioTrackGetByIndex(count - 1, track).ok() && track;
      // The held track is replaced only on success, so bTrackOk also guarantees the non-null track
      // that the reads below rely on.
      if (bTrackOk) FMAudioTrack = std::move(track);
    }
  }

  RecalcIndents();

  // No strip is on the call stack here: rebuilds come from the timer, binding and layout,
  // never from a strip's own event.
  for (TAudioChannel* c : FChannels) delete c;
  FChannels.assign(kStrips, nullptr);
  FChannelCount = kStrips;

  for (int i = 0; i < kStrips; ++i) {
    auto* c = new TAudioChannel(this);
    c->setObjectName(QStringLiteral("AudioChannel%1").arg(i));
    c->SetColorLevelBack(ColorLevelBack);
    c->SetColorLevelOrg(ColorLevelOrg);
    c->SetColorLevelHi(ColorLevelHi);
    c->SetColorLevelMid(ColorLevelMid);
    c->SetColorLevelLo(ColorLevelLo);
    c->SetColorGainSlider(ColorGainSlider);
    c->SetRisk(Risk);
    connect(c, &TAudioChannel::OnGainChanged, this, &TFrameVU::ChannelGainChanged);
    connect(c, &TAudioChannel::OnEnableChanged, this, &TFrameVU::ChannelEnableChanged);

    // Strips past the valid channels are disabled, which also keeps mouse input from them.
    if (i >= nChOut) {
      c->SetGain(0.0);
      c->SetChannelEnabled(false);
      c->SetLevelValue(kSilence);
      c->SetLevelOrgValue(kSilence);
      c->setEnabled(false);
    } else if (bTrackOk) {
      double gain = 0.0;
      // A failed read falls back to 0 dB, and below to not muted, so the strip never shows an
      // undefined value.
      if (!FMAudioTrack->TrackGainGet(i, gain).ok()) gain = 0.0;
      bool mute = false;
      if (!FMAudioTrack->TrackMuteGet(i, mute).ok()) mute = false;
      c->SetGain(gain);
      c->SetChannelEnabled(!mute);
    } else {
      c->SetGain(0.0);
      c->SetChannelEnabled(true);
    }
    FChannels[i] = c;
  }
  PlaceChannels();
  // Children created after their parent is already visible stay hidden until shown explicitly.
  for (TAudioChannel* c : FChannels) c->show();
  update();
}

void TFrameVU::TimerUpdate() {
  try {
    M_AV_PROPS props;
    if (!ReadLoudness(props)) return;
    const int nValid = props.ancData.audOutput.nValidChannels;
    // This may delete and recreate all strips, so strip pointers are fetched only afterwards, in
    // the loop.
    if (nValid != FRealChannelCount) UpdateControl();

    const int nSlots = static_cast<int>(std::size(props.ancData.audOutput.arrVUMeter));
    for (int i = 0; i < static_cast<int>(FChannels.size()); ++i) {
      TAudioChannel* c = FChannels[i];
      const bool valid = i < nValid && i < nSlots;
      const double level = valid ? props.ancData.audOutput.arrVUMeter[i] : kSilence;
      const double original = valid ? props.ancData.audOriginal.arrVUMeter[i] : kSilence;
      // Sixteen strips on each side ten times a second: only those whose bars move repaint.
      const bool repaint = c->BarsDiffer(level, original);
      // Stored after the comparison, which needs the levels the strip still holds.
      c->SetLevelValue(level);
      c->SetLevelOrgValue(original);
      if (repaint) c->update();
      c->setEnabled(valid);
    }
  } catch (const std::exception& e) {
    // A bad tick only costs one refresh; the next one tries again.
    kv::log::debug(kLog, std::string("level refresh skipped: ") + e.what());
  } catch (...) {
    kv::log::debug(kLog, "level refresh skipped");
  }
}

void TFrameVU::ChannelGainChanged(TAudioChannel* Sender, Qt::MouseButton Button) {
  const int index = IndexOf(Sender);
  if (index < 0 || !FMAudioTrack) return;
  // The right button applies the gain to all channels; the others change just the dragged one.
  const bool bAllChange = Button == Qt::RightButton;
  kv::log::ifFailed("vu", "TrackGainSet", FMAudioTrack->TrackGainSet(bAllChange ? -1 : index, Sender->Gain(), kChangeTime));
  if (!bAllChange) return;
  // All markers follow what the track reports, which may differ from the dragged value.
  for (int i = 0; i < static_cast<int>(FChannels.size()); ++i) {
    double gain = 0.0;
    // A channel whose gain cannot be read keeps its marker where it was.
    if (FMAudioTrack->TrackGainGet(i, gain).ok()) FChannels[i]->SetGain(gain);
  }
}

void TFrameVU::ChannelEnableChanged(TAudioChannel* Sender) {
  const int index = IndexOf(Sender);
  if (index < 0 || !FMAudioTrack) return;
  // Mute is the inverse of the strip's enabled state.
  kv::log::ifFailed("vu", "TrackMuteSet", FMAudioTrack->TrackMuteSet(index, !Sender->ChannelEnabled(), kChangeTime));
}

void TFrameVU::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Strips follow the frame's size between rebuilds, so a layout pass never leaves them at
  // an old geometry; reading gains and levels again is left to the rebuild.
  PlaceChannels();
}

void TFrameVU::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QFont f = ScaleFont();
  p.setFont(f);
  const QFontMetrics fm(f);
  const int fontHeight = fm.height();
  // Leaves out the 20-pixel toggle band of the strips. With a height of 120 and a font height of
  // 16, fMax is 92 and step 23, putting the labels at 0, 23, 46, 69 and 92.
  const double fMax = (height() - 20) - fontHeight / 2.0;
  const double step = fMax / 4.0;

  p.fillRect(rect(), Qt::black);
  p.setPen(Qt::white);
  p.setBackgroundMode(Qt::TransparentMode);
  const int W = width();
  for (int i = 0; i < 5; ++i) {
    const int y = static_cast<int>(std::nearbyint(i * step));
    p.drawText(QRect(4, y, FLeftIndent - 4, fontHeight), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
               QString::fromLatin1(LEVEL_LABELS[i]));
    p.drawText(QRect(W - FRightIndent, y, FRightIndent - 4, fontHeight),
               Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine, QString::fromLatin1(GAIN_LABELS[i]));
  }
}
