/*
 * Checks the URL, Base64 and HTML entity decoders one by one, then the normalizer that undoes
 * several layers of encoding. Most tests walk a table of inputs with their exact expected output
 * and print the input when a row fails. Broken escapes such as %zz or &#; must come out unchanged,
 * while bad Base64 gives a false result instead of text.
 */
#include <gtest/gtest.h>

#include "engine/detect/decode.h"
#include "engine/detect/normalize.h"

namespace d = zelta::engine::detect;

TEST(DetectDecode, UrlDecode) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Decoding is a single pass: %2541 gives %41, and that output is not scanned again. In %%41 the
  // first percent sign has no two hex digits after it, so it stays, and the %41 behind it becomes
  // A.
  const Case cases[] = {
      {"a%20b", "a b"}, {"a+b", "a b"},      {"%zz", "%zz"},   {"100%", "100%"}, {"%4", "%4"},
      {"%41%42", "AB"}, {"%e4%bd%a0", "你"}, {"%2541", "%41"}, {"", ""},         {"%%41", "%A"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d::urlDecode(c.in), std::string(c.out)) << c.in;
  // The explicit length of 2 keeps the zero byte; built from the literal alone, the string would
  // end before it and be empty.
  EXPECT_EQ(d::urlDecode("%00x"), std::string("\0x", 2));
}

TEST(DetectDecode, Base64) {
  EXPECT_EQ(d::base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(d::base64Decode("aGVsbG8"), "hello");   // unpadded
  EXPECT_EQ(d::base64Decode("Pz8_Pw"), "???\?");    // URL alphabet
  EXPECT_EQ(d::base64Decode("Pz8/Pw=="), "???\?");  // standard alphabet
  EXPECT_EQ(d::base64Decode("Li7vSe9fGOHjW4Vis2S4WA=="), "../../etc/passwd");
  // From here on the result itself must test false. In abcde one character is left over after a
  // group of four, and its six bits cannot fill a byte.
  EXPECT_FALSE(d::base64Decode("not base64!"));
  EXPECT_FALSE(d::base64Decode("abcde"));  // a length no encoder makes
  EXPECT_FALSE(d::base64Decode(""));
  EXPECT_FALSE(d::base64Decode("===="));
}

TEST(DetectDecode, HtmlEntities) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"&lt;script&gt;", "<script>"},
      {"&#60;&#x3C;&#X3c;", "<<<"},
      {"&#0000060;", "<"},           // leading zeros
      {"&#60", "<"},                 // numeric without ';'
      {"&ltscript&gt", "<script>"},  // legacy names without ';'
      {"&copyright &para;graph", "\u00A9right \u00B6graph"},
      {"&paragraph;", "\u00B6graph;"},  // no such name: its legacy prefix
      {"&AMP;&Lt", "&<"},
      {"&quot;&apos;&amp;", "\"'&"},
      {"java&Tab;script&colon;", "java\tscript:"},
      {"&unknown; & &; &#;", "&unknown; & &; &#;"},
      {"&#x4f60;", "你"},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&#1114112;", "\xEF\xBF\xBD"},  // beyond Unicode: the replacement character
  };
  for (const auto& c : cases)
    EXPECT_EQ(d::htmlEntityDecode(c.in), c.out) << c.in;
}

TEST(DetectDecode, NormalizeUndoesEncodings) {
  struct Case {
    const char* in;
    const char* out;
  };
  // %2527 becomes %27 and only then a quote. In &#x25;27 the entity yields the percent sign that
  // completes %27, so URL decoding has to happen after entity decoding as well.
  const Case cases[] = {
      {"%2527", "'"},                 // double URL encoding
      {"%252e%252e%252f", "../"},     // double
      {"%u0027", "'"},                // IIS %u
      {"\\u0027", "'"},               // JavaScript escape
      {"\\x3cscript", "<script"},     // hex escape
      {"\\u{3c}", "<"},               // braced escape
      {"%c0%ae%c0%ae%c0%af", "../"},  // overlong UTF-8
      {"%e0%80%ae", "."},             // three-byte overlong
      {"\xEF\xBC\x9C", "<"},          // full-width
      {"&#x25;27", "'"},              // entity then URL
  };
  for (const auto& c : cases) {
    std::string buf;
    EXPECT_EQ(d::normalize(c.in, buf), c.out) << c.in;
  }
  // Equal data pointers mean the returned view refers to the input itself, so the input has to
  // outlive the result.
  std::string buf;
  std::string_view clean = "plain text value";
  EXPECT_EQ(d::normalize(clean, buf).data(), clean.data());  // no copy when clean
}
