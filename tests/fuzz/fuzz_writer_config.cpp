// Fuzzes the stream configuration string (the writer's own serialisation of its format,
// codecs and their attributes) and the name='value' lists it is made of. The first byte picks:
//   even: the whole configuration string, through parseConfig;
//   odd:  the list syntax alone, through tokenize.
// A string that parses must come back the same from its own text.

#include "sdk/writer/WriterConfig.h"
#include "tests/fuzz/FuzzCheck.h"

#include <algorithm>
#include <cstdio>

using namespace kv::media::writer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text = kv::fuzz::Text(data + 1, size - 1);
  if (data[0] & 1) {
    Values pairs;
    if (tokenize(text, pairs).failed()) return 0;
    // Written back with quotes and escapes, the list reads the same.
    std::string again;
    for (const auto& [k, v] : pairs) {
      kv::fuzz::Check(!k.empty());
      again += k + "='";
      for (char c : v) {
        if (c == '\'' || c == '\\') again += '\\';
        again += c;
      }
      again += "' ";
    }
    Values back;
    kv::fuzz::Check(tokenize(again, back).ok());
    kv::fuzz::Check(back == pairs);
    return 0;
  }
  WriterConfig config;
  if (parseConfig(text, config).failed()) return 0;
  kv::fuzz::Check(config.entry >= 0 && static_cast<size_t>(config.entry) < formatEntries().size());
  WriterConfig again;
  const std::string written = config.toString(false);
  const MResult back = parseConfig(written, again);
  if (back.failed()) std::fprintf(stderr, "written back: %s\nrefused: %s\n", written.c_str(), back.message.c_str());
  kv::fuzz::Check(back.ok());
  // The same settings come back (their order may differ: a value set moves ahead of defaults).
  Values first, second;
  kv::fuzz::Check(tokenize(written, first).ok() && tokenize(again.toString(false), second).ok());
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  if (first != second)
    std::fprintf(stderr, "written back: %s\nread again:   %s\n", written.c_str(), again.toString(false).c_str());
  kv::fuzz::Check(first == second);
  return 0;
}
