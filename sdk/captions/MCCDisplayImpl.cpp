// The caption display: the libraries' CEA-608 decoder (ccaption_dec) fed with the A/53 closed
// caption bytes of each picture, and the decoded text drawn over the preview.

#include "sdk/MCCDisplay.h"

#include "platform/Log.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"
#include "sdk/internal/ObjectCore.h"
#include "sdk/internal/PropertyText.h"
#include "sdk/preview/PreviewOverlay.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QStringList>

#include <map>
#include <mutex>

namespace kv::media {

namespace {

// The text of an ASS event line as the decoder writes it
// ("ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text"), without style tags.
std::string assText(const char* ass) {
  if (!ass) return {};
  std::string s = ass;
  if (s.rfind("Dialogue:", 0) == 0) s = s.substr(9);
  size_t pos = 0;
  // Text is the ninth field, so exactly eight commas are stepped over and later ones belong to the
  // caption. With "0,0,Default,,0,0,0,,Hi, you" the remainder is "Hi, you".
  for (int commas = 0; commas < 8 && pos != std::string::npos; ++commas) {
    pos = s.find(',', pos);
    if (pos != std::string::npos) ++pos;
  }
  // Fewer than eight commas means there is no text field, and the result is empty.
  if (pos == std::string::npos) return {};
  std::string text, raw = s.substr(pos);
  for (size_t i = 0; i < raw.size(); ++i) {
    // A style block is skipped by moving i to its closing brace, which the loop's increment then
    // passes. An unclosed brace ends the text. "{\an7}HELLO\NWORLD" becomes HELLO and WORLD on two
    // lines.
    if (raw[i] == '{') {
      size_t end = raw.find('}', i);
      if (end == std::string::npos) break;
      i = end;
    } else if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'N' || raw[i + 1] == 'n')) {
      text += '\n';
      ++i;
    } else if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'h') {
      text += ' ';
      ++i;
    } else {
      text += raw[i];
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.erase(text.begin());
  return text;
}

// Threads: overlayFrame runs on the source's media thread, overlayPaint on the preview's
// converter thread, everything else on the caller's (the user-interface thread). mutex_ guards
// the decoder, the text, the colours, show_ and the properties; the painting works on copies
// taken under it.
class CCDisplayObject final : public WithObjectCore<MCCDisplay>, public PreviewOverlay {
 public:
  CCDisplayObject() { core_.setState(eMS_Running); }

  // PreviewOverlay: source media thread.
  void overlayFrame(const MFramePtr& frame) override {
    // The cast gives null for a null frame or another frame class, so both are passed over.
    const Frame* f = dynamic_cast<const Frame*>(frame.get());
    if (!f || !f->video()) return;
    const AVFrameSideData* sd = av_frame_get_side_data(f->video(), AV_FRAME_DATA_A53_CC);
    if (!sd || sd->size < 3) return;
    std::lock_guard lock(mutex_);
    // The decoder is opened when the first caption bytes arrive. After a failed open, the next
    // picture with captions tries again.
    if (!decoder_ && !openDecoder()) return;
    AVPacketPtr pkt = makePacket();
    // av_new_packet adds the zeroed padding that decoders may read past the end, which is why the
    // side data is copied and not pointed at.
    if (av_new_packet(pkt.get(), static_cast<int>(sd->size)) < 0) return;
    memcpy(pkt->data, sd->data, sd->size);
    // The decoder's own clock: it releases real-time text at most every 200 ms of it.
    pkt->pts = pkt->dts = av_gettime_relative();
    AVSubtitle sub{};
    int got = 0;
    // Without a finished subtitle the method leaves here, and the previous text stays on screen.
    if (avcodec_decode_subtitle2(decoder_.get(), &sub, &got, pkt.get()) < 0 || !got) return;
    std::string text;
    for (unsigned i = 0; i < sub.num_rects; ++i) {
      std::string line = assText(sub.rects[i]->ass);
      if (line.empty()) continue;
      if (!text.empty()) text += "\n";
      text += line;
    }
    avsubtitle_free(&sub);
    // This also runs when no rectangle held any text, and the empty string then takes the caption
    // off the picture.
    text_ = text;
  }

  // PreviewOverlay: preview converter thread.
  void overlayPaint(QPainter& p, const QRect& picture) override {
    std::string text;
    QColor bg, fg;
    {
      // The lock covers just the copying, so slow text drawing does not hold up overlayFrame on
      // the media thread.
      std::lock_guard lock(mutex_);
      if (!show_ || text_.empty()) return;
      text = text_;
      bg = bg_;
      fg = fg_;
    }
    QStringList lines = QString::fromStdString(text).split('\n');
    QFont font("DejaVu Sans Mono");
    // If the named font is missing, the hint asks Qt for another fixed-width one, so that spacing
    // within the lines still lines up.
    font.setStyleHint(QFont::Monospace);
    // Text scales with the picture: a height of 1080 gives 72 pixels, while 120 would give 8 and
    // is raised to 10.
    font.setPixelSize(std::max(10, picture.height() / 15));
    p.setFont(font);
    QFontMetrics fm(font);
    const int lineH = fm.height();
    int width = 0;
    for (const QString& l : lines) width = std::max(width, fm.horizontalAdvance(l));
    const int pad = lineH / 4;
    // One box holds all lines, as wide as the longest. With a line height of 80 and two lines, pad
    // is 20 and the box is 200 high.
    QRect box(0, 0, width + 2 * pad, lineH * static_cast<int>(lines.size()) + 2 * pad);
    // Only the horizontal centre matters here; the next call sets the vertical place. For a
    // picture 1080 high starting at 0, the bottom edge lands at 1079 - 90 = 989.
    box.moveCenter(QPoint(picture.center().x(), 0));
    box.moveBottom(picture.bottom() - picture.height() / 12);
    if (bg.alpha() > 0) p.fillRect(box, bg);
    p.setPen(fg);
    int y = box.top() + pad;
    for (const QString& l : lines) {
      p.drawText(QRect(box.left() + pad, y, width, lineH), Qt::AlignLeft | Qt::AlignVCenter, l);
      y += lineH;
    }
  }

  // Returns the text even while show_ is false, because that flag governs painting alone.
  MResult CCTextGet(std::string& text) override {
    std::lock_guard lock(mutex_);
    text = text_;
    return MResult::Ok();
  }

  MResult PropsSet(const std::string& name, const std::string& value) override {
    std::lock_guard lock(mutex_);
    if (name == "bg-color" || name == "fg-color") {
      // "transparent" becomes black with zero alpha, a valid colour for which overlayPaint leaves
      // out the background fill.
      QColor c = value == "transparent" ? QColor(0, 0, 0, 0) : QColor::fromString(QString::fromStdString(value));
      // A bad colour is refused before anything is stored, so the old colour and its property text
      // both remain.
      if (!c.isValid()) return MResult::Fail("\"" + value + "\" is not a colour");
      (name == "bg-color" ? bg_ : fg_) = c;
      props_[name] = value;
    } else if (name == "show_subtitles") {
      // A value that parseBool cannot read hides the captions, while props_ keeps the text exactly
      // as it was given.
      show_ = parseBool(value).value_or(false);
      props_[name] = value;
    } else {
      return MResult::Fail("unknown caption display property '" + name + "'");
    }
    return MResult::Ok();
  }
  MResult PropsGet(const std::string& name, std::string& value) override {
    std::lock_guard lock(mutex_);
    auto it = props_.find(name);
    // PropsSet stores known names only, so a name absent from the map is one it would refuse too.
    if (it == props_.end()) return MResult::Fail("unknown caption display property '" + name + "'");
    value = it->second;
    return MResult::Ok();
  }

  MResult ObjectStart(const std::shared_ptr<IMObject>&) override { return MResult::Ok(); }
  MResult ObjectClose() override {
    std::lock_guard lock(mutex_);
    // Clearing the text makes later overlayPaint calls return early.
    text_.clear();
    decoder_.reset();
    core_.setState(eMS_Closed);
    return MResult::Ok();
  }
  MResult ObjectFrameGet(MFramePtr& frame, const std::string&) override { return core_.lastFrame(frame); }

 private:
  // The caller must hold mutex_, as this replaces decoder_ and sets warned_.
  bool openDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_EIA_608);
    if (!codec) {
      // overlayFrame gets here for each captioned picture while no decoder exists, so warned_
      // limits this message to one.
      if (!warned_) kv::log::warning("captions", "the CEA-608 caption decoder is not available");
      warned_ = true;
      return false;
    }
    decoder_.reset(avcodec_alloc_context3(codec));
    // Packet times come from av_gettime_relative in microseconds, so the time base must match: 200
    // ms is 200000 ticks.
    decoder_->pkt_timebase = AVRational{1, AV_TIME_BASE};
    AVDictionary* opts = nullptr;
    // Text as it appears, not only once the next caption replaces it.
    av_dict_set(&opts, "real_time", "1", 0);
    int rc = avcodec_open2(decoder_.get(), codec, &opts);
    // avcodec_open2 leaves unused options in the dictionary, so it is freed whether or not opening
    // worked.
    av_dict_free(&opts);
    if (rc < 0) {
      kv::log::warning("captions", "avcodec_open2 (cc_dec): " + avErrorText(rc));
      // overlayFrame takes a non-null decoder_ as an open one, so a context that failed to open
      // must not stay.
      decoder_.reset();
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  AVCodecContextPtr decoder_;
  bool warned_ = false;
  std::string text_;
  bool show_ = true;
  QColor bg_ = Qt::black;
  QColor fg_ = Qt::white;
  // PropsGet reads from this map alone, so its starting values have to agree with bg_, fg_ and
  // show_ above.
  std::map<std::string, std::string> props_{{"bg-color", "black"}, {"fg-color", "white"}, {"show_subtitles", "true"}};
};

}  // namespace

}  // namespace kv::media

std::shared_ptr<MCCDisplay> MCCDisplayCreate() { return std::make_shared<kv::media::CCDisplayObject>(); }
