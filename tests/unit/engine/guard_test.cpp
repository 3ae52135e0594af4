/*
 * Exercises the parts that decide whether a client gets through: the signed pass cookie, counters
 * and marks kept per address, bans, a site's mode and URL whitelist, and the Gatekeeper that
 * issues a pass. Cookies, counters and bans are handed the current time by the caller, so expiry
 * and windows are tested by passing later times instead of sleeping.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/guard/address_book.h"
#include "engine/guard/gatekeeper.h"
#include "engine/guard/pass_cookie.h"
#include "engine/proxy/site.h"

namespace zelta::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PassCookie, BoundToAddressKeyAndTime) {
  PassKey key("shared secret"), other("another secret"), random("");
  // The value is the end time, a dot and a code computed with the key. The end is exclusive: a
  // pass until 2000 holds at 1999 but no longer at 2000.
  std::string v = key.mint("203.0.113.7", 2000);
  EXPECT_TRUE(key.valid(v, "203.0.113.7", 1999));
  EXPECT_TRUE(PassKey("shared secret").valid(v, "203.0.113.7", 1999));  // a second node
  EXPECT_FALSE(key.valid(v, "203.0.113.7", 2000));                      // ended
  EXPECT_FALSE(key.valid(v, "203.0.113.8", 1999));                      // another client
  EXPECT_FALSE(other.valid(v, "203.0.113.7", 1999));
  EXPECT_FALSE(random.valid(v, "203.0.113.7", 1999));
  std::string mac = v.substr(v.find('.') + 1);
  // The clock stays at 1999, so no forgery is refused merely for being over. "3000." tries to
  // prolong the pass with the old code, and "+2000." is a spelling that a lenient number parser
  // would read as 2000.
  for (const std::string& forged :
       std::vector<std::string>{"3000." + mac, "2000." + mac.substr(1), "2000.", "." + mac, "x.y",
                                "", "2000" + mac, "+2000." + mac})
    EXPECT_FALSE(key.valid(forged, "203.0.113.7", 1999)) << forged;
}

TEST(PassCookie, CookieHeaderValues) {
  // The name must match whole, so neither "xzelta_pass" nor "zelta_passx" counts. The value may
  // itself contain a dot, and surrounding blanks and quotes are removed.
  EXPECT_EQ(cookieValue("a=1; zelta_pass=v.1; b=2", "zelta_pass"), "v.1");
  EXPECT_EQ(cookieValue("zelta_pass = \"q\" ", "zelta_pass"), "q");
  EXPECT_EQ(cookieValue("xzelta_pass=1; zelta_passx=2", "zelta_pass"), "");
  EXPECT_EQ(cookieValue("", "zelta_pass"), "");
}

TEST(AddressBook, CountsInWindowsAndMarksUntil) {
  AddressBook book;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(book.count("a", t0, seconds(10)), 1u);
  // The window is fixed from the first hit and doesn't slide: hits at 0 s and 9 s count 1 and 2,
  // and the one at 10 s starts again at 1, although the hit at 9 s is only a second old.
  EXPECT_EQ(book.count("a", t0 + seconds(9), seconds(10)), 2u);
  EXPECT_EQ(book.count("b", t0, seconds(10)), 1u);
  EXPECT_EQ(book.count("a", t0 + seconds(10), seconds(10)), 1u);  // a new window
  book.mark("a", t0 + seconds(5));
  EXPECT_TRUE(book.marked("a", t0 + seconds(4)));
  EXPECT_FALSE(book.marked("a", t0 + seconds(5)));
  book.unmark("a");
  EXPECT_FALSE(book.marked("a", t0));
}

TEST(AddressBook, StaysBoundedUnderAFloodOfAddresses) {
  AddressBook book(1000);
  auto t0 = std::chrono::steady_clock::now();
  // Makes 50,000 different keys within one window, so waiting for entries to expire can't keep the
  // book under its limit of 1000.
  for (int i = 0; i < 50'000; ++i) book.count("198.51." + std::to_string(i), t0, seconds(10));
  EXPECT_LE(book.size(), 1000u);
}

TEST(Bans, ThresholdWithinWindowThenClear) {
  Bans bans;
  auto t0 = std::chrono::steady_clock::now();
  // The arguments after the time are the threshold, the counting window and the length of the ban.
  // The strike at 61 s opens a new window, so those at 62 s and 63 s are its second and third; the
  // third bans until 63 + 600 = 663 s, when the ban is already over.
  EXPECT_FALSE(bans.strike("ip", t0, 3, seconds(60), seconds(600)));
  EXPECT_FALSE(bans.strike("ip", t0 + seconds(61), 3, seconds(60), seconds(600)));  // window over
  EXPECT_FALSE(bans.strike("ip", t0 + seconds(62), 3, seconds(60), seconds(600)));
  EXPECT_FALSE(bans.banned("ip", t0 + seconds(62)));
  EXPECT_TRUE(bans.strike("ip", t0 + seconds(63), 3, seconds(60), seconds(600)));
  EXPECT_TRUE(bans.banned("ip", t0 + seconds(64)));
  EXPECT_FALSE(bans.banned("other", t0 + seconds(64)));
  EXPECT_FALSE(bans.banned("ip", t0 + seconds(663)));
  EXPECT_FALSE(bans.strike("x", t0, 0, seconds(60), seconds(600)));  // bans off
  bans.strike("ip", t0 + seconds(70), 1, seconds(60), seconds(600));
  bans.clear();
  EXPECT_FALSE(bans.banned("ip", t0 + seconds(71)));
}

TEST(Site, ModesAndUrlWhitelist) {
  EXPECT_EQ(parseSiteMode("monitor"), SiteMode::Monitor);
  EXPECT_EQ(parseSiteMode(" Challenge "), SiteMode::Challenge);
  EXPECT_EQ(parseSiteMode("off"), SiteMode::Off);
  // Text that names no known mode, even an empty one, falls back to Protect, so a typing error
  // can't switch protection off.
  for (const char* m : {"protect", "", "block", "whatever"})
    EXPECT_EQ(parseSiteMode(m), SiteMode::Protect) << m;

  Site s;
  // A plain entry covers itself and the paths below it, but not a longer word such as
  // "/api/openly". An entry ending in a slash leaves out the bare "/static", and a final star
  // matches any continuation. All of them match from the start of the path.
  s.urlWhitelist = {"/api/open", "/static/", "/img*"};
  for (const char* p : {"/api/open", "/api/open/x", "/static/a.js", "/img", "/img-1.png"})
    EXPECT_TRUE(s.urlWhitelisted(p)) << p;
  for (const char* p : {"/api/openly", "/api", "/static", "/x/static/a.js", "/"})
    EXPECT_FALSE(s.urlWhitelisted(p)) << p;
}

TEST(Gatekeeper, PassOnlyForTheClientsOwnToken) {
  Gatekeeper gate(Gatekeeper::Deps{});
  Site site;
  site.id = 3;
  EngineConfig cfg;
  // A token is "xwt:" followed by the address of the client that presents it. Another client's
  // address is refused, and so is the right address without the prefix.
  EXPECT_FALSE(gate.passGranted(site, "203.0.113.7", "xwt:203.0.113.8", cfg, false));
  EXPECT_FALSE(gate.passGranted(site, "203.0.113.7", "203.0.113.7", cfg, false));
  auto c = gate.passGranted(site, "203.0.113.7", "xwt:203.0.113.7", cfg, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rfind("zelta_pass=", 0), 0u);
  EXPECT_NE(c->find("HttpOnly"), std::string::npos);
  EXPECT_NE(c->find("Secure"), std::string::npos);
}

TEST(Gatekeeper, DenyPageNamesTheEvent) {
  Site site;
  EXPECT_NE(denyPage(site, "0123456789abcdef").find("0123456789abcdef"), std::string::npos);
  // The placeholder stands twice to show that each occurrence is replaced, not only the first.
  site.denyPage = "<p>{{event_id}} / {{event_id}}</p>";
  EXPECT_EQ(denyPage(site, "0123456789abcdef"), "<p>0123456789abcdef / 0123456789abcdef</p>");
  EXPECT_NE(newEventId(), newEventId());
}

}  // namespace
}  // namespace zelta::engine
