// The statement text around the values: `IN (?)` lists expanded to one
// placeholder per value, and LIKE patterns that match text literally.

#include <string>
#include <utility>
#include <vector>

#include "core/db.h"

namespace zelta::db {

// Walks the text once and copies quoted parts as they stand, so a `?` inside quotes or backticks
// takes no argument. The returned list has one value per placeholder written, which is the count
// runStmt binds.
Result<std::pair<std::string, std::vector<Value>>> expandIn(std::string_view sql,
                                                            const std::vector<Value>& args) {
  std::string out;
  std::vector<Value> flat;
  size_t argi = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      out += c;
      // The escaped character is copied along with its backslash; otherwise the quote in `\'`
      // would end the string too early.
      if (c == '\\' && i + 1 < sql.size()) {
        out += sql[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    if (c != '?') {
      out += c;
      continue;
    }
    if (argi >= args.size()) return fail("sql: expected more arguments for the placeholders");
    const Value& v = args[argi++];
    if (const auto* list = v.asList()) {
      // `IN ()` is not valid SQL, so an empty list is refused before anything is sent.
      if (list->empty()) return fail("empty slice passed to 'in' query");
      // `IN (?)` with the list 4, 7, 9 becomes `IN (?, ?, ?)` and adds three values to flat.
      for (size_t k = 0; k < list->size(); ++k) {
        out += k ? ", ?" : "?";
        flat.push_back((*list)[k]);
      }
    } else {
      out += '?';
      flat.push_back(v);
    }
  }
  if (argi != args.size())
    return fail("sql: expected " + std::to_string(argi) + " arguments, got " +
                std::to_string(args.size()));
  return std::make_pair(std::move(out), std::move(flat));
}

std::string SqlLikeEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // `5%_a` becomes `5\%\_a`. Wildcards the caller wants must be added after this step, or they
    // are escaped too.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zelta::db
