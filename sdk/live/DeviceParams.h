#pragma once
// A device's options as the selection stores them: "name=value" entries separated by spaces.

#include <map>
#include <string>

namespace kv::media {

// The entries of `params`; a token without a name is ignored.
std::map<std::string, std::string> parseParams(const std::string& params);

// `params` with `name` set to `value`, or removed when `value` is empty; other entries keep
// their order.
std::string withParam(const std::string& params, const std::string& name, const std::string& value);

}  // namespace kv::media
