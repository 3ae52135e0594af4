/*
 * Checks the rules that decide whether a request may use the cache and whether an answer may be
 * stored, and the file form of a stored answer. The request and answer tests run judgeRequest and
 * judgeAnswer over tables, and varyValue is checked for the text that tells variants apart. The
 * last test encodes one entry, decodes it whole and by its head alone, then damages the bytes to
 * see that decoding refuses them.
 */
#include <gtest/gtest.h>

#include "engine/cache/cache_entry.h"
#include "engine/cache/cacheability.h"

using namespace zelta::engine;

TEST(CacheAbility, Requests) {
  struct Case {
    const char* method;
    CacheHeaders headers;
    CacheUse use;
  };
  const Case cases[] = {
      {"GET", {}, CacheUse::Lookup},
      {"HEAD", {{"Accept", "*/*"}}, CacheUse::Lookup},
      {"POST", {}, CacheUse::Bypass},
      {"PUT", {}, CacheUse::Bypass},
      {"get", {}, CacheUse::Bypass},  // methods are case-sensitive
      {"GET", {{"authorization", "Basic eDp5"}}, CacheUse::Bypass},
      {"GET", {{"Cache-Control", "no-store"}}, CacheUse::Bypass},
      {"GET", {{"Cache-Control", "max-age=0, No-Cache"}}, CacheUse::Refresh},
      {"GET", {{"Pragma", "no-cache"}}, CacheUse::Refresh},
      {"GET", {{"Cache-Control", "max-age=60"}}, CacheUse::Lookup},
      {"GET", {{"Cookie", "a=b"}}, CacheUse::Lookup},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judgeRequest(c.method, c.headers), c.use)
        << c.method << " " << (c.headers.empty() ? "" : c.headers[0].first);
}

TEST(CacheAbility, Answers) {
  struct Case {
    int status;
    CacheHeaders headers;
    bool store;
    // Names are expected in lower case and without repeats: Accept-Encoding stands in two Vary
    // headers below but is listed once.
    std::vector<std::string> vary;
  };
  const Case cases[] = {
      {200, {{"Content-Type", "text/html"}}, true, {}},
      {301, {{"Location", "/x"}}, true, {}},
      {404, {}, true, {}},
      {302, {}, false, {}},
      {206, {{"Content-Range", "bytes 0-1/10"}}, false, {}},
      {500, {}, false, {}},
      {304, {}, false, {}},
      {200, {{"set-cookie", "s=1"}}, false, {}},
      {200, {{"Cache-Control", "private"}}, false, {}},
      {200, {{"Cache-Control", "public, max-age=60"}, {"cache-control", "no-store"}}, false, {}},
      {200, {{"Cache-Control", "no-cache=\"Set-Cookie\""}}, false, {}},
      {200, {{"Cache-Control", "public, max-age=600"}}, true, {}},
      {200, {{"Vary", "*"}}, false, {}},
      {200,
       {{"Vary", "Accept-Encoding, accept-language"}, {"Vary", "accept-encoding"}},
       true,
       {"accept-encoding", "accept-language"}},
      {200, {{"Vary", "Accept, *"}}, false, {}},
  };
  for (const auto& c : cases) {
    AnswerVerdict v = judgeAnswer(c.status, c.headers);
    EXPECT_EQ(v.store, c.store) << c.status << " " << v.reason;
    // A refusal must give its reason; for a stored answer the reason is left open.
    if (!c.store) {
      EXPECT_FALSE(v.reason.empty()) << c.status;
    }
    // Compared for refused answers too, so "Accept, *" must leave no names behind, not even the
    // accept that comes before the star.
    EXPECT_EQ(v.vary, c.vary) << c.status;
  }
}

TEST(CacheAbility, VaryValuesAreNormalised) {
  EXPECT_EQ(varyValue({{"Accept-Encoding", "gzip, BR"}}, "accept-encoding"), "gzip,br");
  EXPECT_EQ(varyValue({{"accept-encoding", " gzip ,br,"}}, "accept-encoding"), "gzip,br");
  // The values of repeated headers are joined in the order they came: zh stays before en, so they
  // are not sorted.
  EXPECT_EQ(varyValue({{"Accept-Language", "zh"}, {"accept-language", "en"}}, "accept-language"),
            "zh,en");
  EXPECT_EQ(varyValue({{"Other", "x"}}, "accept-encoding"), "");
}

TEST(CacheEntryFile, RoundTripAndDamage) {
  CacheEntry e;
  e.key = "www.example.com /a?b=1\naccept-encoding:gzip";
  e.status = 301;
  e.headers = {{"Location", "/b"}, {"Content-Type", "text/plain"}};
  // The length is passed because a plain C string would end at the zero byte: 4 + 1 + 9 = 14
  // bytes.
  e.body = std::string("body\0with zero", 14);
  e.storedAt = CacheEntry::Time(std::chrono::seconds(1700000000));
  e.expiresAt = e.storedAt + std::chrono::seconds(3600);
  e.vary = {"accept-encoding"};

  std::string file = encodeEntryFile(e);
  auto back = decodeEntryFile(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, e.key);
  EXPECT_EQ(back->status, 301);
  EXPECT_EQ(back->headers, e.headers);
  EXPECT_EQ(back->body, e.body);
  EXPECT_EQ(back->storedAt, e.storedAt);
  EXPECT_EQ(back->expiresAt, e.expiresAt);
  EXPECT_EQ(back->vary, e.vary);
  EXPECT_LE(file.size(), e.charge());  // the disk bound counts at least the file

  // Only the first entryHeadLength bytes are handed over, so the key and the size of the whole
  // file must be known without the body.
  auto head = decodeEntryHead(file.substr(0, entryHeadLength(file)));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->key, e.key);
  EXPECT_EQ(head->fileSize, file.size());

  // Every cut and every flipped byte is refused, never misread.
  for (size_t n = 0; n < file.size(); ++n) {
    EXPECT_FALSE(decodeEntryFile(file.substr(0, n))) << "cut at " << n;
    std::string bad = file;
    // XOR with 0x20 flips one bit, so the byte is certain to differ from the one written.
    bad[n] = static_cast<char>(bad[n] ^ 0x20);
    EXPECT_FALSE(decodeEntryFile(bad)) << "flipped at " << n;
  }
  EXPECT_FALSE(decodeEntryFile(file + "x"));
  EXPECT_EQ(entryHeadLength("not ours"), 0u);
}
