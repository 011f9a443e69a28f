#include "sdk/preview/PreviewEngine.h"
#include "sdk/Clock.h"

#include "platform/Log.h"
#include "platform/LogResult.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"
#include "sdk/preview/AudioOutput.h"
#include "platform/ThreadName.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libswscale/swscale.h>
}

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::media {

namespace {

// Pictures converted for a widget wait here until it paints them, oldest first. Six cover the
// user-interface thread being held up for about 0.2 s (a busy machine, a window being moved)
// without losing a picture; a seventh replaces the oldest, counted as dropped.
constexpr size_t kMaxUnpainted = 6;

// What one widget shows: the converted pictures not painted yet, the one painted last, and
// the size it wants. Shared between the widget (user-interface thread) and the converter.
struct SurfaceShared {
  std::mutex mutex;
  std::deque<QImage> unpainted;
  QImage current;             // painted last (painted again when the widget is exposed)
  bool updateQueued = false;  // a repaint request is on its way
  QSize size;                 // device pixels
  QPointer<QWidget> widget;   // dereferenced on the user-interface thread only
  std::atomic<uint64_t> painted{0};
  std::atomic<uint64_t> dropped{0};
};

class VideoSurface final : public QWidget {
 public:
  VideoSurface(QWidget* parent, std::shared_ptr<SurfaceShared> shared)
      : QWidget(parent), shared_(std::move(shared)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    shared_->widget = this;
    if (parent) {
      parent->installEventFilter(this);
      setGeometry(parent->rect());
    }
  }
  // What Esc or a double-click on this window does; set only on a preview's full-screen
  // window (a screen output is not the operator's to close).
  std::function<void()> onLeave;

  void syncSize() {
    std::lock_guard lock(shared_->mutex);
    qreal dpr = devicePixelRatioF();
    shared_->size = QSize(qRound(width() * dpr), qRound(height() * dpr));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
  }
  void resizeEvent(QResizeEvent*) override { syncSize(); }
  void keyPressEvent(QKeyEvent* event) override {
    if (onLeave && event->key() == Qt::Key_Escape) {
      event->accept();
      leaveLater();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (onLeave) {
      event->accept();
      leaveLater();
      return;
    }
    QWidget::mouseDoubleClickEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QImage img;
    bool fresh = false, more = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->unpainted.empty()) {
        shared_->current = std::move(shared_->unpainted.front());
        shared_->unpainted.pop_front();
        fresh = true;
        more = !shared_->unpainted.empty();
      }
      img = shared_->current;
    }
    // Pictures that waited while this thread was busy are painted one after the other.
    if (more) update();
    QPainter p(this);
    if (img.isNull()) {
      p.fillRect(rect(), Qt::black);
      return;
    }
    if (fresh) shared_->painted.fetch_add(1);
    QSize want = size();
    if (img.size() != want * devicePixelRatioF()) p.fillRect(rect(), Qt::black);
    p.drawImage(QRect(QPoint(0, 0), img.size() / devicePixelRatioF()), img);
  }

 private:
  // Leaving deletes this window, so it happens after the event that asked for it; a window
  // deleted first takes the queued call with it.
  void leaveLater() {
    QMetaObject::invokeMethod(this, [this] { if (onLeave) onLeave(); }, Qt::QueuedConnection);
  }

  std::shared_ptr<SurfaceShared> shared_;
};

// Deinterlacer: yadif over every frame (sources do not always flag interlacing), rebuilt
// whenever the picture format changes.
class Deinterlacer {
 public:
  AVFramePtr process(const AVFrame* in) {
    if (!graph_ || in->width != w_ || in->height != h_ || in->format != fmt_) {
      if (!build(in)) return refFrame(in);
    }
    AVFramePtr copy = refFrame(in);
    copy->pts = pts_++;
    if (av_buffersrc_add_frame(src_, copy.get()) < 0) return refFrame(in);
    AVFramePtr out = makeFrame();
    // yadif answers one frame behind; until then the picture passes as it is.
    if (av_buffersink_get_frame(sink_, out.get()) < 0) return refFrame(in);
    return out;
  }

 private:
  bool build(const AVFrame* in) {
    graph_.reset(avfilter_graph_alloc());
    w_ = in->width;
    h_ = in->height;
    fmt_ = in->format;
    char args[256];
    AVRational sar = in->sample_aspect_ratio.num ? in->sample_aspect_ratio : AVRational{1, 1};
    snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=%d/%d", w_, h_,
             fmt_, sar.num, sar.den);
    if (avfilter_graph_create_filter(&src_, avfilter_get_by_name("buffer"), "in", args, nullptr, graph_.get()) < 0)
      return fail();
    if (avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph_.get()) < 0)
      return fail();
    AVFilterContext* yadif = nullptr;
    if (avfilter_graph_create_filter(&yadif, avfilter_get_by_name("yadif"), "deint",
                                     "mode=send_frame:parity=auto:deint=all", nullptr, graph_.get()) < 0)
      return fail();
    if (avfilter_link(src_, 0, yadif, 0) < 0 || avfilter_link(yadif, 0, sink_, 0) < 0) return fail();
    if (avfilter_graph_config(graph_.get(), nullptr) < 0) return fail();
    return true;
  }
  bool fail() {
    graph_.reset();
    return false;
  }
  struct GraphDeleter {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
  };
  std::unique_ptr<AVFilterGraph, GraphDeleter> graph_;
  AVFilterContext* src_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  int w_ = 0, h_ = 0, fmt_ = -1;
  int64_t pts_ = 0;
};

// Level of each channel of the frame's audio in dBFS.
std::vector<float> levelsOf(const Frame& f) {
  std::vector<float> out;
  const AVFrame* a = f.audio();
  if (a && a->format == AV_SAMPLE_FMT_FLTP && a->nb_samples > 0) {
    for (int c = 0; c < a->ch_layout.nb_channels; ++c) {
      const float* s = reinterpret_cast<const float*>(a->extended_data[c]);
      double sum = 0;
      for (int i = 0; i < a->nb_samples; ++i) sum += double(s[i]) * s[i];
      double rms = std::sqrt(sum / a->nb_samples);
      out.push_back(rms > 1e-5 ? static_cast<float>(20 * std::log10(rms)) : -100.f);
    }
  } else {
    const M_AUD_LOUDNESS& l = f.props.ancData.audOutput;
    for (int c = 0; c < std::min(l.nValidChannels, 32); ++c) out.push_back(l.arrVUMeter[c]);
  }
  return out;
}

}  // namespace

struct PreviewEngine::Impl {
  std::string log;
  // User-interface thread.
  QPointer<QWidget> parent;
  QPointer<VideoSurface> embedded;
  QPointer<VideoSurface> fullscreen;
  std::shared_ptr<SurfaceShared> embeddedShared, fullShared;

  // Shared with the converter.
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::shared_ptr<SurfaceShared> active;
  // Pictures waiting to be converted, each with the moment it is due (steady clock, us).
  struct Queued {
    MFramePtr frame;
    int64_t dueUs = 0;
  };
  std::deque<Queued> queue;
  // The capture time and due moment of the picture queued last (see dueOf).
  int64_t lastCaptureUs = 0;
  int64_t lastDueUs = 0;
  MFramePtr last;
  bool stop = false;
  bool audioOn = false, videoOn = true;
  bool letterBox = false, deinterlace = false;
  bool rms = false;
  int rmsChannels = 0;
  double rmsPos = 0.01;
  QColor rmsColor = QColor(0, 200, 0);
  std::vector<std::shared_ptr<PreviewOverlay>> overlays;
  std::atomic<uint64_t> frames{0}, converted{0}, dropped{0};

  std::weak_ptr<IMObject> source;
  uint64_t sinkId = 0;
  struct Gate {
    std::mutex mutex;
    Impl* impl = nullptr;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::thread thread;
  AudioOutput audio;

  // Converter-thread only.
  // Pixels the unscaled conversion's vector code may go past a row's end: libswscale 5.1's
  // SSSE3 code works in groups of 16; twice that leaves room for wider code.
  static constexpr int kGroup = 32;
  SwsContextPtr sws;     // the picture to planar 4:2:0 at its size in the panel
  SwsContextPtr toRgb;   // that to the panel's pixels
  AVFramePtr scaled;
  Deinterlacer deint;

  // Sources do not deliver at an even pace: a network source holds its pictures until their
  // sound has arrived, and MPEG-TS carries sound in packets of several frames, so pictures come
  // in bursts of five or six. Shown as they came, all but the last of each burst were replaced
  // before they were painted. So each picture is due one capture interval after the one
  // before it (spreading a burst out again at the pace it was captured), never before it
  // arrived, and never more than kMaxHoldUs after it arrived (a source that sends faster than
  // its capture times say is shown at the pace it arrives). A capture time that goes back or
  // jumps ahead (a seek, a skip, black) puts the picture up at once.
  static constexpr int64_t kMaxHoldUs = 300'000;
  static constexpr int64_t kMaxIntervalUs = 100'000;
  // Up to a second of pictures wait for conversion; beyond that (a converter that cannot keep
  // up) the oldest is dropped and counted.
  static constexpr size_t kMaxQueued = 30;

  // Under mutex.
  int64_t dueOf(const MFramePtr& f, int64_t now) {
    const int64_t capture = f->FrameCaptureTimeUs();
    const int64_t interval = capture - lastCaptureUs;
    lastCaptureUs = capture;
    int64_t due = now;
    if (capture > 0 && interval > 0 && interval <= kMaxIntervalUs)
      due = std::clamp(lastDueUs + interval, now, now + kMaxHoldUs);
    lastDueUs = due;
    return due;
  }

  void onFrame(const MFramePtr& f) {
    frames.fetch_add(1);
    std::vector<std::shared_ptr<PreviewOverlay>> ov;
    bool sound;
    {
      std::lock_guard lock(mutex);
      queue.push_back({f, dueOf(f, monotonicUs())});
      if (queue.size() > kMaxQueued) {
        queue.pop_front();
        dropped.fetch_add(1);
      }
      last = f;
      ov = overlays;
      sound = audioOn;
    }
    cv.notify_one();
    for (auto& o : ov) o->overlayFrame(f);
    if (sound)
      if (const Frame* fr = dynamic_cast<const Frame*>(f.get()); fr && fr->audio()) audio.push(fr->audio());
  }

  void run() {
    while (true) {
      MFramePtr f;
      std::shared_ptr<SurfaceShared> target;
      bool lb, di, showRms, video;
      int rmsCh;
      double pos;
      QColor colour;
      std::vector<std::shared_ptr<PreviewOverlay>> ov;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stop || !queue.empty(); });
        if (stop) return;
        const int64_t wait = queue.front().dueUs - monotonicUs();
        if (wait > 0) {
          // Woken early by a new picture or by stop: look again.
          cv.wait_for(lock, std::chrono::microseconds(wait));
          continue;
        }
        f = std::move(queue.front().frame);
        queue.pop_front();
        target = active;
        lb = letterBox;
        di = deinterlace;
        showRms = rms;
        rmsCh = rmsChannels;
        pos = rmsPos;
        colour = rmsColor;
        ov = overlays;
        video = videoOn;
      }
      if (!video || !target) continue;
      const Frame* fr = dynamic_cast<const Frame*>(f.get());
      if (!fr || !fr->video()) continue;
      QSize size;
      {
        std::lock_guard lock(target->mutex);
        size = target->size;
      }
      if (size.isEmpty()) continue;
      QImage img = convert(*fr, size, lb, di);
      if (img.isNull()) continue;
      QRect picture = pictureRect(*fr, size, lb);
      if (showRms || !ov.empty()) {
        QPainter p(&img);
        if (showRms) paintLevels(p, picture, levelsOf(*fr), rmsCh, pos, colour);
        for (auto& o : ov) o->overlayPaint(p, picture);
      }
      converted.fetch_add(1);
      bool post = false;
      QPointer<QWidget> w;
      {
        std::lock_guard lock(target->mutex);
        target->unpainted.push_back(std::move(img));
        if (target->unpainted.size() > kMaxUnpainted) {
          target->unpainted.pop_front();
          target->dropped.fetch_add(1);
        }
        if (!target->updateQueued) {
          target->updateQueued = true;
          post = true;
        }
        w = target->widget;
      }
      if (post && qApp) {
        QMetaObject::invokeMethod(qApp, [target, w] {
          {
            std::lock_guard lock(target->mutex);
            target->updateQueued = false;
          }
          if (w) w->update();
        }, Qt::QueuedConnection);
      }
    }
  }

  static QRect pictureRect(const Frame& fr, QSize size, bool letterBox) {
    if (!letterBox) return QRect(QPoint(0, 0), size);
    const AVFrame* pic = fr.video();
    double dar;
    if (fr.props.vidProps.nAspectX > 0 && fr.props.vidProps.nAspectY > 0) {
      dar = double(fr.props.vidProps.nAspectX) / fr.props.vidProps.nAspectY;
    } else {
      double sar = pic->sample_aspect_ratio.num ? av_q2d(pic->sample_aspect_ratio) : 1.0;
      dar = double(pic->width) * sar / pic->height;
    }
    int w = size.width(), h = size.height();
    if (double(w) / h > dar) w = std::max(1, int(std::lround(h * dar)));
    else h = std::max(1, int(std::lround(w / dar)));
    return QRect((size.width() - w) / 2, (size.height() - h) / 2, w, h);
  }

  QImage convert(const Frame& fr, QSize size, bool letterBox, bool deinterlaceOn) {
    AVFramePtr held;
    const AVFrame* pic = fr.video();
    if (deinterlaceOn) {
      held = deint.process(pic);
      if (held) pic = held.get();
    }
    const QRect r = pictureRect(fr, size, letterBox);
    // Two passes: the fast bilinear scaler to planar 4:2:0 at the picture's size, then the
    // unscaled conversion to RGB, which has vector code that the scaler's RGB output lacks.
    // 720p to the 784x442 panel: 0.45 ms a picture instead of 0.60 in one pass (1080p: 0.80
    // instead of 0.91), two previews at 29.97 a second. A preview does not need the exact
    // filter.
    const AVFrame* planar = pic;
    const int whole = (r.width() + kGroup - 1) / kGroup * kGroup;  // what the conversion may touch of a row
    if (pic->format != AV_PIX_FMT_YUV420P || pic->width != r.width() || pic->height != r.height() ||
        pic->linesize[0] < whole || pic->linesize[1] < whole / 2 || pic->linesize[2] < whole / 2) {
      if (!scaled || scaled->width != r.width() || scaled->height != r.height()) {
        scaled = makeFrame();
        scaled->width = r.width();
        scaled->height = r.height();
        scaled->format = AV_PIX_FMT_YUV420P;
        if (av_frame_get_buffer(scaled.get(), 64) < 0) {
          scaled.reset();
          return {};
        }
      }
      sws.reset(sws_getCachedContext(sws.release(), pic->width, pic->height,
                                     static_cast<AVPixelFormat>(pic->format), r.width(), r.height(),
                                     AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
      if (!sws) return {};
      sws_scale(sws.get(), pic->data, pic->linesize, 0, pic->height, scaled->data, scaled->linesize);
      planar = scaled.get();
    }
    toRgb.reset(sws_getCachedContext(toRgb.release(), r.width(), r.height(), AV_PIX_FMT_YUV420P, r.width(),
                                     r.height(), AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
    if (!toRgb) return {};
    QImage img = panelImage(size);
    if (img.isNull()) return {};
    if (r.size() != size) img.fill(Qt::black);
    uint8_t* dst[4] = {img.bits() + r.y() * img.bytesPerLine() + r.x() * 4, nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(img.bytesPerLine()), 0, 0, 0};
    sws_scale(toRgb.get(), planar->data, planar->linesize, 0, r.height(), dst, dstStride);
    // The x86 conversion reads and writes a row in whole groups of pixels, past the picture's
    // width: libswscale 5.1's SSSE3 code goes up to 15 pixels past it, further than its own
    // check of the pitch allows for, and leaves the last few unconverted where the pitch has
    // no room at all. The image's rows have room past the panel's edge, and what it wrote past
    // the picture, into a pillar-box bar, is made black again.
    const int over = std::min(whole, size.width() - r.x()) - r.width();
    if (over > 0) {
      for (int y = r.y(); y <= r.bottom(); ++y)
        std::fill_n(reinterpret_cast<uint32_t*>(img.scanLine(y)) + r.x() + r.width(), over, 0xff000000u);
    }
    return img;
  }

  // A panel-sized picture whose rows run a group of pixels past the panel's edge.
  static QImage panelImage(QSize size) {
    const qsizetype pitch = qsizetype(size.width() + kGroup) * 4;
    auto* bits = static_cast<uchar*>(std::malloc(size_t(pitch) * size.height()));
    if (!bits) return {};
    return QImage(bits, size.width(), size.height(), pitch, QImage::Format_RGB32, std::free, bits);
  }

  static void paintLevels(QPainter& p, const QRect& picture, const std::vector<float>& levels,
                          int channels, double pos, const QColor& colour) {
    int n = static_cast<int>(levels.size());
    if (channels > 0) n = std::min(n, channels);
    if (n <= 0) return;
    const int barW = std::max(3, picture.width() / 120);
    const int gap = std::max(1, barW / 3);
    const int full = picture.height() * 8 / 10;
    const int bottom = picture.bottom() - picture.height() / 10;
    int x = picture.x() + static_cast<int>(pos * picture.width());
    for (int c = 0; c < n; ++c) {
      // -60 dBFS and below is empty, 0 dBFS is full.
      double frac = std::clamp((levels[c] + 60.0) / 60.0, 0.0, 1.0);
      int h = static_cast<int>(frac * full);
      p.fillRect(x, bottom - full, barW, full, QColor(0, 0, 0, 140));
      p.fillRect(x, bottom - h, barW, h, colour);
      x += barW + gap;
    }
  }

  void setActive(std::shared_ptr<SurfaceShared> s) {
    std::lock_guard lock(mutex);
    active = std::move(s);
  }
};

PreviewEngine::PreviewEngine(std::string logName) : impl_(std::make_unique<Impl>()) {
  impl_->log = std::move(logName);
}

PreviewEngine::~PreviewEngine() {
  stop();
  unbind();
}

MResult PreviewEngine::bind(QWidget* parent) {
  Impl& im = *impl_;
  if (!parent) {
    unbind();
    return MResult::Ok();
  }
  if (im.parent != parent || !im.embedded) {
    delete im.embedded.data();
    im.embeddedShared = std::make_shared<SurfaceShared>();
    im.embedded = new VideoSurface(parent, im.embeddedShared);
    im.parent = parent;
  }
  im.embedded->setGeometry(parent->rect());
  im.embedded->syncSize();
  im.embedded->show();
  if (!im.fullscreen) im.setActive(im.embeddedShared);
  return MResult::Ok();
}

MResult PreviewEngine::fullScreen(bool on, int monitor) {
  Impl& im = *impl_;
  if (!on) {
    if (im.fullscreen) {
      delete im.fullscreen.data();
      im.fullShared.reset();
    }
    im.setActive(im.embedded ? im.embeddedShared : nullptr);
    return MResult::Ok();
  }
  const auto screens = QGuiApplication::screens();
  if (monitor < 0 || monitor >= screens.size())
    return MResult::Fail("monitor " + std::to_string(monitor) + " does not exist (" +
                         std::to_string(screens.size()) + " screens)");
  MResult r = showOnScreen(screens[monitor], "Preview");
  if (r.failed()) return r;
  // The full-screen window covers the one the preview belongs to, so that window never sees
  // the operator's Esc: the full-screen window hands Esc and a double-click over to it as an
  // Esc, which is how the program leaves full screen (both previews, and its own place on
  // screen). Without a window to hand over to, the preview simply comes back.
  im.fullscreen->setFocusPolicy(Qt::StrongFocus);
  im.fullscreen->onLeave = [this] {
    QWidget* owner = impl_->parent ? impl_->parent->window() : nullptr;
    if (owner) QCoreApplication::postEvent(owner, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    else kv::log::ifFailed("preview", "leaving full screen", fullScreen(false, 1));
  };
  im.fullscreen->activateWindow();
  im.fullscreen->setFocus(Qt::ActiveWindowFocusReason);
  return r;
}

MResult PreviewEngine::showOnScreen(QScreen* screen, const std::string& title) {
  Impl& im = *impl_;
  if (!screen) return MResult::Fail("no screen");
  if (!im.fullscreen) {
    im.fullShared = std::make_shared<SurfaceShared>();
    im.fullscreen = new VideoSurface(nullptr, im.fullShared);
    im.fullscreen->setAttribute(Qt::WA_DeleteOnClose, false);
    im.fullscreen->setWindowFlag(Qt::FramelessWindowHint);
  }
  im.fullscreen->setWindowTitle(QString::fromStdString(title));
  im.fullscreen->setGeometry(screen->geometry());
  im.fullscreen->showFullScreen();
  if (QWindow* w = im.fullscreen->windowHandle()) w->setScreen(screen);
  im.fullscreen->setGeometry(screen->geometry());
  im.fullscreen->syncSize();
  im.setActive(im.fullShared);
  return MResult::Ok();
}

void PreviewEngine::unbind() {
  Impl& im = *impl_;
  im.setActive(nullptr);
  delete im.fullscreen.data();
  delete im.embedded.data();
  im.parent = nullptr;
}

QWidget* PreviewEngine::surface() const {
  if (impl_->fullscreen) return impl_->fullscreen.data();
  return impl_->embedded.data();
}

MResult PreviewEngine::start(const std::shared_ptr<IMObject>& source) {
  Impl& im = *impl_;
  if (!source) return MResult::Fail("the preview needs a source object");
  stop();
  bool sound;
  {
    std::lock_guard lock(im.mutex);
    im.stop = false;
    sound = im.audioOn;
  }
  if (sound) im.audio.enable();
  im.thread = std::thread([&im] {
    platform::nameThisThread("kv-preview");
    im.run();
  });
  im.source = source;
  {
    std::lock_guard lock(im.gate->mutex);
    im.gate->impl = &im;
  }
  im.sinkId = source->FrameSinkAdd([gate = im.gate](const MFramePtr& f) {
    std::lock_guard lock(gate->mutex);
    if (gate->impl) gate->impl->onFrame(f);
  });
  return MResult::Ok();
}

void PreviewEngine::stop() {
  Impl& im = *impl_;
  if (auto src = im.source.lock(); src && im.sinkId) src->FrameSinkRemove(im.sinkId);
  im.sinkId = 0;
  im.source.reset();
  {
    std::lock_guard lock(im.gate->mutex);
    im.gate->impl = nullptr;
  }
  {
    std::lock_guard lock(im.mutex);
    im.stop = true;
    im.queue.clear();
    im.lastCaptureUs = 0;
    im.lastDueUs = 0;
  }
  im.cv.notify_all();
  if (im.thread.joinable()) im.thread.join();
  im.audio.stop();
}

bool PreviewEngine::running() const { return impl_->thread.joinable(); }

void PreviewEngine::setEnable(bool audio, bool video) {
  Impl& im = *impl_;
  std::shared_ptr<SurfaceShared> active;
  {
    std::lock_guard lock(im.mutex);
    im.audioOn = audio;
    im.videoOn = video;
    active = im.active;
  }
  if (audio) im.audio.enable();
  else im.audio.stop();
  if (!video && active) {
    // Picture off shows black, not the last picture frozen.
    QPointer<QWidget> w;
    {
      std::lock_guard lock(active->mutex);
      active->unpainted.clear();
      active->current = QImage();
      w = active->widget;
    }
    if (qApp) QMetaObject::invokeMethod(qApp, [w] { if (w) w->update(); }, Qt::QueuedConnection);
  }
}

void PreviewEngine::setVolumeDb(double db) { impl_->audio.setGainDb(db); }

MResult PreviewEngine::setProp(const std::string& name, const std::string& value) {
  Impl& im = *impl_;
  std::lock_guard lock(im.mutex);
  if (name == "maintain_ar") {
    if (value == "letter-box") im.letterBox = true;
    else if (value == "none" || value.empty()) im.letterBox = false;
    else return MResult::Fail("maintain_ar must be \"letter-box\" or \"none\", not \"" + value + "\"");
  } else if (name == "deinterlace") {
    im.deinterlace = value == "1" || value == "true";
  } else if (name == "overlay_rms") {
    im.rms = value == "1" || value == "true";
  } else if (name == "overlay_rms.ch") {
    im.rmsChannels = std::max(0, std::atoi(value.c_str()));
  } else if (name == "overlay_rms.pos") {
    im.rmsPos = std::clamp(std::atof(value.c_str()), 0.0, 1.0);
  } else if (name == "overlay_rms.color") {
    QColor c = QColor::fromString(QString::fromStdString(value));
    if (!c.isValid()) return MResult::Fail("\"" + value + "\" is not a colour");
    im.rmsColor = c;
  } else {
    return MResult::Fail("unknown preview property '" + name + "'");
  }
  return MResult::Ok();
}

MResult PreviewEngine::getProp(const std::string& name, std::string& value) const {
  const Impl& im = *impl_;
  std::lock_guard lock(im.mutex);
  auto surf = im.active;
  if (name == "maintain_ar") value = im.letterBox ? "letter-box" : "none";
  else if (name == "deinterlace") value = im.deinterlace ? "1" : "0";
  else if (name == "overlay_rms") value = im.rms ? "1" : "0";
  else if (name == "overlay_rms.ch") value = std::to_string(im.rmsChannels);
  else if (name == "overlay_rms.pos") value = std::to_string(im.rmsPos);
  else if (name == "overlay_rms.color") value = im.rmsColor.name().toStdString();
  else if (name == "stat::frames") value = std::to_string(im.frames.load());
  else if (name == "stat::converted") value = std::to_string(im.converted.load());
  else if (name == "stat::painted")
    value = std::to_string((im.embeddedShared ? im.embeddedShared->painted.load() : 0) +
                           (im.fullShared ? im.fullShared->painted.load() : 0));
  else if (name == "stat::dropped")
    value = std::to_string(im.dropped.load() + (im.embeddedShared ? im.embeddedShared->dropped.load() : 0) +
                           (im.fullShared ? im.fullShared->dropped.load() : 0));
  else if (name == "stat::dropped_converter") value = std::to_string(im.dropped.load());
  else if (name == "stat::dropped_painter")
    value = std::to_string((im.embeddedShared ? im.embeddedShared->dropped.load() : 0) +
                           (im.fullShared ? im.fullShared->dropped.load() : 0));
  else if (name == "stat::audio") value = im.audio.available() ? "1" : "0";
  else return MResult::Fail("unknown preview property '" + name + "'");
  return MResult::Ok();
}

void PreviewEngine::addOverlay(const std::shared_ptr<PreviewOverlay>& overlay) {
  std::lock_guard lock(impl_->mutex);
  auto& v = impl_->overlays;
  if (std::find(v.begin(), v.end(), overlay) == v.end()) v.push_back(overlay);
}

bool PreviewEngine::removeOverlay(const std::shared_ptr<PreviewOverlay>& overlay) {
  std::lock_guard lock(impl_->mutex);
  auto& v = impl_->overlays;
  auto it = std::find(v.begin(), v.end(), overlay);
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

MFramePtr PreviewEngine::lastFrame() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last;
}

}  // namespace kv::media
