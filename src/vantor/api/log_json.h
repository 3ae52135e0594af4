#pragma once
// The log listing's JSON of one result row, written straight from the row's
// column texts: the same bytes as the row read into a Log and written by
// answerList, with no record or copy in between.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/api/site_json.h"

namespace zelta::vantor::api {

// The columns of a log row (waf_logs and the joined rule's name and level) in
// Log's field order.
enum LogColumn {
  kLogId,
  kLogUid,
  kLogName,
  kLogLevel,
  kLogIp,
  kLogHost,
  kLogUrl,
  kLogData,
  kLogCountry,
  kLogProvince,
  kLogCity,
  kLogLatitude,
  kLogLongitude,
  kLogRuleId,
  kLogUpdateTime,
  kLogColumns
};
using LogCells = std::array<CellView, kLogColumns>;

// For each LogColumn the index of its result column, when the result has
// exactly these columns (in any order); nothing otherwise.
std::optional<std::array<size_t, kLogColumns>> logColumnOrder(
    const std::vector<std::string>& names);

// Writes the listing's JSON object of the row at out[used], with
// `updateTime` (the stored time already in display form) as its update_time,
// and moves `used` to its end; `out` grows by makeRoom, never shrinks. Returns
// false, leaving `used` as it was, for a row that reading into a Log would
// refuse or change (a NULL where text is due, a number out of its field's
// range): the general path then writes it, or words the failure.
bool putLogJson(std::string& out, size_t& used, const LogCells& row, std::string_view updateTime);

}  // namespace zelta::vantor::api
