#pragma once
// A tokenizer for the SQL that an injected value would become part of. It
// knows the dialects' comments, quoting and operators well enough to tell a
// string break-out from ordinary text; it is no SQL parser.

#include <cstdint>
#include <string_view>
#include <vector>

namespace zelta::engine::detect::sql {

enum class Tok : char {
  kString = 's',
  kNumber = 'n',
  kWord = 'b',       // identifier or ordinary word
  kKeyword = 'k',    // from, where, table, by, ...
  kStatement = 'E',  // select, insert, drop, exec, ...
  kUnion = 'U',
  kLogic = '&',  // and, or, xor, &&, ||
  kOperator = 'o',
  kFunction = 'f',  // a name followed by '('
  kVariable = 'v',
  kOpen = '(',
  kClose = ')',
  kComma = ',',
  kSemicolon = ';',
  kDot = '.',
  kComment = 'c',  // a comment that runs to the end of the value
  kOther = 'X',
};

struct Token {
  Tok type;
  std::uint32_t pos;
  std::uint32_t len;
};

// Tokens of `text` as SQL. With `quote` set (' or "), the value is read as
// if it started inside a literal opened by that quote: the first token is
// that literal, up to the value's first closing quote. Returns false when, in
// that case, the value never closes the literal. An unclosed literal at the
// end counts as a string (the application adds the closing quote).
bool tokenize(std::string_view text, char quote, std::vector<Token>& out);

}  // namespace zelta::engine::detect::sql
