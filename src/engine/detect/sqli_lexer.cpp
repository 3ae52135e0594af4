/*
 * Turns a text value into a flat list of SQL tokens, each a type plus an offset and length into
 * the value. The main loop skips blanks and closed comments, then picks a branch by the next byte,
 * so the order of the branches decides how overlapping forms are read. Words go through a
 * case-insensitive table lookup and may then be retyped by what follows them. Literals share one
 * routine for finding their end, whether they open inside the value or before it.
 */
#include "engine/detect/sqli_lexer.h"

#include "engine/detect/text.h"

namespace zelta::engine::detect::sql {
namespace {

struct Word {
  std::string_view text;
  Tok type;
};

// Spellings must be lower case, because the lookup folds the case of its input only. Literal-like
// words such as null and true count as numbers, since they stand where a value would.
constexpr Word kWords[] = {
    {"select", Tok::kStatement},  {"insert", Tok::kStatement},   {"update", Tok::kStatement},
    {"delete", Tok::kStatement},  {"drop", Tok::kStatement},     {"create", Tok::kStatement},
    {"alter", Tok::kStatement},   {"truncate", Tok::kStatement}, {"exec", Tok::kStatement},
    {"execute", Tok::kStatement}, {"declare", Tok::kStatement},  {"shutdown", Tok::kStatement},
    {"grant", Tok::kStatement},   {"revoke", Tok::kStatement},   {"waitfor", Tok::kStatement},
    {"rename", Tok::kStatement},  {"handler", Tok::kStatement},  {"replace", Tok::kStatement},
    {"union", Tok::kUnion},       {"and", Tok::kLogic},          {"or", Tok::kLogic},
    {"xor", Tok::kLogic},         {"like", Tok::kOperator},      {"rlike", Tok::kOperator},
    {"regexp", Tok::kOperator},   {"is", Tok::kOperator},        {"in", Tok::kOperator},
    {"between", Tok::kOperator},  {"div", Tok::kOperator},       {"mod", Tok::kOperator},
    {"not", Tok::kOperator},      {"sounds", Tok::kOperator},    {"glob", Tok::kOperator},
    {"collate", Tok::kOperator},  {"null", Tok::kNumber},        {"true", Tok::kNumber},
    {"false", Tok::kNumber},      {"from", Tok::kKeyword},       {"where", Tok::kKeyword},
    {"into", Tok::kKeyword},      {"values", Tok::kKeyword},     {"table", Tok::kKeyword},
    {"database", Tok::kKeyword},  {"schema", Tok::kKeyword},     {"order", Tok::kKeyword},
    {"group", Tok::kKeyword},     {"by", Tok::kKeyword},         {"having", Tok::kKeyword},
    {"limit", Tok::kKeyword},     {"offset", Tok::kKeyword},     {"procedure", Tok::kKeyword},
    {"as", Tok::kKeyword},        {"join", Tok::kKeyword},       {"case", Tok::kKeyword},
    {"when", Tok::kKeyword},      {"then", Tok::kKeyword},       {"else", Tok::kKeyword},
    {"end", Tok::kKeyword},       {"distinct", Tok::kKeyword},   {"all", Tok::kKeyword},
    {"top", Tok::kKeyword},       {"outfile", Tok::kKeyword},    {"dumpfile", Tok::kKeyword},
    {"delay", Tok::kKeyword},     {"set", Tok::kKeyword},        {"exists", Tok::kKeyword},
    {"if", Tok::kKeyword},        {"asc", Tok::kKeyword},        {"desc", Tok::kKeyword},
    {"on", Tok::kKeyword},
};

Tok wordType(std::string_view w) {
  // The table's words have 2 to 9 letters ("or", "procedure"), so other lengths skip the hash. A
  // longer entry needs a higher bound here, or it would never match.
  if (w.size() < 2 || w.size() > 9) return Tok::kWord;
  // Built once, on the first call, in the order of kWords, so an index found in the set is also an
  // index into kWords. The set copies the views, which point at string literals, so the temporary
  // vector may go.
  static const WordSet words = [] {
    std::vector<std::string_view> texts;
    for (const auto& k : kWords)
      texts.push_back(k.text);
    return WordSet(texts.data(), texts.size());
  }();
  int at = words.find(w);
  return at < 0 ? Tok::kWord : kWords[at].type;
}

// Bytes from 0x80 up count as letters, which keeps multi-byte text in one word. The cast is needed
// because plain char may be signed.
bool wordStart(char c) {
  return isAlpha(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
bool wordChar(char c) {
  return wordStart(c) || isDigit(c);
}
bool operatorChar(char c) {
  switch (c) {
    case '=':
    case '<':
    case '>':
    case '!':
    case '+':
    case '-':
    case '*':
    case '/':
    case '%':
    case '^':
    case '|':
    case '&':
    case '~':
    case ':':
      return true;
    default:
      return false;
  }
}

// The end of a literal opened at `from` - 1 by `q`: the index after its
// closing quote, or npos when the value ends first.
std::size_t stringEnd(std::string_view s, std::size_t from, char q) {
  std::size_t i = from;
  while (i < s.size()) {
    char c = s[i];
    // A backslash takes the next byte with it, so an escaped quote does not close the literal. As
    // the last byte it moves i past the end, and the result is npos.
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == q) {
      // A doubled quote stands for one quote inside the literal. With from 0 and q ', the text
      // it''s' skips indexes 2 and 3, closes at 5 and returns 6.
      if (i + 1 < s.size() && s[i + 1] == q) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

// Skips white space and inline comments; the comment of a MySQL `/*!` opens
// executable text, so only its marker is skipped.
std::size_t skipBlank(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    char c = s[i];
    if (isSpace(c) || c == '\0' || static_cast<unsigned char>(c) == 0xA0) {
      ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      if (i + 2 < s.size() && s[i + 2] == '!') {
        i += 3;
        while (i < s.size() && isDigit(s[i]))
          ++i;
        continue;
      }
      auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return i;  // runs to the end: a comment token
      i = end + 2;
    } else if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
      i += 2;  // the close of a `/*!` section
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

bool tokenize(std::string_view s, char quote, std::vector<Token>& out) {
  out.clear();
  std::size_t i = 0;
  auto push = [&](Tok t, std::size_t pos, std::size_t len) {
    out.push_back(Token{t, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(len)});
  };
  // The opening quote lies before the value, so the scan starts at 0. For ' or 1=1 with quote '
  // the first token is the single byte at 0, and "or" is then read as SQL. On failure out stays
  // empty.
  if (quote != 0) {
    std::size_t end = stringEnd(s, 0, quote);
    if (end == std::string_view::npos) return false;
    push(Tok::kString, 0, end);
    i = end;
  }
  // Every branch moves i forward by at least one byte, so the loop ends, and tokens come out in
  // order without overlapping.
  while (true) {
    i = skipBlank(s, i);
    if (i >= s.size()) break;
    char c = s[i];
    std::size_t start = i;
    if (c == '\'' || c == '"') {
      std::size_t end = stringEnd(s, i + 1, c);
      if (end == std::string_view::npos) end = s.size();
      push(Tok::kString, start, end - start);
      i = end;
    } else if (c == '`') {
      // A quoted name skips the word table, so `select` in backticks stays a plain word.
      auto end = s.find('`', i + 1);
      end = end == std::string_view::npos ? s.size() : end + 1;
      push(Tok::kWord, start, end - start);
      i = end;
    } else if ((c == '-' && i + 1 < s.size() && s[i + 1] == '-') || c == '#' ||
               (c == '/' && i + 1 < s.size() && s[i + 1] == '*')) {
      push(Tok::kComment, start, s.size() - start);
      // Tested before the punctuation branch, so .5 is a number while the dot in a.b is kDot.
      i = s.size();
    } else if (isDigit(c) || (c == '.' && i + 1 < s.size() && isDigit(s[i + 1]))) {
      if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X' || s[i + 1] == 'b')) {
        i += 2;
        while (i < s.size() && hexValue(s[i]) >= 0)
          ++i;
      } else {
        while (i < s.size() && isDigit(s[i]))
          ++i;
        if (i < s.size() && s[i] == '.') {
          ++i;
          while (i < s.size() && isDigit(s[i]))
            ++i;
        }
        // The exponent needs a digit or sign after the e. In "1e" the e is left over, and the
        // check below makes the whole a word.
        if (i + 1 < s.size() && (s[i] == 'e' || s[i] == 'E') &&
            (isDigit(s[i + 1]) || s[i + 1] == '+' || s[i + 1] == '-')) {
          i += 2;
          while (i < s.size() && isDigit(s[i]))
            ++i;
        }
      }
      // "10am", "3rd": a word, not a number.
      if (i < s.size() && wordStart(s[i])) {
        while (i < s.size() && wordChar(s[i]))
          ++i;
        push(Tok::kWord, start, i - start);
      } else {
        push(Tok::kNumber, start, i - start);
      }
    } else if (c == '@') {
      ++i;
      if (i < s.size() && s[i] == '@') ++i;
      if (i < s.size() && (s[i] == '\'' || s[i] == '"' || s[i] == '`')) {
        auto end = stringEnd(s, i + 1, s[i]);
        i = end == std::string_view::npos ? s.size() : end;
      } else {
        while (i < s.size() && (wordChar(s[i]) || s[i] == '.'))
          ++i;
      }
      push(Tok::kVariable, start, i - start);
    } else if (wordStart(c)) {
      while (i < s.size() && wordChar(s[i]))
        ++i;
      // N'..', X'..', B'..', _utf8'..': a literal with a prefix.
      if (i < s.size() && s[i] == '\'' && (i - start == 1 || (s[start] == '_' && i - start <= 8))) {
        std::size_t end = stringEnd(s, i + 1, '\'');
        if (end == std::string_view::npos) end = s.size();
        push(Tok::kString, start, end - start);
        i = end;
        continue;
      }
      Tok t = wordType(s.substr(start, i - start));
      if (t == Tok::kWord || t == Tok::kKeyword) {
        std::size_t next = skipBlank(s, i);
        if (next < s.size() && s[next] == '(' &&
            !(t == Tok::kKeyword && !equalsNoCase(s.substr(start, i - start), "if")))
          t = Tok::kFunction;
      }
      if (t == Tok::kUnion) {
        // "union all" / "union distinct" are one operator.
        std::size_t next = skipBlank(s, i);
        std::size_t w = next;
        while (w < s.size() && wordChar(s[w]))
          ++w;
        auto after = s.substr(next, w - next);
        if (equalsNoCase(after, "all") || equalsNoCase(after, "distinct")) i = w;
      }
      push(t, start, i - start);
    } else if (c == '[') {
      auto end = s.find(']', i + 1);
      end = end == std::string_view::npos ? s.size() : end + 1;
      push(Tok::kWord, start, end - start);
      i = end;
    } else if (c == '(' || c == ')' || c == ',' || c == ';' || c == '.') {
      // Works because these Tok values are the characters themselves.
      push(static_cast<Tok>(c), start, 1);
      ++i;
    } else if (operatorChar(c)) {
      char n = i + 1 < s.size() ? s[i + 1] : '\0';
      // Tested before the general operators, so || is one logic token and not two operators.
      if ((c == '|' && n == '|') || (c == '&' && n == '&')) {
        push(Tok::kLogic, start, 2);
        i += 2;
        continue;
      }
      ++i;
      // Two- and three-character operators: <=, >=, <>, !=, :=, <=>, ==.
      if (i < s.size() && (s[i] == '=' || (c == '<' && s[i] == '>'))) ++i;
      // Extends <= to <=>; after <> the previous byte is > and nothing is added.
      if (i < s.size() && s[i] == '>' && s[i - 1] == '=' && c == '<') ++i;
      push(Tok::kOperator, start, i - start);
    } else {
      // Anything else (multi-byte text is a word above): one unknown byte.
      push(Tok::kOther, start, 1);
      ++i;
    }
  }
  return true;
}

}  // namespace zelta::engine::detect::sql
