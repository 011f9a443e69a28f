#pragma once
// The writer's attribute sets as FFmpeg option dictionaries, shared by the encoder and the
// output. Internal to sdk/writer.

#include "platform/Log.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/writer/WriterConfig.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kv::media::writer {

inline AVDictionaryPtr toDict(const Values& values, const std::vector<std::string>& skip = {}) {
  AVDictionary* d = nullptr;
  for (const auto& [k, v] : values) {
    if (std::find(skip.begin(), skip.end(), k) != skip.end()) continue;
    av_dict_set(&d, k.c_str(), v.c_str(), 0);
  }
  return AVDictionaryPtr(d);
}

// An attribute left in the set after an open was not understood by the codec or muxer: say so.
inline void logUnused(const AVDictionary* d, const char* what) {
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
    kv::log::warning("writer", std::string(what) + " did not use the attribute '" + e->key + "'");
}

// Calls an FFmpeg open that consumes the options it used and leaves the rest in the set.
template <typename Open>
int openWithOptions(AVDictionaryPtr& options, Open&& open) {
  AVDictionary* raw = options.release();
  int rc = open(&raw);
  options.reset(raw);
  return rc;
}

}  // namespace kv::media::writer
