#pragma once
// A media call whose failure the caller goes past (a setting an object may not take, a state
// read that keeps its default, a close during teardown) still leaves a line in the log, so that
// no failure is silent.

#include "platform/Log.h"

#include <string>
#include <string_view>

namespace kv::log {

// Writes "<call> failed: <message>" at `level` when `result` (the media layer's MResult, or
// anything with failed() and message) failed; whether it succeeded. Nothing is built on success.
template <typename Result>
bool ifFailed(std::string_view component, std::string_view call, const Result& result, Level failureLevel = Level::Warning) {
  if (!result.failed()) return true;
  if (failureLevel >= level())
    write(failureLevel, component, std::string(call) + " failed: " + std::string(result.message));
  return false;
}

}  // namespace kv::log
