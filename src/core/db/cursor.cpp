// Rows read one at a time straight from the server, for results too large to
// hold, with each column's type as the server names it.

#include <sys/socket.h>

#include <string>

#include "core/db/driver.h"

namespace zelta::db {

namespace {

std::string typeNameOf(const MYSQL_FIELD& f) {
  const bool un = (f.flags & UNSIGNED_FLAG) != 0;
  const bool bin = f.charsetnr == 63;
  auto intName = [un](const char* n) { return un ? std::string("UNSIGNED ") + n : std::string(n); };
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      return intName("TINYINT");
    case MYSQL_TYPE_SHORT:
      return intName("SMALLINT");
    case MYSQL_TYPE_INT24:
      return intName("MEDIUMINT");
    case MYSQL_TYPE_LONG:
      return intName("INT");
    case MYSQL_TYPE_LONGLONG:
      return intName("BIGINT");
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_DATETIME:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
      return "TIME";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_STRING:
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return bin ? "BINARY" : "CHAR";
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      return bin ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return bin ? "BLOB" : "TEXT";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

Cursor::Cursor(Conn& conn, void* res) : conn_(conn), res_(res) {
  auto* r = static_cast<MYSQL_RES*>(res);
  unsigned n = mysql_num_fields(r);
  MYSQL_FIELD* fields = mysql_fetch_fields(r);
  for (unsigned i = 0; i < n; ++i) {
    columns_.push_back(Column{fields[i].name, typeNameOf(fields[i]),
                              (fields[i].flags & UNSIGNED_FLAG) != 0, fields[i].charsetnr == 63});
    kinds_.push_back(cellKindOf(fields[i].type));
  }
}

Cell Cursor::bufferedCell(size_t i) const {
  Cell c;
  if (isNull(i)) return c;
  c.kind = kinds_[i];
  c.text.assign(cell(i));
  if (c.kind != Cell::Kind::DateTime || !conn_.pool_.dsn.parseTime) return c;
  // The server's text "YYYY-MM-DD[ hh:mm:ss[.ffffff]]" into the form the
  // prepared-statement read builds from the same value.
  int part[6] = {0, 0, 0, 0, 0, 0};
  unsigned long micros = 0;
  const std::string& t = c.text;
  size_t p = 0;
  for (int k = 0; k < 6 && p < t.size(); ++k) {
    int v = 0;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9')
      v = v * 10 + (t[p++] - '0');
    part[k] = v;
    if (p < t.size() && t[p] != '.') ++p;  // the separator
  }
  if (p < t.size() && t[p] == '.') {
    int digits = 0;
    for (++p; p < t.size() && digits < 6 && t[p] >= '0' && t[p] <= '9'; ++p, ++digits)
      micros = micros * 10 + static_cast<unsigned long>(t[p] - '0');
    for (; digits < 6; ++digits)
      micros *= 10;
  }
  c.text =
      rfc3339(part[0], part[1], part[2], part[3], part[4], part[5], micros, conn_.pool_.dsn.utc);
  return c;
}

Result<bool> Cursor::next() {
  if (done_) return false;
  auto* r = static_cast<MYSQL_RES*>(res_);
  MYSQL_ROW row = mysql_fetch_row(r);
  if (!row) {
    done_ = true;
    MYSQL* m = static_cast<MYSQL*>(conn_.m_);
    if (mysql_errno(m) != 0) {
      // A read that broke off leaves the connection in an unknown state.
      conn_.broken_ = true;
      return connError(m);
    }
    return false;
  }
  row_ = row;
  lengths_ = mysql_fetch_lengths(r);
  return true;
}

Cursor::~Cursor() {
  auto* r = static_cast<MYSQL_RES*>(res_);
  if (!done_) {
    // Freeing an unfinished result reads every remaining row from the
    // server; stopping the statement on a connection of its own ends that at
    // once. The connection is closed rather than reused.
    MYSQL* m = static_cast<MYSQL*>(conn_.m_);
    auto killer = conn_.pool_.connect();
    if (killer) {
      std::string kill = "KILL QUERY " + std::to_string(mysql_thread_id(m));
      (void)mysql_real_query(*killer, kill.data(), kill.size());
      mysql_close(*killer);
    } else {
      my_socket fd = mysql_get_socket(m);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    conn_.broken_ = true;
  }
  mysql_free_result(r);
}

}  // namespace zelta::db
