// One pooled connection held by its user: fixed statements as text, files of
// statements, and streamed reads.

#include <cstdio>
#include <memory>
#include <string>

#include "core/db/driver.h"

namespace zelta::db {

// Hands the connection back on every path out of its owner's scope. broken_ decides whether
// release closes it, so whatever leaves the session unusable must set that flag first. The pool is
// held by reference and must outlive this handle.
Conn::~Conn() {
  pool_.release(static_cast<MYSQL*>(m_), broken_);
}

bool Conn::utcTimes() const {
  return pool_.dsn.utc;
}

// Turns the connection's last error into a value, so it has to run before another client call on m
// replaces that error. Only a network error marks the connection broken; after a plain SQL error
// it can still go back to the pool.
Error Conn::fault() {
  MYSQL* m = static_cast<MYSQL*>(m_);
  Error e = connError(m);
  if (e.network) broken_ = true;
  return e;
}

// mysql_next_result gives 0 when another result follows, -1 when none is left and a positive
// number when the next statement failed. Each result is stored and freed before moving on, since
// the protocol takes no new statement while results are pending.
Status drainResults(MYSQL* m) {
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
    int next = mysql_next_result(m);
    if (next == -1) return {};
    if (next > 0) return connError(m);
  }
}

Result<Rows> Conn::query(std::string_view sql) {
  MYSQL* m = static_cast<MYSQL*>(m_);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return fault();
  MYSQL_RES* res = mysql_store_result(m);
  if (!res) {
    // A null result is ambiguous: a non-zero field count means that rows were due and reading them
    // failed, zero means a statement such as UPDATE, which has none.
    if (mysql_field_count(m) != 0) return fault();
    return Rows{};
  }
  Rows out;
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned i = 0; i < n; ++i)
    out.names.emplace_back(fields[i].name);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* len = mysql_fetch_lengths(res);
    auto& cells = out.rows.emplace_back(n);
    for (unsigned i = 0; i < n; ++i) {
      // New cells start as Null, so a NULL column needs no more than being skipped.
      if (!row[i]) continue;
      cells[i].kind = Cell::Kind::Text;
      cells[i].text.assign(row[i], len[i]);
    }
  }
  mysql_free_result(res);
  if (Status st = drainResults(m); !st) return st.error();
  return out;
}

Status Conn::exec(std::string_view sql) {
  MYSQL* m = static_cast<MYSQL*>(m_);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return fault();
  if (Status st = drainResults(m); !st) {
    // drainResults knows only the raw handle, so the broken mark has to be set here.
    if (st.error().network) broken_ = true;
    return st;
  }
  return {};
}

Result<std::unique_ptr<Cursor>> Conn::stream(std::string_view sql) {
  MYSQL* m = static_cast<MYSQL*>(m_);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return fault();
  MYSQL_RES* res = mysql_use_result(m);
  if (!res) {
    if (mysql_field_count(m) != 0) return fault();
    return fail("sql: statement gives no rows");
  }
  return std::unique_ptr<Cursor>(new Cursor(*this, res));
}

Result<std::unique_ptr<Cursor>> Conn::stream(std::string_view sql, const std::vector<Value>& args) {
  auto ex = expandIn(sql, args);
  if (!ex) return ex.error();
  MYSQL* m = static_cast<MYSQL*>(m_);
  // expandIn left exactly one `?` outside quotes per value, in order.
  std::string text;
  text.reserve(ex->first.size() + 16 * ex->second.size());
  size_t argi = 0;
  char quote = 0;
  const std::string& q = ex->first;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    // Quoted text is copied as it is, so a `?` in 'why?' takes no value. A backslash carries the
    // next character along, which keeps \' from ending the quote.
    if (quote) {
      text += c;
      if (c == '\\' && i + 1 < q.size())
        text += q[++i];
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') quote = c;
    if (c != '?') {
      text += c;
      continue;
    }
    const Value& v = ex->second[argi++];
    if (const int64_t* iv = v.asInt()) {
      text += std::to_string(*iv);
    } else if (const double* dv = v.asDouble()) {
      char b[32];
      text.append(b, static_cast<size_t>(std::snprintf(b, sizeof b, "%.17g", *dv)));
    } else if (const std::string* sv = v.asText()) {
      // The connection's own escaping follows its character set and the
      // server's NO_BACKSLASH_ESCAPES mode.
      std::string esc(sv->size() * 2 + 1, '\0');
      // Escaping at worst doubles each byte and adds a terminator, hence the buffer size: O'Brien
      // has 7 bytes, gets 15, and comes out as 8.
      unsigned long n = mysql_real_escape_string(m, esc.data(), sv->data(), sv->size());
      if (n == static_cast<unsigned long>(-1)) return fail("sql: cannot escape a value");
      text += '\'';
      text.append(esc, 0, n);
      text += '\'';
    } else {
      text += "NULL";
    }
  }
  return stream(text);
}

}  // namespace zelta::db
