#pragma once
// Small text helpers shared by the handlers.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zelta {

// `s` without the white space (ASCII and Unicode) at both ends.
std::string trimSpace(std::string_view s);

// Percent-decoding; with `plusIsSpace` a '+' is a blank (the query form).
// A broken escape gives the error `invalid URL escape "%zz"`.
Result<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// `s` with & < > " ' written as HTML character references.
std::string htmlEscape(std::string_view s);

// A decimal integer as strconv.Atoi reads it: optional sign, digits only;
// errors read `strconv.Atoi: parsing "x": invalid syntax` or `... value out
// of range`.
Result<int64_t> atoi(std::string_view s);

}  // namespace zelta
