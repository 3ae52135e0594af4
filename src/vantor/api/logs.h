#pragma once
// The pieces of the log listing that write its answer straight from the
// result rows, open to the unit tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantor/api/records.h"

namespace zelta::vantor::api {

// The zone offset of the last hour of time seen; one listing keeps one.
struct HourOffset {
  int64_t from = 1, to = 0;
  long offset = 0;
};

// What UTC2Local gives for a stored date-time in the driver's RFC 3339 form,
// without its general parser; any other text goes to UTC2Local itself.
std::string logDisplayTime(std::string_view text, HourOffset& hours);

// Appends the log's JSON object exactly as answerList writes it in a list:
// the encoded record with its keys in snake case.
void appendLogJson(std::string& out, Log& log);

}  // namespace zelta::vantor::api
