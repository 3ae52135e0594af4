/*
 * Writes log rows as JSON straight from the database's text cells into a growing buffer, without
 * building records. logColumnOrder maps the result's columns to the fixed field order, and
 * putLogJson reserves the worst-case size once per row so the put helpers can write through a bare
 * pointer without checking space. Each helper returns the new write position, or null when a cell
 * cannot be represented, which abandons the row.
 */
#include "vantor/api/log_json.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/json.h"
#include "core/snake_json.h"

namespace zelta::vantor::api {
namespace {

// An index here is also the index into the array that logColumnOrder returns.
constexpr const char* kColumnNames[kLogColumns] = {
    "id",      "uid",      "name", "level",    "ip",        "host",    "url",        "data",
    "country", "province", "city", "latitude", "longitude", "rule_id", "update_time"};

using json::writeQuoted;

// N counts the literal's terminating zero, which is not copied.
template <size_t N>
char* put(char* p, const char (&lit)[N]) {
  std::memcpy(p, lit, N - 1);
  return p + N - 1;
}

// An integer as the row mapping reads it (within `lo`..`hi`) and the writer
// prints it.
char* putInt(char* p, const CellView& c, int64_t lo, int64_t hi) {
  if (c.null) return nullptr;
  int64_t v = 0;
  const char* b = c.text.data();
  const char* e = b + c.text.size();
  auto [end, ec] = std::from_chars(b, e, v);
  // The whole cell must be one number within the range: "12a", an empty cell or a uid of
  // 3000000000 is refused.
  if (ec != std::errc() || end != e || v < lo || v > hi) return nullptr;
  // The longest 64-bit value takes 20 characters with its sign, so 24 bytes are enough.
  return std::to_chars(p, p + 24, v).ptr;
}

char* putDouble(char* p, const CellView& c) {
  if (c.null || c.text.empty()) return nullptr;
  double v = 0;
  const char* b = c.text.data();
  const char* e = b + c.text.size();
  auto [end, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || end != e) return nullptr;
  // The value is parsed and formatted again, so the output has the JSON writer's form of the
  // number and not the database's.
  const std::string text = json::formatDouble(v);
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* putText(char* p, const CellView& c) {
  return c.null ? nullptr : writeQuoted(p, c.text);
}

// Used for name and level, the two columns where a database null is valid and becomes a JSON null;
// elsewhere a null cell fails the row.
char* putNullable(char* p, const CellView& c) {
  return c.null ? put(p, "null") : writeQuoted(p, c.text);
}

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// A null return may leave part of a row in the buffer past the used length. `updateTime` is
// written in place of the row's own update_time cell.
char* putRow(char* p, const LogCells& c, std::string_view updateTime) {
  p = put(p, "{\"id\":");
  if (!(p = putInt(p, c[kLogId], kInt64Min, kInt64Max))) return nullptr;
  p = put(p, ",\"uid\":");
  if (!(p = putInt(p, c[kLogUid], INT32_MIN, INT32_MAX))) return nullptr;
  p = put(p, ",\"name\":");
  p = putNullable(p, c[kLogName]);
  p = put(p, ",\"level\":");
  p = putNullable(p, c[kLogLevel]);
  p = put(p, ",\"ip\":");
  if (!(p = putText(p, c[kLogIp]))) return nullptr;
  p = put(p, ",\"host\":");
  if (!(p = putText(p, c[kLogHost]))) return nullptr;
  p = put(p, ",\"url\":");
  if (!(p = putText(p, c[kLogUrl]))) return nullptr;
  p = put(p, ",\"data\":");
  if (!(p = putText(p, c[kLogData]))) return nullptr;
  p = put(p, ",\"country\":");
  if (!(p = putText(p, c[kLogCountry]))) return nullptr;
  p = put(p, ",\"province\":");
  if (!(p = putText(p, c[kLogProvince]))) return nullptr;
  p = put(p, ",\"city\":");
  if (!(p = putText(p, c[kLogCity]))) return nullptr;
  p = put(p, ",\"latitude\":");
  if (!(p = putDouble(p, c[kLogLatitude]))) return nullptr;
  p = put(p, ",\"longitude\":");
  if (!(p = putDouble(p, c[kLogLongitude]))) return nullptr;
  p = put(p, ",\"rule_id\":");
  if (!(p = putInt(p, c[kLogRuleId], kInt64Min, kInt64Max))) return nullptr;
  p = put(p, ",\"update_time\":");
  p = writeQuoted(p, updateTime);
  *p++ = '}';
  return p;
}

// Room the row may take: every text at most six times its size escaped,
// numbers at most 32 bytes each, the keys and punctuation.
size_t rowBound(const LogCells& c, std::string_view updateTime) {
  // The five 32-byte shares are for id, uid, latitude, longitude and rule_id. A field added to
  // putRow must be covered here too, since nothing checks the space later.
  size_t n = 256 + json::quotedBound(updateTime.size()) + 5 * 32;
  for (const auto& cell : c)
    n += json::quotedBound(cell.text.size());
  return n;
}

}  // namespace

std::optional<std::array<size_t, kLogColumns>> logColumnOrder(
    const std::vector<std::string>& names) {
  if (names.size() != kLogColumns) return std::nullopt;
  std::array<size_t, kLogColumns> order;
  // kLogColumns is no valid position, so it marks a name not seen yet.
  order.fill(kLogColumns);
  for (size_t i = 0; i < names.size(); ++i) {
    size_t f = 0;
    while (f < kLogColumns && names[i] != kColumnNames[f])
      ++f;
    // Unknown and repeated names are both refused; with the count already equal, success means
    // each column occurs exactly once, in whatever order.
    if (f == kLogColumns || order[f] != kLogColumns) return std::nullopt;
    order[f] = i;
  }
  return order;
}

bool putLogJson(std::string& out, size_t& used, const LogCells& row, std::string_view updateTime) {
  // Room is made before out.data() is taken, because growing the string can move its storage.
  makeRoom(out, used, rowBound(row, updateTime));
  char* end = putRow(out.data() + used, row, updateTime);
  if (!end) return false;
  // Advanced only for a complete row, so after a failure the rows before it still stand and the
  // next write starts at the same place.
  used = static_cast<size_t>(end - out.data());
  return true;
}

}  // namespace zelta::vantor::api
