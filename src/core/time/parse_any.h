#pragma once
// Stored date-times for display: ParseAny reads a date and time written in any
// of several dozen forms without being told which; UTC2Local shows one in the
// server's local zone.

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time/zone.h"

namespace zelta {

// Reads a date-time text of any recognised form; a text without zone or offset
// is read as UTC.
Result<Time> ParseAny(std::string_view text);

// The display form YYYY-MM-DD hh:mm:ss of a stored date-time in the server's
// local zone; the text itself when it cannot be read.
std::string UTC2Local(std::string_view text);

}  // namespace zelta
