// Any bytes, valid UTF-8 or not, must leave the date parser with a time or an
// error, never outside the text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/time/parse_any.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that AddressSanitizer sees a read past the end.
  std::string text(reinterpret_cast<const char*>(data), size);
  zelta::Result<zelta::Time> t = zelta::ParseAny(text);
  if (!t.ok() && t.err().empty()) __builtin_trap();  // every failure says why
  zelta::UTC2Local(text);
  return 0;
}
