#include "core/snake_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "core/json.h"

namespace zelta::json {
namespace {

// The general writer's answer for a stored value: the compact HTML-safe form
// inside a record, rewritten by JsonSnakeCase; nothing when it refuses.
std::optional<std::string> reference(std::string_view raw) {
  RawJson r{std::string(raw)};
  auto text = marshalFields({{"v", &r}});
  if (!text) return std::nullopt;
  std::string snake = JsonSnakeCase(*text);  // {"v":...}
  return snake.substr(5, snake.size() - 6);
}

TEST(SnakeValue, SameBytesAsTheGeneralWriter) {
  const char* accepted[] = {
      R"({"ruleIds":[3, 1],  "Level":{"maxScore":5}})",
      " {\n\t\"ABCDef\" : true , \"x\":null}\r\n",
      R"({"already_snake":1,"ID":2,"aB":3,"a1B2":4,"_X":5})",
      // Keys that are not all word characters: only the part after an
      // escaped quote can change.
      R"({"a\"Bc":1,"a b":2,"a<B":3,"Ab\\":4,"x\"":5,"\"":6,"":7})",
      // Strings: escapes kept as written, < > & made HTML-safe, UTF-8 kept.
      R"(["<script>&amp;","\u00e9\n\/\"\\","中文 ü","\u003C"])",
      R"({"note":"x\"FooBar\":1","Key":"\"Value\":"})",
      R"([-0.5,0,-0,12.25,123456789012345678901234567890,true,false,null])",
      R"("top <level>")",
      "[[[[{}]]],[],{}]",
      "42",
  };
  for (const char* raw : accepted) {
    std::string out = "prefix";
    ASSERT_TRUE(appendSnakeValue(out, raw)) << raw;
    auto want = reference(raw);
    ASSERT_TRUE(want) << raw;
    EXPECT_EQ("prefix" + *want, out) << raw;
  }
}

TEST(SnakeValue, RefusesWhatTheGeneralWriterRefusesAndLeavesRareForms) {
  const std::vector<std::string> refused = {
      "", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "01", "1.", ".5", "-", "+1", "tru",
      "nulll", "[1] x", "\"a", "\"\x01\"", "\"\\x\"", "\"\\u12g4\"", "\"\xff\"", "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"", "\xef\xbb\xbf{}", "{\"a\":1}}", "[}", "{]",
      // Valid but left to the general writer.
      "1e5", "[2E-3]", "\"\\ud83d\\ude00\"", std::string(310, '1'),
      std::string(300, '[') + std::string(300, ']')};
  for (const auto& raw : refused) {
    std::string out = "keep";
    EXPECT_FALSE(appendSnakeValue(out, raw)) << raw;
    EXPECT_EQ("keep", out) << raw;
  }
}

// Random JSON texts, most of them valid, some with one byte changed:
// whatever the writer takes must come out as the general writer writes it,
// and nothing the general writer refuses may be taken.
class RandomJson {
 public:
  explicit RandomJson(unsigned seed) : rng_(seed) {}

  std::string text() {
    std::string t = space() + value(0) + space();
    if (pick(4) == 0 && !t.empty()) {
      const char bytes[] = "{}[],:\"\\ aZ0-.\x01\xff";
      size_t at = pick(t.size());
      switch (pick(3)) {
        case 0:
          t.erase(at, 1);
          break;
        case 1:
          t.insert(at, 1, bytes[pick(sizeof bytes - 1)]);
          break;
        default:
          t[at] = bytes[pick(sizeof bytes - 1)];
      }
    }
    return t;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string space() {
    const char* ws[] = {"", "", "", " ", "\n\t", "\r "};
    return ws[pick(std::size(ws))];
  }

  std::string key() {
    const char* parts[] = {"a", "B", "Key", "ID", "x_y", "9", "_", "\\\"", "<", "é", " ", "Ab"};
    std::string k = "\"";
    for (size_t n = pick(4); n > 0; --n)
      k += parts[pick(std::size(parts))];
    return k + "\"";
  }

  std::string string() {
    const char* parts[] = {"plain",   "<b>&", "\\\"", "\\\\",  "\\n",  "\\/", "\\u00e9",
                           "\\u003C", "中文", "Ab",   "\\\":", "\x7f", " "};
    std::string s = "\"";
    for (size_t n = pick(4); n > 0; --n)
      s += parts[pick(std::size(parts))];
    return s + "\"";
  }

  std::string value(int depth) {
    switch (depth > 3 ? 2 + pick(3) : pick(5)) {
      case 0: {
        std::string o = "{";
        for (size_t n = pick(4), i = 0; i < n; ++i)
          o += (i ? "," : "") + space() + key() + space() + ":" + space() + value(depth + 1);
        return o + space() + "}";
      }
      case 1: {
        std::string a = "[";
        for (size_t n = pick(4), i = 0; i < n; ++i)
          a += (i ? "," : "") + space() + value(depth + 1);
        return a + space() + "]";
      }
      case 2:
        return string();
      case 3: {
        const char* numbers[] = {"0", "-0", "12", "-3.25", "0.5", "100000000000000000000"};
        return numbers[pick(std::size(numbers))];
      }
      default: {
        const char* words[] = {"true", "false", "null"};
        return words[pick(std::size(words))];
      }
    }
  }

  std::mt19937 rng_;
};

TEST(SnakeValue, AgreesWithTheGeneralWriterOnRandomTexts) {
  RandomJson gen(20261216);
  int taken = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string raw = gen.text();
    // An empty stored text is written as null by the record writer; callers
    // of the direct writer decide that case themselves.
    if (raw.empty()) continue;
    std::string out;
    bool ok = appendSnakeValue(out, raw);
    auto want = reference(raw);
    if (!want) {
      ++refused;
      EXPECT_FALSE(ok) << raw;
      continue;
    }
    EXPECT_TRUE(ok) << raw;
    if (ok) {
      ++taken;
      EXPECT_EQ(*want, out) << raw;
    }
  }
  // Both sides of the comparison must have been exercised.
  EXPECT_GT(taken, 5000);
  EXPECT_GT(refused, 1000);
}

TEST(Quoted, SameBytesAsAppendQuoted) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 40);
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "\"\\\n\r\t\b\f\x01\x1f\x7f",
                                    "<a href=x>&",
                                    "中文",
                                    "\xff\xfe",
                                    "\xe4\xb8",
                                    "\xf0\x9f\x98\x80"};
  for (int i = 0; i < 5000; ++i) {
    std::string t;
    for (int k = len(rng); k > 0; --k)
      t += static_cast<char>(byte(rng));
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    std::string buf(quotedBound(t.size()), '\0');
    char* end = writeQuoted(buf.data(), t);
    EXPECT_EQ(quote(t), std::string(buf.data(), end));
  }
}

}  // namespace
}  // namespace zelta::json
