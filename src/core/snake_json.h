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

}  // namespace zelta::json
