// Parsing of the request tables that rules read: the shapes attackers bend.
#include <gtest/gtest.h>

#include <string>

#include "engine/script/request_fields.h"

namespace {

using zelta::engine::Params;
using zelta::engine::parseForm;
using zelta::engine::RequestView;

RequestView body(std::string_view contentType, std::string_view text) {
  RequestView v;
  v.method = "POST";
  v.uri = "/";
  if (!contentType.empty()) v.headers.emplace_back("content-TYPE", contentType);
  v.body = text;
  return v;
}

TEST(ScriptFields, MultipartVariants) {
  // Quoted boundary, bare LF line breaks, a `;` inside a quoted file name, a
  // part with an empty file name (still a file part) and a body cut short.
  std::string text =
      "preamble\n--q b\nContent-Disposition: form-data; name=\"a\"\n\n1\n"
      "--q b\ncontent-disposition: form-data; filename=\"x;y.php\"; name=\"f\"\n\n<?php\n"
      "--q b\nContent-Disposition: form-data; name=\"e\"; filename=\"\"\n\n\n"
      "--q b\nContent-Disposition: form-data; name=\"cut\"\n\npartial val";
  auto f = parseForm(body(R"(multipart/form-data; charset=utf-8; boundary="q b")", text));
  ASSERT_EQ(f.fields.size(), 2u);
  EXPECT_EQ(f.fields[0].first, "a");
  EXPECT_EQ(f.fields[0].second[0], "1");
  EXPECT_EQ(f.fields[1].first, "cut");
  EXPECT_EQ(f.fields[1].second[0], "partial val");
  ASSERT_EQ(f.files.size(), 2u);
  EXPECT_EQ(f.files[0].filename, "x;y.php");
  EXPECT_EQ(f.files[0].name, "f");
  EXPECT_EQ(f.files[0].content, "<?php");
  EXPECT_EQ(f.files[1].filename, "");

  // A file name's backslashes stay unless they escape a quote or a
  // backslash: a Windows path or "..\" must reach the rules as sent.
  struct NameCase {
    const char* sent;
    const char* seen;
  };
  const NameCase names[] = {{R"(..\1.7z)", R"(..\1.7z)"},
                            {R"(C:\dir\a.txt)", R"(C:\dir\a.txt)"},
                            {R"(say \"hi\".txt)", R"(say "hi".txt)"},
                            {R"(a\\b)", R"(a\b)"}};
  for (const auto& n : names) {
    auto up = parseForm(body("multipart/form-data; boundary=b",
                             std::string("--b\r\nContent-Disposition: form-data; name=\"f\"; "
                                         "filename=\"") +
                                 n.sent + "\"\r\n\r\nx\r\n--b--\r\n"));
    ASSERT_EQ(up.files.size(), 1u) << n.sent;
    EXPECT_EQ(up.files[0].filename, n.seen) << n.sent;
  }

  EXPECT_TRUE(parseForm(body("multipart/form-data", "--x\r\n")).files.empty());
  EXPECT_TRUE(
      parseForm(body("multipart/form-data; boundary=zz", "no parts at all")).fields.empty());
}

TEST(ScriptFields, JsonAndOtherTypes) {
  auto f = parseForm(body("Application/JSON; charset=utf-8", R"([{"a":[1,["x"]]},"top",null])"));
  Params want = {{"[0].a[0]", {"1"}}, {"[0].a[1][0]", {"x"}}, {"[1]", {"top"}}};
  EXPECT_EQ(f.fields, want);
  // Deep nesting costs no stack and still yields its values.
  std::string deep = std::string(100000, '[') + "\"v\"" + std::string(100000, ']');
  auto d = parseForm(body("application/json", deep));
  ASSERT_EQ(d.fields.size(), 1u);
  EXPECT_EQ(d.fields[0].second[0], "v");
  EXPECT_LE(d.fields[0].first.size(), 520u);
  // XML: attribute values, text, CDATA and the document type, each a field
  // of its own (a repeated element is no repeated parameter).
  Params xml = parseForm(body("application/xml",
                              "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><a "
                              "p=\"1 &amp; 2\">t1</a><a>t2<![CDATA[<b>]]></a><!-- c --></r>"))
                   .fields;
  Params wantXml = {{"!doctype#0", {"DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]"}},
                    {"a@p#1", {"1 & 2"}},
                    {"a#2", {"t1"}},
                    {"a#3", {"t2"}},
                    {"a#4", {"<b>"}}};
  EXPECT_EQ(xml, wantXml);
  // Without a type that names the fields, a body is read by its looks.
  EXPECT_EQ(parseForm(body("text/plain", "{\"q\": \"x\"}")).fields, (Params{{"q", {"x"}}}));
  EXPECT_EQ(parseForm(body("", "<r>x</r>")).fields.size(), 1u);
  EXPECT_TRUE(parseForm(body("text/plain", "a=1")).fields.empty());
}

TEST(ScriptFields, UrlEncodedAndCookies) {
  // A bare word is its own value too.
  Params want = {{"a b", {"1", "x=y"}}, {"", {"v"}}, {"c", {"c"}}};
  EXPECT_EQ(zelta::engine::parseUrlEncoded("a+b=1&&=v&a%20b=x=y&c"), want);
  EXPECT_EQ(zelta::engine::parseQuery("/p?a+b=1&&=v&a%20b=x=y&c#frag"), want);
  EXPECT_TRUE(zelta::engine::parseQuery("/p").empty());

  RequestView v;
  v.headers = {{"Cookie", " a=1 ;b = 2;; c"}, {"COOKIE", "a=3"}};
  Params cookies = {{"a", {"1", "3"}}, {"b", {"2"}}, {"c", {""}}};
  EXPECT_EQ(zelta::engine::parseCookies(v), cookies);

  // Many repeats of one name stay linear (a list of 200,000 values).
  std::string many;
  for (int i = 0; i < 200000; ++i)
    many += "k=v&";
  EXPECT_EQ(zelta::engine::parseUrlEncoded(many)[0].second.size(), 200000u);
}

}  // namespace
