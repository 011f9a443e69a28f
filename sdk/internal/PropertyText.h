#pragma once
// How every media object reads the texts it is given: a property's true or false, and whether
// a source or file name is a URL.

#include <optional>
#include <string>

namespace kv::media {

// "true"/"false", "1"/"0"/"-1", "yes"/"no", "on"/"off" in any letter case (the stored settings
// write true as "-1"), an empty text as false; nothing for anything else.
std::optional<bool> parseBool(const std::string& text);

// A URL: a scheme (a letter, then letters, digits, "+", "-" or ".") followed by "://".
bool isUrl(const std::string& name);

}  // namespace kv::media
