// The byte-level helpers every detector leans on: a fault here shifts what
// all of them see.
#include <gtest/gtest.h>

#include <string>

#include "engine/detect/text.h"

namespace d = zelta::engine::detect;

namespace {

// What findNoCase must agree with: a plain scan.
std::size_t naiveFind(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool ok = true;
    for (std::size_t j = 0; j < needle.size() && ok; ++j)
      ok = d::lowerAscii(hay[i + j]) == needle[j];
    if (ok) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// The scan reads sixteen bytes at a time: a needle on either side of a block
// edge, at the very end, or cut short by the end must all be found (or not)
// exactly as a plain scan finds them.
TEST(DetectText, FindNoCaseAgreesWithAPlainScanAcrossBlockEdges) {
  for (std::string_view needle : {"a", "on", "<script", "etc/passwd", "@"}) {
    for (std::size_t len = 0; len <= 40; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        std::string hay(len, 'x');
        // Upper case and a partial copy just before: both must be read right.
        std::string up;
        for (char c : needle)
          up.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
        hay.replace(at, std::min(up.size(), len - at), up.substr(0, len - at));
        if (at >= 1) hay[at - 1] = needle[0];
        for (std::size_t from : {std::size_t{0}, at, at + 1}) {
          EXPECT_EQ(d::findNoCase(hay, needle, from), naiveFind(hay, needle, from))
              << needle << " in " << hay << " from " << from;
        }
      }
    }
  }
  EXPECT_EQ(d::findNoCase("abc", ""), 0u);
  EXPECT_TRUE(d::containsNoCase("x", ""));
  EXPECT_FALSE(d::containsNoCase("", "a"));
}

TEST(DetectText, WordSetFindsWordsIgnoringCaseAndKeepsTheFirstOfEqualWords) {
  static constexpr std::string_view kWords[] = {"select", "union", "or", "select", "x"};
  d::WordSet set(kWords);
  EXPECT_EQ(set.find("SeLeCt"), 0);
  EXPECT_EQ(set.find("union"), 1);
  EXPECT_EQ(set.find("OR"), 2);
  EXPECT_EQ(set.find("x"), 4);
  for (std::string_view miss : {"", "selec", "selects", "o", "unio n", "xx"})
    EXPECT_EQ(set.find(miss), -1) << miss;
}

TEST(DetectText, ByteSetFindsAnyOfItsBytes) {
  static constexpr d::ByteSet kSet("<$\xff");
  EXPECT_EQ(kSet.firstIn("abc$<"), 3u);
  EXPECT_EQ(kSet.firstIn("abc$<", 4), 4u);
  EXPECT_EQ(kSet.firstIn("a\xff"), 1u);
  EXPECT_FALSE(kSet.anyIn("plain text"));
  EXPECT_FALSE(kSet.has('\0'));
}
