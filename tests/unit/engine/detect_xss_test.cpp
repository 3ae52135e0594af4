/*
 * Runs checkXss over two lists of strings and demands a hit for each entry of the attack list and
 * none for the ordinary one. The lists pull against each other: many ordinary values borrow tokens
 * from real attacks, so a looser rule that catches more of the first list tends to trip over the
 * second. The checks don't stop at a failure, so one run shows every string a change has affected.
 */
#include <gtest/gtest.h>

#include "engine/detect/detect.h"

namespace d = zelta::engine::detect;

TEST(DetectXss, Attacks) {
  const char* const attacks[] = {
      "<script>alert(1)</script>",
      "<ScRiPt src=//evil.example/x.js>",
      "<img src=x onerror=alert(1)>",
      "<svg/onload=alert(1)>",
      "<body onload=alert(document.cookie)>",
      "<iframe src=\"javascript:alert(1)\"></iframe>",
      "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
      "<a href=' javascript:alert(1)'>",
      "<object data=\"data:text/html;base64,PHNjcmlwdD4=\">",
      "<div style=\"width: expression(alert(1))\">",
      "<p style=\"background:url(javascript:alert(1))\">",
      "<math><maction actiontype=statusline xlink:href=javascript:alert(1)>",
      // XML that makes the parser fetch a remote document.
      "<acp xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include "
      "href=\"http://x.example/foo\"/></acp>",
      "<afa xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://a.b/ http://x.example/afa.xsd\">afa</afa>",
      "<base href=//evil.example/>",
      "<form><button formaction=javascript:alert(1)>x",
      "\" onmouseover=\"alert(1)",
      "' autofocus onfocus=alert(1) x='",
      "javascript:alert(document.domain)",
      "vbscript:msgbox(1)",
      "ja&Tab;vascript: x",
      "\";alert(1);//",
      "'-alert(1)-'",
      "alert`1`",
      "document /*x*/ . cookie",
      "(document)[\"cookie\"]",
      "Reflect.apply.call`${alert}${window}${[1]}`",
      // Encoded forms.
      "%3Cscript%3Ealert(1)%3C/script%3E",
      "%253Cscript%253E",
      "&lt;img src=x onerror=alert(1)&gt;",
      "\\u003cscript\\u003e",
      "\xEF\xBC\x9Cscript\xEF\xBC\x9E",
      // External entities make the XML parser fetch a document or a file.
      "<!DOCTYPE r [<!ENTITY % x SYSTEM \"https://evil.example/\">%x;]>",
      "<!ENTITY x PUBLIC \"-//x\" 'file:///etc/passwd'>",
      // A VML element with an empty namespace prefix.
      "<:vmlframe src=//evil.example/x.fml>",
      // Script written with []()!+ only.
      "[][(![]+[])[+[]]+([![]]+[][[]])[+!+[]+[+[]]]+(![]+[])[!+[]+!+[]]]",
  };
  // Entries are plain C strings without a length, so one with a NUL byte inside would be tested
  // only up to that byte.
  for (const char* a : attacks)
    EXPECT_TRUE(d::checkXss(a)) << a;
}

TEST(DetectXss, OrdinaryValuesPass) {
  // Near misses: an xsi namespace without a schemaLocation, a DOCTYPE naming a remote DTD but
  // declaring no external entity, "javascript:" followed by prose, and brackets that form a
  // checklist rather than script.
  const char* const ordinary[] = {
      "<root xmlns=\"http://example.com/ns\"><item>1</item></root>",
      "<p class=\"note\">see <a href=\"https://example.com\">here</a></p>",
      "<book xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">x</book>",
      "I <3 you",
      "5 < 6 and 7 > 3",
      "a < b > c",
      "Tom & Jerry",
      "What's the difference between <div> and <span>?",
      "use the <b> tag for bold",
      "javascript: the good parts",
      "onload event explained",
      "alert me when price drops",
      "online=true; one=1",
      "https://www.example.com/path?a=1&b=2",
      "mailto:info@example.com",
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAGXRF",
      "{\"html\": \"<p>Hello <b>world</b></p>\"}",
      "Great product!!! Would buy again :)",
      "<:-) see you",
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">",
      "<!DOCTYPE note [<!ENTITY copy \"&#169;\">]>",
      "the system entity explained: <!ENTITY> or not",
      "- [ ] todo\n- [x] done [] [] [] (!) (!)",
      "price: 5 (was 7)",
      "北京市朝阳区",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15",
  };
  for (const char* v : ordinary)
    EXPECT_FALSE(d::checkXss(v)) << v;
}
