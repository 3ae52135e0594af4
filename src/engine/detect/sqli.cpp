// SQL injection: the value is tokenized as SQL in each quote context it could
// close (none, after ', after "), and the token sequence is judged by the
// shapes injections take: a literal closed and followed by a boolean or a
// comment, a union select, a stacked statement, a timing function.
#include <string>
#include <vector>

#include "engine/detect/detect.h"
#include "engine/detect/normalize.h"
#include "engine/detect/sqli_lexer.h"
#include "engine/detect/text.h"

namespace zelta::engine::detect {
namespace {

using sql::Tok;
using sql::Token;

constexpr int kSqliDefaultLevel = 1;

class Judge {
 public:
  Judge(std::string_view text, const std::vector<Token>& toks, int level)
      : s_(text), t_(toks), level_(level) {}

  Tok type(std::size_t i) const { return i < t_.size() ? t_[i].type : Tok::kOther; }
  bool end(std::size_t i) const { return i >= t_.size(); }
  std::string_view text(std::size_t i) const {
    return i < t_.size() ? s_.substr(t_[i].pos, t_[i].len) : std::string_view{};
  }
  bool is(std::size_t i, std::string_view lowerWord) const {
    return i < t_.size() && equalsNoCase(text(i), lowerWord);
  }
  bool endish(std::size_t i) const {
    return end(i) || type(i) == Tok::kComment || type(i) == Tok::kSemicolon;
  }
  bool operand(std::size_t i) const {
    Tok t = type(i);
    return !end(i) && (t == Tok::kNumber || t == Tok::kString || t == Tok::kWord ||
                       t == Tok::kVariable || t == Tok::kFunction);
  }
  bool comparison(std::size_t i) const {
    if (type(i) != Tok::kOperator) return false;
    auto op = text(i);
    return op == "=" || op == "<" || op == ">" || op == "<=" || op == ">=" || op == "<>" ||
           op == "!=" || op == "<=>" || op == "==" || equalsNoCase(op, "like") ||
           equalsNoCase(op, "rlike") || equalsNoCase(op, "regexp") || equalsNoCase(op, "is") ||
           equalsNoCase(op, "in") || equalsNoCase(op, "between");
  }

  // Functions that only an attacker calls from a value: timing, file access,
  // error-based extraction, the database's own identity.
  bool attackFunction(std::size_t i) const {
    if (type(i) != Tok::kFunction) return false;
    static constexpr std::string_view kNames[] = {
        "sleep",
        "benchmark",
        "pg_sleep",
        "load_file",
        "extractvalue",
        "updatexml",
        "version",
        "database",
        "user",
        "current_user",
        "system_user",
        "session_user",
        "schema",
        "@@version",
        "randomblob",
        "dbms_pipe",
        "utl_inaddr",
        "utl_http",
        "xp_cmdshell",
        "exp",
        "floor",
        "rand",
        "concat",
        "concat_ws",
        "group_concat",
        "char",
        "chr",
        "ascii",
        "substring",
        "substr",
        "mid",
        "ord",
        "hex",
        "unhex",
        "length",
        "count",
        "if",
        "ifnull",
        "cast",
        "convert",
        "json_keys",
        "geometrycollection",
        "polygon",
        "multipoint",
        "name_const",
        "row",
        "instr",
        "char_length",
        "lpad",
        "make_set",
        "elt",
        "pg_read_file",
        "lo_import",
        "dbms_xmlgen",
        "ctxsys",
        "xmltype",
        "sys_eval",
        "sys_exec",
        "load_extension",
        "sqlite_version",
    };
    auto name = text(i);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) name = name.substr(dot + 1);
    for (auto n : kNames)
      if (equalsNoCase(name, n)) return true;
    return false;
  }
  // A call of a function that only SQL has (concat_ws, group_concat,
  // benchmark, ...), as a fragment of an injection: "hex(", "ifnull(".
  bool sqlOnlyCall(std::size_t i) const {
    if (type(i) != Tok::kFunction) return false;
    static constexpr std::string_view kNames[] = {
        "benchmark",
        "sleep",
        "pg_sleep",
        "concat",
        "concat_ws",
        "group_concat",
        "ifnull",
        "nullif",
        "coalesce",
        "make_set",
        "elt",
        "substring",
        "substr",
        "mid",
        "hex",
        "unhex",
        "ord",
        "ascii",
        "char",
        "chr",
        "load_file",
        "extractvalue",
        "updatexml",
        "uncompress",
        "compress",
        "decode",
        "encode",
        "rtrim",
        "ltrim",
        "trim",
        "pow",
        "rand",
        "database",
        "current_user",
        "user",
        "version",
        "schema",
        "md5",
        "sha1",
        "now",
        "sysdate",
        "name_const",
        "json_extract",
        "json_keys",
        "pg_read_file",
        "lo_import",
        "xmltype",
        "dbms_pipe",
        "utl_inaddr",
        "utl_http",
        "sys_eval",
        "sys_exec",
        "load_extension",
        "randomblob",
        "sqlite_version",
        "convert",
        "cast",
        "instr",
        "locate",
        "lpad",
        "rpad",
        "bin",
        "conv",
        "oct",
        "soundex",
        "char_length",
        "starts_with",
        "jsonb_pretty",
        "geometrycollection",
        "multipoint",
        "polygon",
        "exp",
        "floor",
        "procedure_analyse",
        "system_user",
        "session_user",
        "@@version",
    };
    auto name = text(i);
    bool known = false;
    for (auto n : kNames)
      if (equalsNoCase(name, n)) known = true;
    if (!known) return false;
    // "user(s)" in prose has a plain word as its argument; an injection has
    // nothing yet, a literal, a column list or another call.
    std::size_t a = i + 1;
    if (type(a) != Tok::kOpen) return false;
    Tok t = type(a + 1);
    if (end(a + 1) || t == Tok::kNumber || t == Tok::kString || t == Tok::kVariable ||
        t == Tok::kFunction || t == Tok::kOpen || t == Tok::kClose || t == Tok::kStatement)
      return true;
    return t == Tok::kWord && (type(a + 2) == Tok::kComma || type(a + 2) == Tok::kOperator);
  }

  // Names of the databases' own catalogues, which no visitor types.
  bool systemName(std::size_t i) const {
    if (type(i) != Tok::kWord && type(i) != Tok::kFunction) return false;
    static constexpr std::string_view kNames[] = {
        "information_schema",
        "pg_catalog",
        "pg_shadow",
        "pg_user",
        "sysobjects",
        "syscolumns",
        "sysdatabases",
        "sysusers",
        "xp_cmdshell",
        "sp_executesql",
        "sp_oacreate",
        "sqlite_master",
        "tempdb",
        "msdb",
        "msysaccessobjects",
        "msysobjects",
        "pg_sleep",
        "xp_regread",
        "xp_dirtree",
        "sp_makewebtask",
        "sp_password",
        "mysql.user",
        "mysql.db",
        "all_tables",
        "user_tables",
        "dba_users",
        "v$version",
        "sys.objects",
        "master..sysdatabases",
    };
    auto name = text(i);
    for (auto n : kNames)
      if (equalsNoCase(name, n)) return true;
    // mysql.user, master.dbo: the word and the next ones joined by dots.
    if (type(i + 1) == Tok::kDot && !end(i + 2)) {
      std::string joined;
      for (char c : text(i))
        joined.push_back(lowerAscii(c));
      joined.push_back('.');
      for (char c : text(i + 2))
        joined.push_back(lowerAscii(c));
      for (auto n : kNames)
        if (joined == n) return true;
    }
    return false;
  }

  bool timingFunction(std::size_t i) const {
    return type(i) == Tok::kFunction &&
           (is(i, "sleep") || is(i, "benchmark") || is(i, "pg_sleep") || is(i, "randomblob"));
  }

  // A statement that runs on its own, as a stacked query or a whole value.
  bool statement(std::size_t i) const {
    for (int k = 0; k < 8 && type(i) == Tok::kOpen; ++k)
      ++i;
    if (type(i) != Tok::kStatement) return false;
    auto n = i + 1;
    if (is(i, "select")) {
      // select <something> with from, a function, a variable or the end.
      for (std::size_t k = n; k < n + 12 && !end(k); ++k) {
        if (is(k, "from") || type(k) == Tok::kVariable || attackFunction(k)) return true;
      }
      return endish(n + 1) && (type(n) == Tok::kNumber || type(n) == Tok::kString);
    }
    if (is(i, "insert") || is(i, "replace")) {
      if (is(n, "into")) return true;
      for (std::size_t k = n; k < n + 12 && !end(k); ++k)
        if (is(k, "values") && type(k + 1) == Tok::kOpen) return true;
      return false;
    }
    if (is(i, "delete")) return is(n, "from");
    if (is(i, "update")) return operand(n) && is(n + 1, "set");
    // TRUNCATE needs no TABLE; a quoted name ([x], `x`) tells it from prose.
    if (is(i, "truncate") && type(n) == Tok::kWord && !text(n).empty() &&
        (text(n)[0] == '[' || text(n)[0] == '`'))
      return true;
    if (is(i, "drop") || is(i, "create") || is(i, "alter") || is(i, "truncate"))
      return is(n, "table") || is(n, "database") || is(n, "schema") || is(n, "user") ||
             is(n, "procedure") || is(n, "function") || is(n, "view") || is(n, "trigger") ||
             is(n, "login") || is(n, "index");
    if (is(i, "exec") || is(i, "execute"))
      return operand(n) || type(n) == Tok::kOpen || type(n) == Tok::kVariable;
    if (is(i, "declare")) return type(n) == Tok::kVariable;
    if (is(i, "waitfor")) return is(n, "delay") || is(n, "time");
    if (is(i, "shutdown")) return endish(n);
    if (is(i, "grant") || is(i, "revoke"))
      return operand(n) && (is(n + 1, "on") || is(n + 1, "to"));
    return false;
  }

  bool unionSelect(std::size_t i) const {
    if (type(i) != Tok::kUnion) return false;
    std::size_t n = i + 1;
    for (int guard = 0; guard < 8 && type(n) == Tok::kOpen; ++guard)
      ++n;
    return is(n, "select");
  }

  // What follows the logic word of a break-out is an expression that is
  // true, or that waits, or that ends the statement.
  bool booleanTail(std::size_t i, int minLevelBare) const {
    std::size_t k = i;
    for (int guard = 0; guard < 8 && type(k) == Tok::kOpen; ++guard)
      ++k;
    if (is(k, "not")) ++k;
    if (attackFunction(k) || type(k) == Tok::kStatement) return true;
    if (!operand(k)) return false;
    ++k;
    if (comparison(k) || (type(k) == Tok::kOperator && level_ >= 2)) {
      ++k;
      if (is(k, "not")) ++k;
      for (int guard = 0; guard < 8 && type(k) == Tok::kOpen; ++guard)
        ++k;
      return operand(k) || attackFunction(k) || type(k) == Tok::kStatement ||
             (type(k) == Tok::kNumber);
    }
    while (type(k) == Tok::kClose)
      ++k;
    if (type(k) == Tok::kComment) return level_ >= 1;
    if (end(k) || type(k) == Tok::kLogic || type(k) == Tok::kSemicolon)
      return level_ >= minLevelBare;
    return false;
  }

  // Shapes that are injections wherever they stand.
  bool anywhere() const {
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (unionSelect(i)) return true;
      if (type(i) == Tok::kSemicolon && statement(i + 1)) return true;
      if (timingFunction(i) && type(i + 1) == Tok::kOpen && (i == 0 || type(i - 1) != Tok::kWord) &&
          level_ >= 1)
        return true;
      if (level_ >= 2 && type(i) == Tok::kVariable && text(i).starts_with("@@") &&
          (i > 0 || t_.size() > 1))
        return true;
      if (level_ >= 2 && (is(i, "into")) && (is(i + 1, "outfile") || is(i + 1, "dumpfile")))
        return true;
      if (level_ >= 2 && is(i, "waitfor") && is(i + 1, "delay")) return true;
      if (level_ >= 3 && type(i) == Tok::kStatement && statement(i) &&
          (i == 0 || type(i - 1) == Tok::kOpen)) {
        // A whole statement as the value: only with the parts that make it
        // act (a condition, a function, a second clause), so that a search
        // for "select * from tables" is not one.
        for (std::size_t k = i + 1; k < t_.size(); ++k)
          if (is(k, "where") || attackFunction(k) || type(k) == Tok::kVariable ||
              type(k) == Tok::kComment || is(k, "values") || is(k, "set") || is(k, "table") ||
              is(k, "database") || type(k) == Tok::kString || is(k, "having") || is(k, "limit") ||
              type(k) == Tok::kUnion || type(k) == Tok::kSemicolon ||
              ((is(k, "group") || is(k, "order")) && is(k + 1, "by")))
            return true;
        if (!is(i, "select")) return true;
      }
      if (level_ >= 4 && is(i, "select") && statement(i)) return true;
      if (level_ >= 1 && is(i, "waitfor") && is(i + 1, "delay") && type(i + 2) == Tok::kString)
        return true;
      if (level_ >= 3 && sqlOnlyCall(i)) return true;
      if (level_ >= 3 && systemName(i)) return true;
      if (level_ >= 3 && is(i, "case") && is(i + 1, "when")) {
        for (std::size_t k = i + 2; k < i + 12 && !end(k); ++k)
          if (is(k, "then")) return true;
      }
      if (level_ >= 3 && is(i, "procedure") && is(i + 1, "analyse")) return true;
      if (level_ >= 3 && is(i, "if") && type(i) == Tok::kFunction && type(i + 1) == Tok::kOpen &&
          type(i + 2) == Tok::kNumber && comparison(i + 3))
        return true;
    }
    return false;
  }

  // The value closed a literal (token 0); what follows is judged.
  bool afterBreakOut() const {
    std::size_t i = 1;
    if (end(i)) return false;
    Tok t = type(i);
    if (t == Tok::kLogic) return booleanTail(i + 1, 2);
    if (t == Tok::kOperator) {
      std::size_t k = i + 1;
      for (int guard = 0; guard < 8 && type(k) == Tok::kOpen; ++guard)
        ++k;
      if (attackFunction(k) || type(k) == Tok::kStatement) return true;
      if (comparison(i) && type(k) == Tok::kString && (end(k + 1) || type(k + 1) == Tok::kLogic))
        return level_ >= 1;
      if (operand(k) && (type(k + 1) == Tok::kLogic || type(k + 1) == Tok::kComment))
        return level_ >= 2;
      return false;
    }
    if (t == Tok::kClose) {
      std::size_t k = i;
      while (type(k) == Tok::kClose)
        ++k;
      if (type(k) == Tok::kLogic) return booleanTail(k + 1, 2);
      if (type(k) == Tok::kComment) return level_ >= 2;
      if (type(k) == Tok::kSemicolon) return level_ >= 1;
      return false;
    }
    if (t == Tok::kComment) return end(i + 1) && level_ >= 2;
    if (t == Tok::kSemicolon) {
      if (type(i + 1) == Tok::kComment || end(i + 1)) return level_ >= 2;
      return type(i + 1) == Tok::kStatement && level_ >= 1;
    }
    if ((is(i, "order") || is(i, "group")) && is(i + 1, "by")) return level_ >= 1;
    if ((is(i, "having") || is(i, "limit") || is(i, "procedure")) && level_ >= 2) return true;
    if (is(i, "into") && (is(i + 1, "outfile") || is(i + 1, "dumpfile"))) return true;
    return false;
  }

  // No literal to close: a number or a name followed by a boolean.
  bool numericContext() const {
    if (t_.empty()) return false;
    std::size_t i = 0;
    if (type(0) == Tok::kOperator && text(0) == "-" && type(1) == Tok::kNumber) i = 1;
    // 'x'!='y, '1'='1: a comparison of literals that closes a quote.
    if (type(0) == Tok::kString && comparison(1) &&
        (type(2) == Tok::kString || type(2) == Tok::kNumber) && level_ >= 2)
      return true;
    // '{"a":1}'::jsonb: a literal cast the PostgreSQL way.
    if (type(0) == Tok::kString && text(1) == ":" && text(2) == ":" &&
        (type(3) == Tok::kWord || type(3) == Tok::kKeyword) && level_ >= 3)
      return true;
    // The tail of a condition the application's own query began ("1 OR ..."
    // was sent as "OR ..."): a quoted literal compared or combined with an
    // operator only SQL has a use for.
    if (type(0) == Tok::kLogic && type(1) == Tok::kString && !end(2) &&
        (type(2) == Tok::kOperator || type(2) == Tok::kOther) && level_ >= 3) {
      std::size_t k = 2;
      // <@ and @> lex as an operator and a bare '@'.
      while (!end(k) && (type(k) == Tok::kOperator || type(k) == Tok::kOther || text(k) == "@"))
        ++k;
      if (type(k) == Tok::kString || type(k) == Tok::kNumber || type(k) == Tok::kWord) return true;
    }
    if (type(i) != Tok::kNumber && !(type(i) == Tok::kWord && level_ >= 3)) return false;
    // 9999 or true: a number joined to a bare boolean constant.
    if (type(i) == Tok::kNumber && isDigit(text(i)[0]) && type(i + 1) == Tok::kLogic &&
        (is(i + 2, "true") || is(i + 2, "false")) && endish(i + 3) && level_ >= 3)
      return true;
    std::size_t k = i + 1;
    while (type(k) == Tok::kClose)
      ++k;
    if (type(k) == Tok::kLogic && level_ >= 2) return booleanTail(k + 1, 4);
    if (type(k) == Tok::kComment && end(k + 1) && k == i + 2 && level_ >= 3) return true;
    if ((is(k, "order") || is(k, "group")) && is(k + 1, "by") && level_ >= 2) return true;
    if (type(k) == Tok::kOperator && (text(k) == "-" || text(k) == "+" || text(k) == "*") &&
        attackFunction(k + 1) && level_ >= 2)
      return true;
    return false;
  }

 private:
  std::string_view s_;
  const std::vector<Token>& t_;
  int level_;
};

// Whether `s` could be SQL injection at all: the cheap test that lets most
// clean values skip tokenizing.
bool suspicious(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\'':
      case '"':
      case '`':
      case '=':
      case '(':
      case ')':
      case ';':
      case '#':
      case '-':
      case '/':
      case '*':
      case '|':
      case '&':
      case '<':
      case '>':
      case '@':
      case '_':
        return true;
      default:
        break;
    }
  }
  if (s.empty()) return false;
  // The catalogue names without a sign of their own ("msdb", "mysql.db",
  // "MSysAccessObjects") say SQL by themselves.
  return isDigit(s[0]) || containsNoCase(s, "union") || containsNoCase(s, "order by") ||
         containsNoCase(s, "sys") || containsNoCase(s, "mysql.") || containsNoCase(s, "tempdb") ||
         containsNoCase(s, "msdb") || containsNoCase(s, "group by") ||
         containsNoCase(s, "waitfor") || (containsNoCase(s, "case") && containsNoCase(s, "when"));
}

// /*!50000select*/: MySQL runs the text of a /*! comment that other parsers
// skip. A license banner ("/*! jQuery v3 */") starts with a name; an
// injection starts the comment with a statement, a union or a logic word.
bool executableComment(std::string_view s) {
  thread_local std::vector<Token> toks;
  for (auto at = s.find("/*!"); at != std::string_view::npos; at = s.find("/*!", at + 3)) {
    std::size_t i = at + 3;
    while (i < s.size() && i < at + 12 && isDigit(s[i]))
      ++i;
    if (!sql::tokenize(s.substr(i, 16), '\0', toks) || toks.empty()) continue;
    Tok t = toks[0].type;
    if (t == Tok::kStatement || t == Tok::kUnion || t == Tok::kLogic) return true;
  }
  return false;
}

}  // namespace

bool checkSqli(std::string_view value, int level) {
  if (level < 0) level = kSqliDefaultLevel;
  std::string buf;
  std::string_view text = normalize(value, buf);
  if (!suspicious(text)) return false;
  if (level >= 2 && executableComment(text)) return true;
  thread_local std::vector<Token> toks;
  for (char quote : {'\0', '\'', '"'}) {
    if (quote != 0 && text.find(quote) == std::string_view::npos) continue;
    if (!sql::tokenize(text, quote, toks)) continue;
    Judge judge(text, toks, level);
    if (quote != 0 && judge.afterBreakOut()) return true;
    if (quote == 0 && judge.numericContext()) return true;
    if (judge.anywhere()) return true;
  }
  return false;
}

}  // namespace zelta::engine::detect
