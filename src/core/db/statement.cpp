// One statement with `?` placeholders, prepared and bound: values go to the
// server apart from the text, and result rows come back as cells.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/db/driver.h"

namespace zelta::db {

// The kind labels the cell, and DateTime also decides the binding in runStmt. Types not listed,
// such as TIME, become Text.
Cell::Kind cellKindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return Cell::Kind::DateTime;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_BIT:
      return Cell::Kind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return Cell::Kind::Real;
    default:
      return Cell::Kind::Text;
  }
}

// Runs one statement in one of two ways: prepared first, or sent directly when a visitor is given.
// The outcome goes to `res` if there is no result set, otherwise to `rows` or the visitor. The
// arguments must already be flat, as expandIn leaves them.
Status runStmt(MYSQL* m, const std::string& sql, const std::vector<Value>& args, bool parseTime,
               bool utc, bool& retryable, Rows* rows, ExecResult* res, const RowVisitor* each,
               std::vector<std::string>* eachNames) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (!st) return connError(m);
  // Closes the statement on every return path. The error of a failing return is built before the
  // destructor runs, so stmtError still finds it.
  struct Closer {
    MYSQL_STMT* s;
    ~Closer() { mysql_stmt_close(s); }
  } closer{st};

  // A read for a visitor sends the statement and its values in one go
  // rather than waiting for the prepare's answer first: one round trip to
  // the server instead of two. expandIn made one value per placeholder.
  const bool direct = each != nullptr;
  if (!direct && mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
    // Nothing has been executed at this point, so a second run on another connection cannot apply
    // a write twice.
    retryable = true;
    return stmtError(st);
  }
  // Without a prepare the server has not reported a count, so the direct path takes the number of
  // values and the check below cannot fail there.
  unsigned long nparams = direct ? args.size() : mysql_stmt_param_count(st);
  if (nparams != args.size())
    return fail("sql: expected " + std::to_string(nparams) + " arguments, got " +
                std::to_string(args.size()));
  std::vector<MYSQL_BIND> pb(nparams);
  // The binds keep pointers into these vectors and into `args`, so the vectors get their final
  // size first and stay alive until the statement has run.
  std::vector<unsigned long> plen(nparams);
  for (size_t i = 0; i < nparams; ++i) {
    MYSQL_BIND& b = pb[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = args[i];
    if (const int64_t* iv = v.asInt()) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      // The driver only reads parameter buffers, which is what makes casting const away acceptable
      // here and below.
      b.buffer = const_cast<int64_t*>(iv);
    } else if (const double* dv = v.asDouble()) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(dv);
    } else if (const std::string* sv = v.asText()) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(sv->data());
      plen[i] = sv->size();
      b.buffer_length = sv->size();
      b.length = &plen[i];
    } else {
      // A value that is neither number nor text is sent as NULL.
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  // The parameter count has to be set before the bind, because an unprepared statement does not
  // know how many binds to read.
  if (direct) {
    unsigned int prebound = static_cast<unsigned int>(nparams);
    if (mysql_stmt_attr_set(st, STMT_ATTR_PREBIND_PARAMS, &prebound) != 0) return stmtError(st);
  }
  if (nparams && mysql_stmt_bind_param(st, pb.data()) != 0) return stmtError(st);
  if (direct) {
    if (mariadb_stmt_execute_direct(st, sql.data(), sql.size()) != 0) {
      // Nothing was read yet: a dead pooled connection is replaced as above.
      retryable = true;
      return stmtError(st);
    }
  } else if (mysql_stmt_execute(st) != 0) {
    // retryable is left alone: the server may have carried out the statement before the error, and
    // repeating it could write twice.
    return stmtError(st);
  }

  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  // No metadata means no result set, as with INSERT or UPDATE; the insert id and the row count are
  // then the whole outcome.
  if (!meta) {
    if (res) {
      res->lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(st));
      res->rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    }
    return {};
  }
  struct MetaFree {
    MYSQL_RES* r;
    ~MetaFree() { mysql_free_result(r); }
  } metaFree{meta};

  unsigned ncols = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<MYSQL_BIND> rb(ncols);
  std::vector<unsigned long> len(ncols);
  std::vector<my_bool> isNull(ncols), err(ncols);
  std::vector<std::vector<char>> bufs(ncols);
  std::vector<MYSQL_TIME> times(ncols);
  std::vector<Cell::Kind> kinds(ncols);
  std::vector<std::string> ownNames;
  // The visitor is handed the names with each row, so a local list stands in when the caller wants
  // none back.
  if (each && !eachNames) eachNames = &ownNames;
  std::vector<std::string>* names = rows ? &rows->names : each ? eachNames : nullptr;
  if (names) {
    names->clear();
    for (unsigned i = 0; i < ncols; ++i)
      names->emplace_back(fields[i].name);
  }
  for (unsigned i = 0; i < ncols; ++i) {
    MYSQL_BIND& b = rb[i];
    std::memset(&b, 0, sizeof b);
    b.length = &len[i];
    b.is_null = &isNull[i];
    b.error = &err[i];
    // Dates are fetched as a MYSQL_TIME and formatted below, so their text does not depend on the
    // driver's formatting.
    kinds[i] = cellKindOf(fields[i].type);
    if (kinds[i] == Cell::Kind::DateTime) {
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &times[i];
      b.buffer_length = sizeof(MYSQL_TIME);
      continue;
    }
    // Everything else arrives as text; the driver converts numbers.
    bufs[i].resize(64);
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = bufs[i].data();
    b.buffer_length = bufs[i].size();
  }
  if (mysql_stmt_bind_result(st, rb.data()) != 0) return stmtError(st);
  // A visitor takes the rows as they arrive, so its work overlaps the
  // server's; the rows are not held twice.
  if (!each && mysql_stmt_store_result(st) != 0) return stmtError(st);
  // The visitor sees the same cells for each row, and the next fetch overwrites them, so it must
  // copy what it wants to keep.
  std::vector<Cell> reused(each ? ncols : 0);
  HourOffset hours;
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // Just 1 is a failure. MYSQL_DATA_TRUNCATED also gets past this line, since a value longer
    // than its buffer is fetched again below.
    if (rc == 1) return stmtError(st);
    std::vector<Cell> fresh(each ? 0 : ncols);
    std::vector<Cell>& row = each ? reused : fresh;
    for (unsigned i = 0; i < ncols; ++i) {
      Cell& c = row[i];
      if (isNull[i]) {
        // The text is cleared too, because a reused cell still holds the previous row's value.
        c.kind = Cell::Kind::Null;
        c.text.clear();
        continue;
      }
      c.kind = kinds[i];
      if (kinds[i] == Cell::Kind::DateTime) {
        const MYSQL_TIME& t = times[i];
        if (parseTime) {
          c.text = rfc3339Text(static_cast<int>(t.year), static_cast<int>(t.month),
                               static_cast<int>(t.day), static_cast<int>(t.hour),
                               static_cast<int>(t.minute), static_cast<int>(t.second),
                               t.second_part, utc, &hours);
        } else {
          char b[40];
          int n = fields[i].type == MYSQL_TYPE_DATE || fields[i].type == MYSQL_TYPE_NEWDATE
                      ? std::snprintf(b, sizeof b, "%04u-%02u-%02u", t.year, t.month, t.day)
                      : std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month,
                                      t.day, t.hour, t.minute, t.second);
          c.text.assign(b, static_cast<size_t>(n));
          // The fraction is printed with six digits and then cut to the column's precision: 120000
          // microseconds with 3 decimals give ".120". The upper limit of 6 keeps the cut within
          // the printed text.
          if (fields[i].decimals > 0 && fields[i].decimals <= 6 &&
              fields[i].type != MYSQL_TYPE_DATE) {
            std::snprintf(b, sizeof b, ".%06lu", t.second_part);
            c.text.append(b, 1 + fields[i].decimals);
          }
        }
        continue;
      }
      // len[i] is the full length even when the buffer was too small: a text of 200 bytes reports
      // 200 against a buffer of 64.
      if (len[i] > bufs[i].size()) {
        // Longer than the first guess: fetch this column again whole.
        std::vector<char> big(len[i]);
        MYSQL_BIND b2;
        std::memset(&b2, 0, sizeof b2);
        b2.buffer_type = MYSQL_TYPE_STRING;
        b2.buffer = big.data();
        b2.buffer_length = big.size();
        unsigned long l2 = 0;
        b2.length = &l2;
        if (mysql_stmt_fetch_column(st, &b2, i, 0) != 0) return stmtError(st);
        c.text.assign(big.data(), std::min<unsigned long>(l2, big.size()));
      } else {
        c.text.assign(bufs[i].data(), len[i]);
      }
    }
    // A failing visitor stops the read, and its status is returned unchanged. With neither visitor
    // nor `rows`, as from execv, the rows are read and dropped.
    if (each) {
      if (Status took = (*each)(*eachNames, row); !took) return took;
    } else if (rows) {
      rows->rows.push_back(std::move(row));
    }
  }
  return {};
}

}  // namespace zelta::db
