#pragma once
// The database layer: connection text, the process-wide pool, statements with
// `?` placeholders bound to values, and rows mapped to records by column name.
//
//   struct Audit {
//     int64_t Id = 0; std::string Usr, ...;
//     json::Fields fields() { return {{"Id", &Id, "id"}, {"Usr", &Usr, "usr"}, ...}; }
//   };
//   auto rows = db::Get().select<Audit>("SELECT * FROM waf_audits WHERE id IN (?)", ids);
//   auto r = db::Get().exec("UPDATE waf_users SET fail=? WHERE id=?", fail, id);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace zelta::db {

// ---- connection text ---------------------------------------------------

// `user:password@tcp(host:port)/database?name=value&...`
struct Dsn {
  std::string user;
  std::string password;
  std::string net = "tcp";
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string database;
  std::string charset;     // empty: utf8mb4
  bool parseTime = false;  // date-times as RFC 3339 text, else as stored
  bool utc = false;        // loc=UTC rather than Local
  bool multiStatements = false;
  unsigned timeoutSec = 0;  // connect time-out, 0 = default
  unsigned readTimeoutSec = 0;
  unsigned writeTimeoutSec = 0;
};
Result<Dsn> ParseDsn(std::string_view text);

// ---- values and cells ----------------------------------------------------

// A value bound to one `?`. A list expands its placeholder to `?, ?, ...`
// (for `IN (?)`).
class Value {
 public:
  using List = std::vector<Value>;
  Value() = default;  // SQL NULL
  Value(std::nullptr_t) {}
  Value(bool b) : v_(int64_t{b ? 1 : 0}) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned i) : v_(int64_t{i}) {}
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(const NullString& n) {
    if (const std::string* s = n.Ptr()) v_ = *s;
  }
  template <class T>
  Value(const std::vector<T>& list) : v_(List(list.begin(), list.end())) {}

  bool isNull() const { return v_.index() == 0; }
  const int64_t* asInt() const { return std::get_if<int64_t>(&v_); }
  const double* asDouble() const { return std::get_if<double>(&v_); }
  const std::string* asText() const { return std::get_if<std::string>(&v_); }
  const List* asList() const { return std::get_if<List>(&v_); }

 private:
  std::variant<std::monostate, int64_t, double, std::string, List> v_;
};

// One column value of a result row, as text.
struct Cell {
  enum class Kind { Null, Int, Real, Text, DateTime };
  Kind kind = Kind::Null;
  std::string text;
  bool isNull() const { return kind == Kind::Null; }
};

struct Rows {
  std::vector<std::string> names;
  std::vector<std::vector<Cell>> rows;
};

struct ExecResult {
  int64_t lastInsertId = 0;
  int64_t rowsAffected = 0;
};

// ---- mapping rows to records -------------------------------------------

// One cell into the field it maps to; fails with a clear text when the value
// does not fit the field's type.
Status assignField(const json::Field& field, const Cell& c);

// Result column i goes to field index[i] of the record's table.
Result<std::vector<size_t>> columnIndex(const json::Fields& fields,
                                        const std::vector<std::string>& names);
Status assignRow(const json::Fields& fields, const std::vector<size_t>& index,
                 const std::vector<std::string>& names, const std::vector<Cell>& row);

// Maps every row by the columns the record's fields() name; a result column
// that the record does not know fails the whole read, as does a value that
// does not fit its field.
template <class T>
Result<std::vector<T>> mapRows(const Rows& rows) {
  std::vector<size_t> index;
  {
    T proto{};
    auto idx = columnIndex(proto.fields(), rows.names);
    if (!idx) return idx.error();
    index = std::move(*idx);
  }
  std::vector<T> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    T& rec = out.emplace_back();
    if (Status st = assignRow(rec.fields(), index, rows.names, row); !st) return st.error();
  }
  return out;
}

// ---- the pool -----------------------------------------------------------

class Conn;

// Takes one result row: the column names and the row's cells as
// Pool::queryv gives them. A failure stops the read.
using RowVisitor =
    std::function<Status(const std::vector<std::string>& names, const std::vector<Cell>& row)>;

class Pool {
 public:
  // Creating the pool does not contact the server.
  static Result<std::unique_ptr<Pool>> open(const Dsn& dsn, int maxOpen = 32, int maxIdle = 10);
  ~Pool();

  // One statement with `?` placeholders.
  Result<ExecResult> execv(std::string_view sql, const std::vector<Value>& args);
  Result<Rows> queryv(std::string_view sql, const std::vector<Value>& args);
  // The rows of one statement handed to `each` one at a time as they come
  // from the server, without holding the whole result; the cells are reused
  // from row to row. The statement and its values go to the server in one
  // round trip. The first failure of `each` ends the read and is returned.
  // `names`, when given, gets the column names even when there is no row.
  Status queryEach(std::string_view sql, const std::vector<Value>& args, const RowVisitor& each,
                   std::vector<std::string>* names = nullptr);
  // A request of several statements without placeholders (text protocol);
  // stops at the first failing statement.
  Status execBatch(std::string_view sql);

  template <class... A>
  Result<ExecResult> exec(std::string_view sql, const A&... args) {
    return execv(sql, {Value(args)...});
  }
  template <class... A>
  Result<Rows> query(std::string_view sql, const A&... args) {
    return queryv(sql, {Value(args)...});
  }
  template <class T, class... A>
  Result<std::vector<T>> select(std::string_view sql, const A&... args) {
    auto rows = queryv(sql, {Value(args)...});
    if (!rows) return rows.error();
    return mapRows<T>(*rows);
  }
  // The first row, or the error "sql: no rows in result set".
  template <class T, class... A>
  Result<T> get(std::string_view sql, const A&... args) {
    auto recs = select<T>(sql, args...);
    if (!recs) return recs.error();
    if (recs->empty()) return fail("sql: no rows in result set");
    return std::move(recs->front());
  }
  // The first column of the first row as text (for counts and sums).
  template <class... A>
  Result<Cell> scalar(std::string_view sql, const A&... args) {
    auto rows = queryv(sql, {Value(args)...});
    if (!rows) return rows.error();
    if (rows->rows.empty() || rows->rows[0].empty()) return fail("sql: no rows in result set");
    return rows->rows[0][0];
  }

  // One connection for the caller's own use (a transaction, a session
  // setting, a streamed read); it goes back to the pool when the handle ends.
  Result<std::unique_ptr<Conn>> take();

  struct Impl;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- one held connection -------------------------------------------------

// A column of a streamed result as the server describes it. `typeName` is the
// database's type name in upper case ("INT", "UNSIGNED BIGINT", "VARCHAR",
// "TEXT", "BLOB", "DATETIME", ...); `binary` marks the binary character set
// (byte strings rather than text).
struct Column {
  std::string name;
  std::string typeName;
  bool isUnsigned = false;
  bool binary = false;
};

// Rows read one at a time straight from the server (nothing is buffered), for
// results too large to hold. The connection serves nothing else until the
// cursor ends.
class Cursor {
 public:
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  const std::vector<Column>& columns() const { return columns_; }
  // Moves to the next row; false after the last one.
  Result<bool> next();
  // Cells of the current row, valid until the next call to next().
  bool isNull(size_t i) const { return row_[i] == nullptr; }
  std::string_view cell(size_t i) const { return {row_[i], lengths_[i]}; }
  // Cell i of the current row as Pool::query gives it: kind by column type,
  // date-times as RFC 3339 text when the connection reads times parsed.
  Cell bufferedCell(size_t i) const;

 private:
  friend class Conn;
  Cursor(Conn& conn, void* res);
  Conn& conn_;
  void* res_;  // MYSQL_RES
  std::vector<Column> columns_;
  std::vector<Cell::Kind> kinds_;
  char** row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  bool done_ = false;
};

// A pooled connection held by one user. Statements run as text, without
// placeholders: this is for fixed statements (transactions, SHOW, a dump's
// SELECT) and for running a file of statements, never for outside values.
class Conn {
 public:
  ~Conn();  // back to the pool, or closed when broken or discarded
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Every cell as the server's text; NULL as a Null cell.
  Result<Rows> query(std::string_view sql);
  // One statement or several separated by ';' (every result is read);
  // stops at the first failing statement.
  Status exec(std::string_view sql);
  // A streamed read; the cursor must end before this connection is used again.
  Result<std::unique_ptr<Cursor>> stream(std::string_view sql);
  // A streamed read of a statement with `?` placeholders. The values are
  // bound here, escaped for this connection, since a prepared statement
  // cannot hand out its rows one at a time as plain text.
  Result<std::unique_ptr<Cursor>> stream(std::string_view sql, const std::vector<Value>& args);
  // Closes the connection instead of returning it, so no session state it
  // was left with (locks, variables, an open transaction) reaches anyone else.
  void discard() { broken_ = true; }
  // Whether date-times are read as UTC rather than the local zone.
  bool utcTimes() const;

 private:
  friend class Pool;
  friend class Cursor;
  Conn(Pool::Impl& pool, void* m) : pool_(pool), m_(m) {}
  Error fault();
  Pool::Impl& pool_;
  void* m_;  // MYSQL
  bool broken_ = false;
};

// Expands list values: each `?` bound to a list becomes `?, ?, ...` and the
// list is flattened. Fails on an empty list or a count mismatch.
Result<std::pair<std::string, std::vector<Value>>> expandIn(std::string_view sql,
                                                            const std::vector<Value>& args);

// Date-time text of a stored value: RFC 3339 in the local zone (or UTC),
// fraction only when not zero, "Z" for a zero offset.
std::string rfc3339(int year, int month, int day, int hour, int minute, int second,
                    unsigned long micros, bool utc);

// The text with every `\`, `%` and `_` preceded by `\`, so that a LIKE
// pattern built from it matches them literally (`\` is the default LIKE
// escape).
std::string SqlLikeEscape(std::string_view text);

// The process-wide pool: InitDb opens it from the configuration's DSN plus
// "&multiStatements=true" and sends the schema upgrade batch.
Status InitDb();
Pool& Get();

}  // namespace zelta::db
