/*
 * Ties a slider to a VU frame's gain and to a stored setting, and switches a preview's level
 * overlay. A slider move runs through TrackBarChange, which applies the gain and then writes the
 * setting. FrameBound restores the stored value along that same path, so the frame's object has to
 * be bound first, or the restored gain finds no track.
 */
#include "audio/MasterLevel.h"

#include <QSlider>

#include <exception>

#include "audio/UFrameVU.h"
#include "config/funcoes.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "sdk/MPlatform.h"

namespace {
constexpr const char* kLog = "vu";
}

TMasterLevel::TMasterLevel(QSlider* trackBar, TFrameVU* frame, const QString& chave, QObject* parent)
    : QObject(parent), FTrackBar(trackBar), FFrame(frame), FChave(chave) {
  if (FTrackBar) {
    FTrackBar->setRange(kMinimo, kMaximo);
    connect(FTrackBar, &QSlider::valueChanged, this, &TMasterLevel::TrackBarChange);
  }
}

int TMasterLevel::LerValorGuardado(const QString& chave) {
  try {
    return LenientInt(registrar(QStringLiteral("ler"), chave, QStringLiteral("0")), 0);
  } catch (const std::exception& e) {
    kv::log::warning(kLog, std::string("master level not read: ") + e.what());
    return 0;
  }
}

void TMasterLevel::FrameBound() {
  // Armed before setValue below, because TrackBarChange drops the resulting valueChanged while
  // this is false. With the bar at 0, a stored 35 becomes position 20, which is applied and
  // written back.
  FReady = true;
  if (!FTrackBar) return;
  // setValue emits valueChanged only when the position moves, and the slider keeps a stored
  // value outside -20..+20 at the nearest end.
  FTrackBar->setValue(LerValorGuardado(FChave));
}

void TMasterLevel::TrackBarChange(int Position) {
  if (!FReady) return;
  try {
    // The gain goes first: if applying it throws, the position is not stored.
    if (FFrame) FFrame->ApplyMasterGain(Position);
    registrar(QStringLiteral("escrever"), FChave, QString::number(Position));
  } catch (const std::exception& e) {
    kv::log::warning(kLog, std::string("master level not stored: ") + e.what());
  } catch (...) {
    kv::log::warning(kLog, "master level not stored");
  }
}

void AplicarOverlayVU(IMProps* preview, bool ligado, const std::string& cor) {
  if (!preview) return;
  const std::string v = ligado ? "1" : "0";
  kv::log::ifFailed("vu", "PropsSet overlay_rms", preview->PropsSet("overlay_rms", v));
  kv::log::ifFailed("vu", "PropsSet overlay_rms.ch", preview->PropsSet("overlay_rms.ch", v));
  kv::log::ifFailed("vu", "PropsSet overlay_rms.pos", preview->PropsSet("overlay_rms.pos", "0.01"));
  kv::log::ifFailed("vu", "PropsSet overlay_rms.color", preview->PropsSet("overlay_rms.color", cor));
}
