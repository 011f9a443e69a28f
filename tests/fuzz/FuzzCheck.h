#pragma once
// What a fuzz target checks beyond "no crash, no leak, no sanitizer report".

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::fuzz {

// A promise of the code under test that the input broke: stop here, so the fuzzer keeps it.
inline void Check(bool condition) {
  if (!condition) __builtin_trap();
}

inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace kv::fuzz
