#pragma once
// Which migration steps an installation of a given version still needs.

#include <string>
#include <vector>

#include "core/result.h"

namespace zelta::updater {

enum class Step { Below530, Below610, Below620, Below630 };

// The steps, in the order they run, for the installed `version` ("5.2.0"
// when empty). Fails with the version parser's error.
Result<std::vector<Step>> Plan(const std::string& version);

}  // namespace zelta::updater
