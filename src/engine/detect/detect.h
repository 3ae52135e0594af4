#pragma once
// The engine's own attack detectors. Each judges one value as an attacker
// would have it reach the application: the value is decoded (URL, double URL,
// HTML entities, Unicode escapes, ...) before it is judged. Pure functions,
// safe to call from every I/O thread at once.

#include <optional>
#include <string>
#include <string_view>

namespace zelta::engine::detect {

// The level makes a detector stricter as it rises (0 is the most lenient); a
// negative level means the detector's default.
bool checkSqli(std::string_view value, int level = -1);
bool checkXss(std::string_view value);
bool checkRce(std::string_view value, int level = -1);
bool checkPathTraversal(std::string_view value);
// The name of a dangerous Java class found in `value`, if any.
std::optional<std::string> javaClass(std::string_view value);

}  // namespace zelta::engine::detect
