// The pattern cache behind waf.rgxMatch: found by a pattern's address, but
// never trusting the address alone.
#include <gtest/gtest.h>

#include <string>

#include "engine/script/regex_cache.h"

using zelta::engine::RegexCache;

// A pattern freed and another placed at its address (as Lua does with
// strings it collects) must be compiled as the new text, and the flags are
// part of what is cached.
TEST(ScriptRegex, AddressReusedByAnotherPatternOrFlags) {
  RegexCache cache;
  std::string buf = "b+";
  EXPECT_EQ(cache.matchStable("abbbc", buf, ""), std::make_pair(size_t{1}, size_t{4}));
  buf = "c$";  // same address, other text
  EXPECT_EQ(cache.matchStable("abbbc", buf, ""), std::make_pair(size_t{4}, size_t{5}));
  buf = "B+";
  EXPECT_EQ(cache.matchStable("abbbc", buf, ""), std::nullopt);
  EXPECT_EQ(cache.matchStable("abbbc", buf, "i"), std::make_pair(size_t{1}, size_t{4}));
  EXPECT_EQ(cache.matchStable("abbbc", buf, ""), std::nullopt);
  // The text-keyed path shares the compiled patterns.
  EXPECT_EQ(cache.match("xBB", "B+", ""), std::make_pair(size_t{1}, size_t{3}));
  EXPECT_EQ(cache.size(), 4u);
  // A pattern that does not compile stays an answer of no match.
  buf = "(";
  EXPECT_EQ(cache.matchStable("(", buf, ""), std::nullopt);
}
