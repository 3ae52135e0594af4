#pragma once
// Local wall-clock times in the display form YYYY-MM-DD hh:mm:ss.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zelta::vantor::api {

// Seconds since 1970 UTC, with fraction.
double nowSeconds();

// The display text read as a local time; fails with the parser's message.
Result<int64_t> parseLocalDisplay(std::string_view text);

// The display text of the local time `days` calendar days after now.
std::string localDisplayAfterDays(int64_t days);

}  // namespace zelta::vantor::api
