#pragma once
// The pieces of the log listing that write its answer straight from the
// result rows, open to the unit tests.

#include <string>
#include <string_view>

#include "vantor/api/records.h"

namespace zelta::vantor::api {

// What UTC2Local gives for a stored date-time in the driver's RFC 3339 form,
// without its general parser; any other text goes to UTC2Local itself.
std::string logDisplayTime(std::string_view text);

// Appends the log's JSON object exactly as answerList writes it in a list:
// the encoded record with its keys in snake case.
void appendLogJson(std::string& out, Log& log);

}  // namespace zelta::vantor::api
