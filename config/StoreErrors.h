#pragma once
// What the configuration store throws. Its own header so that the store (RegistryStore.h) and the
// functions over it (funcoes.h) both name the errors without including each other.

#include <stdexcept>

// A failing write, or a stored value whose type is not text.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A strict reading of a stored text that does not hold what the reader expects.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace kv::reg {

// The store cannot be opened or changed at all (folder not writable, disk full, file damaged,
// locked beyond the busy time-out). Readers turn this into their default; writers let it out.
class StoreUnavailable : public RegistryError {
 public:
  using RegistryError::RegistryError;
};

}  // namespace kv::reg
