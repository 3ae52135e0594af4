#pragma once
// Writing a stored JSON value straight into a list answer: the text that
// JsonSnakeCase(compact HTML-safe form) would give, in one pass and without a
// parse tree, for listings that answer thousands of stored values.

#include <string>
#include <string_view>

namespace zelta::json {

// Appends the JSON value `raw` without insignificant white space, with `<`,
// `>`, `&` in strings written as \u003c, \u003e, \u0026, and with object keys
// rewritten as JsonSnakeCase rewrites them in a whole answer. Returns false,
// leaving `out` as it was, for a text that is not one JSON value, and also
// for a few valid but rare forms left to the general writer: numbers with an
// exponent or longer than 300 characters, \u escapes of surrogates, and
// nesting deeper than 256 levels.
bool appendSnakeValue(std::string& out, std::string_view raw);

// The same written at `p`, which has room for snakeValueBound(raw.size())
// bytes: the end of what was written, or nullptr for the texts
// appendSnakeValue refuses.
constexpr size_t snakeValueBound(size_t rawSize) {
  return 6 * rawSize;
}
char* writeSnakeValue(char* p, std::string_view raw);

// json::appendQuoted's text written at `p`, which has room for
// quotedBound(text.size()) bytes; the end of what was written. For writers
// that fill a buffer sized for a whole record.
constexpr size_t quotedBound(size_t size) {
  return 6 * size + 2;
}
char* writeQuoted(char* p, std::string_view text);

}  // namespace zelta::json
