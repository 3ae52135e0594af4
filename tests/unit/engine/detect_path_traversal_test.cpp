/*
 * Checks that path traversal is found in plain and encoded form, and that ordinary paths and
 * punctuation pass.
 */
#include <gtest/gtest.h>

#include "engine/detect/detect.h"

namespace d = zelta::engine::detect;

TEST(DetectPathTraversal, Attacks) {
  // Dots are not required: absolute paths to known system files count too, even with a doubled
  // slash as in "/etc//passwd".
  const char* const attacks[] = {
      "../../etc/passwd",
      "..\\..\\windows\\win.ini",
      "/download?file=../../../etc/shadow",
      "%2e%2e%2f%2e%2e%2fetc",
      "%252e%252e%252fetc",
      "%c0%ae%c0%ae/%c0%ae%c0%ae/etc",
      "%u002e%u002e%u2215",
      "..%u2216..%u2216",
      "..;/WEB-INF/web.xml",
      "....//....//etc/passwd",
      "/etc/passwd",
      "file:///etc/passwd",
      "/proc/self/environ",
      "C:\\Windows\\win.ini",
      "c:/boot.ini",
      "/etc//passwd",
      "&#46;&#46;&#47;&#46;&#46;&#47;",
  };
  for (const char* a : attacks)
    EXPECT_TRUE(d::checkPathTraversal(a)) << a;
}

TEST(DetectPathTraversal, OrdinaryValuesPass) {
  // Two dots alone are not enough, as in "/search?q=..", nor is a system path in the middle of a
  // sentence.
  const char* const ordinary[] = {
      "well... ok",
      "cat /etc/hosts article",
      "report-2023.pdf",
      "/home/user/docs",
      "https://www.example.com/a/b/c?x=1",
      "C:\\Users\\Public\\Documents",
      "1/2 cup sugar",
      "etc.",
      "...and more",
      "/search?q=..",
  };
  for (const char* v : ordinary)
    EXPECT_FALSE(d::checkPathTraversal(v)) << v;
}
