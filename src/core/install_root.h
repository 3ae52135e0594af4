#pragma once
// The fixed installation root "/zelta/" that the updater works on and where
// the container edition keeps its marker. Tests point it at a throw-away
// directory with ZELTA_TEST_ROOT; nothing else changes it.

#include <string>

namespace zelta {

inline constexpr const char* kFixedRoot = "/zelta/";

// kFixedRoot, or the value of ZELTA_TEST_ROOT (with a trailing '/') when set.
std::string FixedRoot();

}  // namespace zelta
