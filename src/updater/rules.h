#pragma once
// The rule scripts the updater writes (src/updater/rules/*.lua, compiled in).

#include <string_view>

namespace zelta::updater {

// The script of `name` ("15", "23", ..., "turnstile"); empty when unknown.
std::string_view RuleScript(std::string_view name);

}  // namespace zelta::updater
