#pragma once
// Small text helpers shared by the handlers.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zelta {

// `s` without the white space (ASCII and Unicode) at both ends.
std::string trimSpace(std::string_view s);

// A decimal integer as strconv.Atoi reads it: optional sign, digits only;
// errors read `strconv.Atoi: parsing "x": invalid syntax` or `... value out
// of range`.
Result<int64_t> atoi(std::string_view s);

}  // namespace zelta
