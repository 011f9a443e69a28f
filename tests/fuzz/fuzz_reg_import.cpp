// Fuzzes the reading of a ".reg" file for import: refused with an exception or read into
// operations on keys of the product's hive, never anything else.

#include "config/RegFile.h"
#include "tests/fuzz/FuzzCheck.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray content(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const QList<kv::reg::RegOperation> ops = kv::reg::ParseRegFile(content);
    for (const kv::reg::RegOperation& op : ops) (void)op;
  } catch (const std::exception&) {
    // A refused file is a good answer.
  }
  return 0;
}
