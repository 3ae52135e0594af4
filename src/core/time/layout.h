#pragma once
// Reads a date-time text by a layout of tokens (YYYY, MM, DD, hh, mm, ss, .fff,
// ZZZ, +HH:MM, ...), the last step of the free-form date parser.

#include <string_view>

#include "core/result.h"
#include "core/time/zone.h"

namespace zelta::dateparse {

// Reads `value` by `layout`. A time without zone or offset is taken in `loc`,
// or in UTC when `loc` is null.
Result<Time> readLayout(std::string_view layout, std::string_view value, const Zone* loc);

}  // namespace zelta::dateparse
