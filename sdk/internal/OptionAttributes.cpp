/*
 * Turns FFmpeg option tables into AttributeInfo entries and checks texts against them.
 * addOptionAttributes walks a class, filters its options, gathers the named constants of each, and
 * derives from them the type word, the allowed values and the default text. Defaults without a
 * constant name and checks of library options both go through a short-lived ScratchObject, so the
 * library's own printing and parsing decide. Each entry keeps its class in `owner`, which
 * validateValue later needs to build that scratch object again.
 */
#include "sdk/internal/OptionAttributes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include <algorithm>
#include <cstring>

namespace kv::media {

namespace {

// Used for options that are neither bool nor have named constants; a type without a case here is
// described as "string".
std::string typeWord(int type) {
  switch (type) {
    case AV_OPT_TYPE_FLAGS: return "flags";
    case AV_OPT_TYPE_INT: return "int";
    case AV_OPT_TYPE_INT64: return "int64";
    case AV_OPT_TYPE_UINT64: return "uint64";
    case AV_OPT_TYPE_DOUBLE: return "double";
    case AV_OPT_TYPE_FLOAT: return "float";
    case AV_OPT_TYPE_STRING: return "string";
    case AV_OPT_TYPE_RATIONAL: return "rational";
    case AV_OPT_TYPE_BINARY: return "binary";
    case AV_OPT_TYPE_DICT: return "dict";
    case AV_OPT_TYPE_IMAGE_SIZE: return "image_size";
    case AV_OPT_TYPE_PIXEL_FMT: return "pixel_fmt";
    case AV_OPT_TYPE_SAMPLE_FMT: return "sample_fmt";
    case AV_OPT_TYPE_VIDEO_RATE: return "video_rate";
    case AV_OPT_TYPE_DURATION: return "duration";
    case AV_OPT_TYPE_COLOR: return "color";
    case AV_OPT_TYPE_CHLAYOUT: return "channel_layout";
    case AV_OPT_TYPE_BOOL: return "bool";
    default: return "string";
  }
}

// A scratch object of an option class: zeroed memory large enough for every field the class
// describes, with the class pointer first, as the option functions expect. Lets us read
// defaults and check values without creating a muxer, protocol or encoder.
class ScratchObject {
 public:
  explicit ScratchObject(const AVClass* cls) {
    size_t size = sizeof(AVCodecContext);
    // av_opt_next expects an object that starts with a class pointer, and the address of `cls`
    // serves as one, so no instance is needed. The 64 bytes past each offset leave room for the
    // field itself: an option at offset 5000 asks for at least 5064 bytes.
    for (const AVOption* o = nullptr; (o = av_opt_next(&cls, o));)
      size = std::max(size, static_cast<size_t>(o->offset) + 64);
    mem_ = static_cast<uint8_t*>(av_mallocz(size));
    if (mem_) {
      *reinterpret_cast<const AVClass**>(mem_) = cls;
      // Finds the option table through the class pointer, so that pointer must be stored first.
      av_opt_set_defaults(mem_);
    }
  }
  ~ScratchObject() {
    // Frees the strings and other values the options allocated, which must happen while the block
    // holding their pointers still exists.
    if (mem_) av_opt_free(mem_);
    av_free(mem_);
  }
  ScratchObject(const ScratchObject&) = delete;
  ScratchObject& operator=(const ScratchObject&) = delete;
  void* get() const { return mem_; }

 private:
  uint8_t* mem_ = nullptr;
};

// Constants belong to an option by sharing its unit name; an option without a unit has none.
std::vector<const AVOption*> constantsOf(const AVClass* cls, const AVOption* opt) {
  std::vector<const AVOption*> out;
  if (!opt->unit) return out;
  for (const AVOption* o = nullptr; (o = av_opt_next(&cls, o));)
    if (o->type == AV_OPT_TYPE_CONST && o->unit && std::strcmp(o->unit, opt->unit) == 0)
      out.push_back(o);
  return out;
}

std::string defaultText(const AVClass* cls, const AVOption* opt,
                        const std::vector<const AVOption*>& consts) {
  if (opt->type == AV_OPT_TYPE_INT || opt->type == AV_OPT_TYPE_INT64 ||
      opt->type == AV_OPT_TYPE_UINT64) {
    // The first constant equal to the default wins when several names share a number.
    for (const AVOption* c : consts)
      if (c->default_val.i64 == opt->default_val.i64) return c->name;
  }
  if (opt->type == AV_OPT_TYPE_FLAGS) {
    std::string names;
    for (const AVOption* c : consts) {
      // A constant is named only if all its bits are in the default, and zero is skipped because
      // it would match any default. With default 5 and constants a=1, b=4, c=6 the text is "a+b":
      // 5 & 6 is 4, not 6.
      if (c->default_val.i64 && (opt->default_val.i64 & c->default_val.i64) == c->default_val.i64) {
        if (!names.empty()) names += "+";
        names += c->name;
      }
    }
    return names.empty() ? "0" : names;
  }
  ScratchObject obj(cls);
  if (!obj.get()) return {};
  uint8_t* out = nullptr;
  if (av_opt_get(obj.get(), opt->name, 0, &out) < 0 || !out) return {};
  std::string text = reinterpret_cast<char*>(out);
  // av_opt_get allocated this string for the caller, so it is freed once copied.
  av_free(out);
  return text;
}

}  // namespace

void addOptionAttributes(std::vector<AttributeInfo>& list, std::set<std::string>& seen, const AVClass* cls,
                         int requiredFlags) {
  if (!cls) return;
  for (const AVOption* o = nullptr; (o = av_opt_next(&cls, o));) {
    if (o->type == AV_OPT_TYPE_CONST) continue;
    // All required bits must be present, not just one; a mask of 0 lets every option through.
    if ((o->flags & requiredFlags) != requiredFlags) continue;
    if (o->flags & (AV_OPT_FLAG_DEPRECATED | AV_OPT_FLAG_READONLY)) continue;
    // Comes after the filters, so an option skipped above does not reserve its name and a later
    // class can still supply it.
    if (!seen.insert(o->name).second) continue;
    AttributeInfo a;
    a.name = o->name;
    a.help = o->help ? o->help : "";
    a.owner = cls;
    auto consts = constantsOf(cls, o);
    if (o->type == AV_OPT_TYPE_BOOL) {
      a.type = "bool";
      a.values = "true,false";
    } else if (!consts.empty()) {
      // Named values only, when every number the option accepts has a name; otherwise the
      // names are suggestions and a number may be typed instead.
      bool fixed = false;
      if (o->type == AV_OPT_TYPE_INT || o->type == AV_OPT_TYPE_INT64) {
        double span = o->max - o->min;
        // Bounds the loop below to 65 values and keeps wide integer ranges out. A range of 0 to 2
        // with names for 0, 1 and 2 is fixed; if 1 has no name, the option stays open to numbers.
        if (span >= 0 && span <= 64) {
          fixed = true;
          for (int64_t v = static_cast<int64_t>(o->min); v <= static_cast<int64_t>(o->max); ++v) {
            bool named = std::any_of(consts.begin(), consts.end(),
                                     [v](const AVOption* c) { return c->default_val.i64 == v; });
            if (!named) { fixed = false; break; }
          }
        }
      }
      a.type = fixed ? "option_fixed" : "option";
      for (const AVOption* c : consts) {
        if (!a.values.empty()) a.values += ",";
        a.values += c->name;
      }
    } else {
      a.type = typeWord(o->type);
    }
    a.def = defaultText(cls, o, consts);
    // Needs the name and owner set above, since the default is set on a scratch object like a
    // typed value. An empty default counts as readable.
    a.defReadable = validateValue(a, a.def).ok();
    list.push_back(std::move(a));
  }
}

std::vector<AttributeInfo> optionAttributes(const AVClass* cls, int requiredFlags) {
  std::vector<AttributeInfo> list;
  std::set<std::string> seen;
  addOptionAttributes(list, seen, cls, requiredFlags);
  return list;
}

const AttributeInfo* findAttribute(const std::vector<AttributeInfo>& list, const std::string& name) {
  for (const auto& a : list)
    if (a.name == name) return &a;
  return nullptr;
}

// An unknown kind fails and leaves `text` as it was.
MResult attributeInfoText(const AttributeInfo& info, int kind, std::string& text) {
  switch (kind) {
    case eMIT_Help: text = info.help; break;
    case eMIT_Type: text = info.type; break;
    case eMIT_Default: text = info.def; break;
    case eMIT_Values: text = info.values; break;
    default: return MResult::Fail("unknown information kind " + std::to_string(kind));
  }
  return MResult::Ok();
}

// An empty value passes for every attribute, before any other check. Attributes without an owner
// are checked here only for being hidden and, for "image_size", for a positive even size:
// "1280x720" passes, "1281x720" does not.
MResult validateValue(const AttributeInfo& info, const std::string& value) {
  if (value.empty()) return MResult::Ok();
  if (!info.owner) {
    if (info.hidden) return MResult::Fail("attribute '" + info.name + "' is read-only");
    if (info.type == "image_size") {
      int w = 0, h = 0;
      if (av_parse_video_size(&w, &h, value.c_str()) < 0 || w <= 0 || h <= 0 || w % 2 || h % 2)
        return MResult::Fail("'" + value + "' is not a picture size (even WIDTHxHEIGHT)");
    }
    return MResult::Ok();
  }
  ScratchObject obj(info.owner);
  if (!obj.get()) return MResult::Fail("out of memory");
  // The scratch object takes the value and is then discarded, so the check changes no live object.
  // The library's error code goes into the failure.
  int rc = av_opt_set(obj.get(), info.name.c_str(), value.c_str(), 0);
  if (rc < 0)
    return MResult::Fail("'" + value + "' is not a valid value for '" + info.name + "'", rc);
  return MResult::Ok();
}

}  // namespace kv::media
