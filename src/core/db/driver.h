#pragma once
// What the files of the database layer share of the MariaDB client: its
// errors as values, the pool's inside, the prepared-statement runner and the
// date-time text of a stored value. Only src/core/db/ includes this; callers
// use core/db.h.

#include <mysql.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/db.h"

namespace zelta::db {

// ---- errors ----------------------------------------------------------------

// The driver's error as a value; `network` marks a connection that is gone.
Error errorOf(unsigned code, const char* sqlstate, const char* msg);
Error connError(MYSQL* m);
Error stmtError(MYSQL_STMT* s);

// Walks the remaining results of a multi-statement request so the connection
// is clean for its next statement; the first failing statement's error.
Status drainResults(MYSQL* m);

// ---- the pool's inside -------------------------------------------------------

struct Leased {
  MYSQL* m = nullptr;
  bool reused = false;
};

struct Pool::Impl {
  Dsn dsn;
  int maxOpen = 32;
  int maxIdle = 10;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MYSQL*> idle;
  int open = 0;

  // A new connection with the settings of the connection text.
  Result<MYSQL*> connect();
  // An idle connection, or a new one while fewer than maxOpen are open; waits
  // otherwise. `fresh` asks for a new one, closing an idle one to make room.
  Result<Leased> acquire(bool fresh);
  // Back to the idle list, or closed when `bad` or the list is full.
  void release(MYSQL* m, bool bad);

  // Runs `fn` on a pooled connection. A connection from the pool that turns
  // out dead before anything was sent (the prepare step) is replaced, so a
  // database restart costs no failed request.
  template <class F>
  auto withConn(F&& fn) -> decltype(fn(std::declval<MYSQL*>(), std::declval<bool&>())) {
    for (int attempt = 0;; ++attempt) {
      auto conn = acquire(attempt >= 2);
      if (!conn) return conn.error();
      bool retryable = false;
      auto r = fn(conn->m, retryable);
      bool bad = !r.ok() && r.error().network;
      release(conn->m, bad);
      if (bad && retryable && conn->reused && attempt < 2) continue;
      return r;
    }
  }
};

// ---- statements ---------------------------------------------------------------

// How a result column's values are read back: dates and numbers by their
// type, everything else as text.
Cell::Kind cellKindOf(enum_field_types type);

// Binds and runs one prepared statement; fills `rows` when it has a result,
// or, with `each`, hands every row to it as it arrives from the server (the
// row's cells are reused between calls) and stops at its first failure.
// `retryable` is set when the statement failed before anything was sent.
Status runStmt(MYSQL* m, const std::string& sql, const std::vector<Value>& args, bool parseTime,
               bool utc, bool& retryable, Rows* rows, ExecResult* res,
               const RowVisitor* each = nullptr, std::vector<std::string>* eachNames = nullptr);

// ---- date-time text -----------------------------------------------------------

// The local offset of the last hour asked about: a result of many rows holds
// times of few hours, and mktime costs more than the rest of a row. An hour
// is remembered only when its first and last seconds exist once and have the
// same offset, so no change of offset falls inside it. One read of a result
// keeps one of these (the zone does not change under it).
struct HourOffset {
  int year = -1, month = 0, day = 0, hour = 0;
  long offset = 0;
};

// rfc3339, with the offsets of one hour remembered in `hours` when given.
std::string rfc3339Text(int year, int month, int day, int hour, int minute, int second,
                        unsigned long micros, bool utc, HourOffset* hours);

}  // namespace zelta::db
