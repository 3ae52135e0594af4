// Rows mapped to records: each cell into the field its column names, with the
// driver's wording when a value does not fit.

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/log.h"

namespace zelta::db {

namespace {
// Supplies the type names for the error messages below; it has no influence on the conversion.
const char* kindName(Cell::Kind k) {
  switch (k) {
    case Cell::Kind::Int:
      return "integer";
    case Cell::Kind::Real:
      return "float";
    case Cell::Kind::DateTime:
      return "time.Time";
    default:
      return "text";
  }
}

// A plain string has no way to hold NULL, so a nullable column needs a NullString field.
Status assign(std::string& out, const Cell& c) {
  if (c.isNull()) return fail("converting NULL to string is unsupported");
  out = c.text;
  return {};
}

// Keeps NULL and the empty string apart, which the other overloads cannot do.
Status assign(NullString& out, const Cell& c) {
  if (c.isNull()) {
    out = NullString();
  } else {
    out = NullString(c.text);
  }
  return {};
}

// The whole text has to be a decimal integer: "12" fits, while "", " 12", "+12" and "12.0" fail. A
// number beyond 64 bits fails with the same "invalid syntax" wording.
Status assign(int64_t& out, const Cell& c) {
  if (c.isNull()) return fail("converting NULL to int64 is unsupported");
  const char* b = c.text.data();
  const char* e = b + c.text.size();
  auto [ptr, ec] = std::from_chars(b, e, out);
  if (ec != std::errc() || ptr != e)
    return fail("converting driver.Value type " + std::string(kindName(c.kind)) + " (" +
                log::quote(c.text) + ") to a int64: invalid syntax");
  return {};
}

Status assign(int& out, const Cell& c) {
  int64_t v = 0;
  if (Status st = assign(v, c); !st) return st;
  // The value was parsed as 64 bits, so 2147483648 arrives intact and is refused here instead of
  // wrapping to a negative int.
  if (v < INT32_MIN || v > INT32_MAX)
    return fail("converting driver.Value type " + std::string(kindName(c.kind)) + " (" +
                log::quote(c.text) + ") to a int: value out of range");
  out = static_cast<int>(v);
  return {};
}

Status assign(bool& out, const Cell& c) {
  if (c.isNull()) return fail("converting NULL to bool is unsupported");
  // Just these four spellings are known; a TINYINT holding 2 is an error and does not count as
  // true.
  if (c.text == "1" || c.text == "true") {
    out = true;
  } else if (c.text == "0" || c.text == "false") {
    out = false;
  } else {
    return fail("sql/driver: couldn't convert " + log::quote(c.text) + " into type bool");
  }
  return {};
}

Status assign(double& out, const Cell& c) {
  if (c.isNull()) return fail("converting NULL to float64 is unsupported");
  char* end = nullptr;
  errno = 0;
  out = std::strtod(c.text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" is caught by the end pointer. The
  // empty text needs its own test, because there the end pointer equals the end of the text.
  if (end != c.text.c_str() + c.text.size() || c.text.empty())
    return fail("converting driver.Value type " + std::string(kindName(c.kind)) + " (" +
                log::quote(c.text) + ") to a float64: invalid syntax");
  return {};
}

}  // namespace

// The casts trust f.kind to describe what f.ptr really points to; a wrong pair is undefined
// behaviour that nothing here detects.
Status assignField(const json::Field& f, const Cell& c) {
  using json::Kind;
  switch (f.kind) {
    case Kind::String:
      return assign(*static_cast<std::string*>(f.ptr), c);
    case Kind::NullStr:
      return assign(*static_cast<NullString*>(f.ptr), c);
    case Kind::Int64:
      return assign(*static_cast<int64_t*>(f.ptr), c);
    case Kind::Int:
      return assign(*static_cast<int*>(f.ptr), c);
    case Kind::Bool:
      return assign(*static_cast<bool*>(f.ptr), c);
    case Kind::Double:
      return assign(*static_cast<double*>(f.ptr), c);
    // Goes through int64_t, so the accepted range is 0 to 9223372036854775807.
    case Kind::UInt64: {
      int64_t v = 0;
      if (Status st = assign(v, c); !st) return st;
      if (v < 0)
        return fail("converting driver.Value type " + std::string(kindName(c.kind)) + " (" +
                    log::quote(c.text) + ") to a uint64: invalid syntax");
      *static_cast<uint64_t*>(f.ptr) = static_cast<uint64_t>(v);
      return {};
    }
    case Kind::Raw:
      // A stored JSON text; NULL reads as an empty value, which is written as null.
      static_cast<json::RawJson*>(f.ptr)->text = c.isNull() ? std::string() : c.text;
      return {};
    // A single cell cannot fill a list or a nested record.
    default:
      return fail(std::string("unsupported Scan, storing driver.Value type ") + kindName(c.kind) +
                  " into a list or record field");
  }
}

// Finds the field for each result column once, so that assignRow needs no name search per row.
// Fields id, host and columns host, id give the index 1, 0.
Result<std::vector<size_t>> columnIndex(const json::Fields& fields,
                                        const std::vector<std::string>& names) {
  std::vector<size_t> index;
  index.reserve(names.size());
  for (const auto& name : names) {
    // fields.size() stands for "not found". The search runs on after a match, so of two fields
    // with the same column the last one is used.
    size_t found = fields.size();
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].column && name == fields[i].column) found = i;
    // A column without a field is an error, but a field without a column is not: it simply keeps
    // its value.
    if (found == fields.size()) return fail("missing destination name " + name + " in record");
    index.push_back(found);
  }
  return index;
}

// `index` and `names` must come from the same result as `row`, as they are read at the row's
// positions without a bounds check. After an error the fields of earlier columns have already been
// written.
Status assignRow(const json::Fields& fields, const std::vector<size_t>& index,
                 const std::vector<std::string>& names, const std::vector<Cell>& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (Status st = assignField(fields[index[i]], row[i]); !st)
      return fail("sql: Scan error on column index " + std::to_string(i) + ", name \"" + names[i] +
                  "\": " + st.err());
  }
  return {};
}

}  // namespace zelta::db
