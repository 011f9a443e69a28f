#pragma once
// The main window's level controls beside the two VU frames:
//  - a master-level track bar (TrackBarMasterLive / TrackBarMasterPlay, -20..+20 dB) that
//    applies one gain to every channel of its frame's object and remembers it in the
//    instance's settings ("MasterLevelLive" / "MasterLevelPlay");
//  - the "VU" check boxes (ChkVUREC / ChkVUPlay) that switch the media layer's own level
//    overlay on a preview picture. Their state is not stored.
// User-interface thread only.
//
// Wiring in the main window:
//   creation:  masterLive = new TMasterLevel(TrackBarMasterLive, FrameVU1, kChaveMasterLevelLive, this);
//              masterPlay = new TMasterLevel(TrackBarMasterPlay, FrameVU2, kChaveMasterLevelPlay, this);
//   set-up:    FrameVU1->SetControlledObject(m_objLive);  masterLive->FrameBound();
//              FrameVU2->SetControlledObject(m_pFile);    masterPlay->FrameBound();
//   "VU" boxes: on toggled(bool on), AplicarOverlayVU(<preview's IMProps>, on, kCorOverlayEntrada)
//              for ChkVUREC and kCorOverlaySaida for ChkVUPlay.
//   teardown:  FrameVU1/FrameVU2->SetControlledObject(nullptr) before any media object closes.

#include <QObject>
#include <QPointer>
#include <QString>

#include <string>

class QSlider;
class IMProps;
class TFrameVU;

inline const QString kChaveMasterLevelLive = QStringLiteral("MasterLevelLive");
inline const QString kChaveMasterLevelPlay = QStringLiteral("MasterLevelPlay");

// Links one master-level track bar to its VU frame and stored value. The bar stays inert until
// FrameBound(): moves before the frame's object is bound neither apply nor store anything.
class TMasterLevel : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMinimo = -20;
  static constexpr int kMaximo = 20;

  // Sets the bar's range to -20..+20 and listens to its changes. `chave` is the settings key.
  TMasterLevel(QSlider* trackBar, TFrameVU* frame, const QString& chave, QObject* parent = nullptr);

  // Call right after the engine set-up has bound the frame: arms the bar, then puts the stored
  // value into it, which applies it when it differs from the bar's position.
  void FrameBound();

  // The stored master level of `chave`: 0 when absent or not a whole number.
  static int LerValorGuardado(const QString& chave);

 public slots:
  // The bar's change handler: applies the position to the frame and stores it.
  void TrackBarChange(int Position);

 private:
  QPointer<QSlider> FTrackBar;
  QPointer<TFrameVU> FFrame;
  QString FChave;
  bool FReady = false;
};

inline constexpr const char* kCorOverlayEntrada = "red";  // input preview (ChkVUREC)
inline constexpr const char* kCorOverlaySaida = "blue";   // output preview (ChkVUPlay)

// Switches the level overlay of a preview on or off: "overlay_rms", "overlay_rms.ch",
// "overlay_rms.pos" and "overlay_rms.color" on the preview's IMProps. Results are not checked:
// the overlay is a picture aid and a refusal changes nothing else. Null preview: no-op.
void AplicarOverlayVU(IMProps* preview, bool ligado, const std::string& cor);
