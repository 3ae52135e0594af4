#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "engine/detect/decode.h"
#include "engine/detect/detect.h"

namespace d = zelta::engine::detect;

namespace {

// Runs every detector and decoder once; the result does not matter, only
// that the input is survived.
void runAll(const std::string& v) {
  (void)d::checkSqli(v, 4);
  (void)d::checkXss(v);
  (void)d::checkRce(v, 3);
  (void)d::checkPathTraversal(v);
  (void)d::javaClass(v);
  (void)d::urlDecode(v);
  (void)d::base64Decode(v);
  (void)d::htmlEntityDecode(v);
}

}  // namespace

TEST(DetectRobustness, BinaryAndInvalidUtf8) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int n = 0; n < 300; ++n) {
    std::string v;
    for (int i = 0; i < n; ++i)
      v.push_back(static_cast<char>(byte(rng)));
    runAll(v);
  }
  const char* const edges[] = {"%",    "%u",       "\\u",      "\\u{",     "&#",  "&#x",
                               "\xC0", "\xE0\x80", "\xEF\xBC", "'",        "\"",  "`",
                               "/*",   "--",       "<",        "</",       "${",  "$(",
                               "{,",   "..",       "'||'",     "<a href=", "on=", "\\"};
  for (const char* e : edges)
    runAll(e);
  runAll(std::string("a\0b'\0or\0 1=1", 13));
}

TEST(DetectRobustness, LongInputsStayLinear) {
  // 1 MB of one character that each lexer treats specially: a quadratic
  // scan would take minutes here, a linear one well under the bound even
  // under the sanitizers.
  for (char c : {'(', '\'', '"', '<', '%', '&', '.', ';', '{', '$', '`', '/'}) {
    std::string v(1 << 20, c);
    auto t0 = std::chrono::steady_clock::now();
    runAll(v);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(5)) << "1 MB of '" << c << "'";
  }
  // Short units that open a comment, a call, a group or a variable without
  // closing it: a scan that looks ahead to the end from each would be
  // quadratic.
  for (const char* unit : {"$a/*", "a/*", "(/*", "*/(", "x%a", "{a,", "\"s\"(", "/*!", "[]!"}) {
    std::string v;
    while (v.size() < (1 << 20))
      v += unit;
    auto t0 = std::chrono::steady_clock::now();
    runAll(v);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(5)) << "1 MB of \"" << unit << "\"";
  }
}
