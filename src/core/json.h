#pragma once
// The JSON conventions shared by the three programs: HTML-safe writing,
// decoding into records by a small field table (keys matched without regard to
// letter case), `NullString`, raw JSON values and the `JsonSnakeCase` rewrite.
//
// A record names each field once, in declaration order, with its JSON key
// and, when it is stored, its database column:
//
//   struct Rule {
//     int64_t Id = 0;
//     std::string Name;
//     std::string Content;
//     json::Fields fields() {
//       return {{"Id", &Id, "id"}, {"Name", &Name, "name"}, {nullptr, &Content, "content"}};
//     }
//   };
//
// It is then read with json::decode(text, rule), written with
// json::encode(rule) and mapped from result rows by column name with
// db::mapRows<Rule>. A field without a key is a column only (never read from
// or written to JSON); one without a column is JSON only. The parser stays
// inside json.cpp, so this header is cheap to include.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zelta {

// A nullable text: invalid stands for SQL NULL and JSON null.
class NullString {
 public:
  NullString() = default;
  explicit NullString(std::string text) : text_(std::move(text)), valid_(true) {}
  // The plain-text form: valid exactly when the text is not empty.
  static NullString FromText(std::string text) {
    NullString n;
    n.valid_ = !text.empty();
    n.text_ = std::move(text);
    return n;
  }

  bool Valid() const { return valid_; }
  bool IsNil() const { return !valid_; }
  // The text, or the empty text when invalid (also the plain-text form).
  std::string ValueOrZero() const { return valid_ ? text_ : std::string(); }
  // The text, or nullptr when invalid.
  const std::string* Ptr() const { return valid_ ? &text_ : nullptr; }

  void set(std::string text) {
    text_ = std::move(text);
    valid_ = true;
  }
  void setNull() {
    text_.clear();
    valid_ = false;
  }
  bool operator==(const NullString& o) const {
    return valid_ == o.valid_ && (!valid_ || text_ == o.text_);
  }

 private:
  std::string text_;
  bool valid_ = false;
};

namespace json {

// A JSON value kept as its exact text. Empty text is written as null.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

struct Field;
using Fields = std::vector<Field>;

enum class Kind {
  String,
  Bool,
  Int,
  Int64,
  UInt64,
  Double,
  NullStr,
  Raw,
  StringList,
  Int64List,
  Record,
  RecordList,
};

// One entry of a record's field table: the JSON key (also its name for
// case-insensitive matching; null for a column that JSON never sees), where
// the value lives, and the database column it is read from (null for none).
struct Field {
  const char* key;
  Kind kind;
  void* ptr;
  const char* column = nullptr;
  // Record and RecordList: the nested record's table, and for lists the
  // element access.
  Fields (*sub)(void*) = nullptr;
  size_t (*count)(void*) = nullptr;
  void* (*at)(void*, size_t) = nullptr;
  void* (*append)(void*) = nullptr;
  void (*clear)(void*) = nullptr;

  Field(const char* k, std::string* p, const char* col = nullptr)
      : key(k), kind(Kind::String), ptr(p), column(col) {}
  Field(const char* k, bool* p, const char* col = nullptr)
      : key(k), kind(Kind::Bool), ptr(p), column(col) {}
  Field(const char* k, int* p, const char* col = nullptr)
      : key(k), kind(Kind::Int), ptr(p), column(col) {}
  Field(const char* k, int64_t* p, const char* col = nullptr)
      : key(k), kind(Kind::Int64), ptr(p), column(col) {}
  Field(const char* k, uint64_t* p, const char* col = nullptr)
      : key(k), kind(Kind::UInt64), ptr(p), column(col) {}
  Field(const char* k, double* p, const char* col = nullptr)
      : key(k), kind(Kind::Double), ptr(p), column(col) {}
  Field(const char* k, NullString* p, const char* col = nullptr)
      : key(k), kind(Kind::NullStr), ptr(p), column(col) {}
  Field(const char* k, RawJson* p, const char* col = nullptr)
      : key(k), kind(Kind::Raw), ptr(p), column(col) {}
  Field(const char* k, std::vector<std::string>* p, const char* col = nullptr)
      : key(k), kind(Kind::StringList), ptr(p), column(col) {}
  Field(const char* k, std::vector<int64_t>* p, const char* col = nullptr)
      : key(k), kind(Kind::Int64List), ptr(p), column(col) {}

  template <class T, class = decltype(std::declval<T&>().fields())>
  Field(const char* k, T* p, const char* col = nullptr)
      : key(k), kind(Kind::Record), ptr(p), column(col) {
    sub = [](void* v) { return static_cast<T*>(v)->fields(); };
  }
  template <class T, class = decltype(std::declval<T&>().fields())>
  Field(const char* k, std::vector<T>* p, const char* col = nullptr)
      : key(k), kind(Kind::RecordList), ptr(p), column(col) {
    sub = [](void* v) { return static_cast<T*>(v)->fields(); };
    count = [](void* v) { return static_cast<std::vector<T>*>(v)->size(); };
    at = [](void* v, size_t i) -> void* { return &(*static_cast<std::vector<T>*>(v))[i]; };
    append = [](void* v) -> void* { return &static_cast<std::vector<T>*>(v)->emplace_back(); };
    clear = [](void* v) { static_cast<std::vector<T>*>(v)->clear(); };
  }
};

// Lays the JSON object `text` over the fields: keys matched without regard to
// letter case, unknown keys ignored, null leaves a field as it is (a
// NullString becomes invalid, a list empty, a RawJson holds "null"). A value
// of the wrong JSON type fails with a message naming the field and both
// types; the remaining fields are still filled. `what` names the record in
// that message.
Status decodeFields(std::string_view text, const Fields& fields, std::string_view what = {});

// The JSON object of the fields, in table order. A RawJson value is written
// compacted and HTML-safe; one that is not valid JSON is written as null
// (marshalFields reports it instead).
std::string encodeFields(const Fields& fields);
Result<std::string> marshalFields(const Fields& fields);

template <class T>
Status decode(std::string_view text, T& record, std::string_view what = {}) {
  return decodeFields(text, record.fields(), what);
}

// Writing never changes the record; fields() is not const only because the
// same table serves decoding.
template <class T>
std::string encode(const T& record) {
  return encodeFields(const_cast<T&>(record).fields());
}

template <class T>
Result<std::string> marshal(const T& record) {
  return marshalFields(const_cast<T&>(record).fields());
}

// A JSON array of the records; "[]" when empty (callers that must answer
// null for no rows say so themselves).
template <class T>
std::string encodeList(const std::vector<T>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    out += encode(records[i]);
  }
  out += ']';
  return out;
}

// The quoted JSON string of `text`, with `<`, `>`, `&` written as \u003c,
// \u003e, \u0026 and invalid UTF-8 replaced by U+FFFD.
std::string quote(std::string_view text);
// Length of the valid UTF-8 sequence at `s[i]` (1 for ASCII), or 0.
size_t utf8Length(std::string_view s, size_t i);
// The end of the run of bytes from `s[i]` that a JSON string takes as they
// stand: printable ASCII other than the quote, the backslash and the three
// HTML-significant characters.
size_t plainRun(std::string_view s, size_t i);
void appendQuoted(std::string& out, std::string_view text);

std::string encodeStrings(const std::vector<std::string>& list);

// A number as the writer puts it: shortest form that reads back the same,
// exponent only for very large or very small magnitudes.
std::string formatDouble(double v);

// An object built from key-value pairs: written with its keys in ascending
// byte order, which puts capitalised keys first.
class MapObject {
 public:
  MapObject& set(std::string key, std::string_view text);
  MapObject& set(std::string key, const char* text) {
    return set(std::move(key), std::string_view(text));
  }
  MapObject& set(std::string key, int64_t n);
  MapObject& set(std::string key, int n) { return set(std::move(key), static_cast<int64_t>(n)); }
  MapObject& set(std::string key, bool b);
  MapObject& setRaw(std::string key, std::string encoded);
  std::string str() const;

 private:
  std::map<std::string, std::string> members_;  // encoded values
};

// A JSON array of integers (null: none; a null element reads as 0), or the
// decoder's message for anything else.
Result<std::vector<int64_t>> decodeInt64List(std::string_view text);

// A JSON text with every `<`, `>` and `&` written as \u003c, \u003e, \u0026.
// Outside strings JSON has none of them, so this escapes exactly the string
// contents, as every JSON text the servers write has them.
std::string htmlSafe(std::string_view text);

// Whether `text` is one complete JSON value.
bool valid(std::string_view text);

// One member of an object: its key (unescaped) and its value's exact text.
struct Member {
  std::string key;
  std::string value;
};
// The members of the JSON object `text` in text order (duplicates kept), or
// the parser's message; JSON null gives no members.
Result<std::vector<Member>> objectMembers(std::string_view text);
// The text of the JSON string value `raw`, or an error naming what was found.
Result<std::string> stringOf(std::string_view raw);

}  // namespace json

// The JSON text `encoded` with every object key made of word characters
// rewritten to snake case: `"UpdateTime":` becomes `"update_time":`, capitals
// in a row split pairwise (ABCDef -> a_bc_def); other keys are left alone.
std::string JsonSnakeCase(std::string_view encoded);
inline std::string JsonSnakeCase(const std::string& encoded) {
  return JsonSnakeCase(std::string_view(encoded));
}
inline std::string JsonSnakeCase(const char* encoded) {
  return JsonSnakeCase(std::string_view(encoded));
}

template <class T>
requires requires(T& t) {
  t.fields();
}
std::string JsonSnakeCase(const T& record) {
  return JsonSnakeCase(json::encode(record));
}
template <class T>
requires requires(T& t) {
  t.fields();
}
std::string JsonSnakeCase(const std::vector<T>& records) {
  return JsonSnakeCase(json::encodeList(records));
}

}  // namespace zelta
