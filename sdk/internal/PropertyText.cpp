/*
 * Reads booleans by comparing a lower-cased copy with fixed spellings, and recognises URLs by
 * checking the characters before the first "://".
 */
#include "sdk/internal/PropertyText.h"

#include <cctype>

namespace kv::media {

std::optional<bool> parseBool(const std::string& text) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "true" || t == "1" || t == "-1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off" || t.empty()) return false;
  return std::nullopt;
}

bool isUrl(const std::string& name) {
  const auto sep = name.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return std::isalpha(static_cast<unsigned char>(name[0])) != 0;
}

}  // namespace kv::media
