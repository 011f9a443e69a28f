#pragma once
// The picture-and-sound path shared by previews and screen outputs: receives a source's
// frames, scales and converts the pictures on its own thread to the size of the widget that
// shows them, and plays the sound on the default audio output. Internal to sdk/.
//
// Queue policy: every picture is shown, at the pace it was captured: pictures that arrive in a
// burst are spread out again by their capture intervals, held at most 0.3 s (up to a second
// of pictures wait; beyond that the oldest is dropped, counted). The
// widget keeps up to six converted pictures it has not painted yet and paints them in order;
// a seventh replaces the oldest, counted as dropped. The source is never held back.
//
// Threads: the widget calls (bind, fullScreen, showOnScreen, unbind, the destructor) belong to
// the user-interface thread; everything else may be called from any thread.

#include "sdk/MPlatform.h"
#include "sdk/preview/PreviewOverlay.h"

#include <memory>
#include <string>

class QScreen;
class QWidget;

namespace kv::media {

class PreviewEngine {
 public:
  explicit PreviewEngine(std::string logName);
  ~PreviewEngine();
  PreviewEngine(const PreviewEngine&) = delete;
  PreviewEngine& operator=(const PreviewEngine&) = delete;

  // Shows the pictures in a child of `parent` that fills it and follows its size.
  MResult bind(QWidget* parent);
  // A full-screen window on screen `monitor` (0-based), or back to the bound widget.
  MResult fullScreen(bool on, int monitor);
  // A frameless full-screen window on `screen`, titled `title` (the screen outputs).
  MResult showOnScreen(QScreen* screen, const std::string& title);
  void unbind();
  // The widget currently showing the pictures (full-screen window while full screen).
  QWidget* surface() const;

  MResult start(const std::shared_ptr<IMObject>& source);
  void stop();
  bool running() const;

  void setEnable(bool audio, bool video);
  void setVolumeDb(double db);
  MResult setProp(const std::string& name, const std::string& value);
  MResult getProp(const std::string& name, std::string& value) const;

  void addOverlay(const std::shared_ptr<PreviewOverlay>& overlay);
  bool removeOverlay(const std::shared_ptr<PreviewOverlay>& overlay);

  MFramePtr lastFrame() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::media
