/*
 * Splits an option string at white space, into a map or to rewrite one entry, so a value cannot
 * itself contain a space.
 */
#include "sdk/live/DeviceParams.h"

#include <sstream>

namespace kv::media {

std::map<std::string, std::string> parseParams(const std::string& params) {
  std::map<std::string, std::string> out;
  std::istringstream in(params);
  std::string token;
  while (in >> token) {
    const auto eq = token.find('=');
    // Splits at the first '=', so "a=b=c" gives a the value "b=c"; a repeated name keeps its last
    // value.
    if (eq != std::string::npos && eq > 0) out[token.substr(0, eq)] = token.substr(eq + 1);
  }
  return out;
}

std::string withParam(const std::string& params, const std::string& name, const std::string& value) {
  std::istringstream in(params);
  std::string out, token;
  bool placed = false;
  auto add = [&out](const std::string& t) { out += (out.empty() ? "" : " ") + t; };
  while (in >> token) {
    const auto eq = token.find('=');
    if (eq != std::string::npos && token.substr(0, eq) == name) {
      // The first match takes the new value in place and repeats are dropped: setting a to 9 in
      // "a=1 b=2 a=3" gives "a=9 b=2".
      if (!value.empty() && !placed) add(name + "=" + value);
      placed = true;
    } else {
      add(token);
    }
  }
  if (!placed && !value.empty()) add(name + "=" + value);
  return out;
}

}  // namespace kv::media
