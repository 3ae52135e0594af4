/*
 * Runs requests through the captcha handler in memory and checks status, headers and body of the
 * answers. A small helper turns a method and a target into a request, calls the handler and
 * returns the response, so no socket is opened. The captcha object holds the challenge store, and
 * tests write to it before a call or read it afterwards to see what the handler consumed or kept.
 */
#include "tessel/handlers.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <filesystem>
#include <fstream>

#include "tessel/assets.h"
#include "tessel/ps/image.h"

namespace zelta::tessel {
namespace {

// Splits the target at the first question mark. Without one, find gives npos, so the path is the
// whole target and the query stays empty. The fixed peer address is the client address when no
// x-waf-ip header is passed.
net::Response call(Captcha& c, const std::string& method, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Request req;
  req.method = method;
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  req.query = q == std::string::npos ? "" : target.substr(q + 1);
  req.headers = std::move(headers);
  req.peer = "192.0.2.9";
  net::Response res;
  handle(c, req, res);
  return res;
}

// Returns the first match, ignoring case, as a pointer into the response. It is valid only while
// that response lives, so a call on a temporary must use it within the same full expression.
const std::string* header(const net::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return &v;
  return nullptr;
}

// Builds the exact expected body, final newline included. The message is not escaped, so it must
// hold no quotes or backslashes.
std::string json(int code, const std::string& msg) {
  return "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg + "\"}\n";
}

TEST(Verify, AcceptsAnglesWithinFourDegrees) {
  Captcha c;
  struct Case {
    const char* angle;
    bool pass;
  };
  // The difference to 100 may be at most 4 either way, so 96 and 104 pass while 95 and 105 fail. A
  // plus sign is accepted once %2B is decoded, and 460 fails although it is 100 plus a full turn.
  const Case cases[] = {{"100", true},  {"96", true},    {"104", true},   {"95", false},
                        {"105", false}, {"%2B99", true}, {"-100", false}, {"460", false}};
  for (const auto& k : cases) {
    // Stored anew in each round because verification removes the id whether the angle fits or not.
    c.store.set("id1", Challenge{true, 100});
    auto r = call(c, "GET", std::string("/api/v1/captcha/verify?id=id1&angle=") + k.angle,
                  {{"x-waf-ip", "203.0.113.7"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k.pass ? json(0, "success") : json(1, "failed")) << k.angle;
    const std::string* token = header(r, "X-Waf-Token");
    if (k.pass) {
      ASSERT_TRUE(token) << k.angle;
      EXPECT_EQ(*token, "xwt:203.0.113.7");
    } else {
      EXPECT_FALSE(token) << k.angle;
    }
    EXPECT_FALSE(c.store.get("id1")) << "verified ids are consumed";
  }
}

TEST(Verify, NoWrapAroundAtFullTurn) {
  Captcha c;
  // Angles compare as plain numbers: -6 points the same way as 354 but differs by 360, and 361
  // differs from 5 by 356. The angle 1 passes because 5 - 1 is 4.
  c.store.set("id", Challenge{true, 354});
  EXPECT_EQ(call(c, "GET", "/api/v1/captcha/verify?id=id&angle=-6").body, json(1, "failed"));
  c.store.set("id", Challenge{true, 5});
  EXPECT_EQ(call(c, "GET", "/api/v1/captcha/verify?id=id&angle=361").body, json(1, "failed"));
  c.store.set("id", Challenge{true, 5});
  EXPECT_EQ(call(c, "GET", "/api/v1/captcha/verify?id=id&angle=1").body, json(0, "success"));
}

TEST(Verify, ParameterChecksComeBeforeTheLookup) {
  Captcha c;
  c.store.set("id", Challenge{true, 100});
  struct Case {
    const char* query;
    const char* msg;
  };
  // The last value is one above the largest signed 64-bit number, so it is rejected as unreadable
  // rather than as a wrong angle.
  const Case cases[] = {
      {"", "no enough params"},
      {"id=id", "no enough params"},
      {"angle=100", "no enough params"},
      {"id=&angle=100", "no enough params"},
      {"id=id&angle=12.5", "bad angle param"},
      {"id=id&angle=1e2", "bad angle param"},
      {"id=id&angle=%20100", "bad angle param"},
      {"id=id&angle=0x64", "bad angle param"},
      {"id=id&angle=-", "bad angle param"},
      {"id=id&angle=9223372036854775808", "bad angle param"},
  };
  for (const auto& k : cases) {
    auto r = call(c, "GET", std::string("/api/v1/captcha/verify?") + k.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json(1, k.msg)) << k.query;
  }
  // Still there: none of the above consumed it. Extreme but valid numbers fail.
  EXPECT_EQ(call(c, "GET", "/api/v1/captcha/verify?id=id&angle=-9223372036854775808").body,
            json(1, "failed"));
  // The failed comparison just above used up the id, so even the right angle now finds nothing.
  EXPECT_EQ(call(c, "GET", "/api/v1/captcha/verify?id=id&angle=100").body,
            json(1, "Key not found."));
}

TEST(Verify, AnIdWithoutPictureNeverPasses) {
  Captcha c;
  auto info = call(c, "GET", "/api/v1/captcha/info?t=1700000000000");
  ASSERT_EQ(info.status, 200);
  // Skips the seven characters that introduce the message and takes the 20-character id; comparing
  // the whole body next proves that nothing else is in it.
  std::string id = info.body.substr(info.body.find("\"msg\":\"") + 7, 20);
  EXPECT_EQ(info.body, json(0, id));
  // The entry has no angle yet, so 0 must not match a default value, and the attempt still
  // consumes the id.
  EXPECT_EQ(call(c, "GET", "/api/v1/captcha/verify?id=" + id + "&angle=0").body, json(1, "failed"));
  EXPECT_EQ(call(c, "GET", "/api/v1/captcha/verify?id=" + id + "&angle=0").body,
            json(1, "Key not found."));
}

TEST(GetIp, PrefersANonEmptyWafHeader) {
  net::Request req;
  req.peer = "192.0.2.9";
  EXPECT_EQ(getIp(req), "192.0.2.9");
  req.headers = {{"x-waf-ip", ""}};
  EXPECT_EQ(getIp(req), "192.0.2.9");
  req.headers = {{"x-waf-ip", "2001:db8::1"}};
  EXPECT_EQ(getIp(req), "2001:db8::1");
}

TEST(Routes, GroupHeaderNotFoundAndPageShell) {
  Captcha c;
  const std::string cacheControl = "private, no-cache, no-store, must-revalidate";
  for (const char* target : {"/api/v1/captcha/info", "/api/v1/captcha/img",
                             "/api/v1/captcha/verify", "/api/v1/captcha/other"}) {
    auto r = call(c, "GET", target);
    ASSERT_TRUE(header(r, "Cache-Control")) << target;
    EXPECT_EQ(*header(r, "Cache-Control"), cacheControl);
  }
  auto other = call(c, "GET", "/api/v1/captcha/other");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(call(c, "POST", "/api/v1/captcha/info").status, 404);

  auto img = call(c, "GET", "/api/v1/captcha/img");
  EXPECT_EQ(img.status, 403);
  EXPECT_EQ(img.body, json(1, "no id"));
  EXPECT_EQ(*header(img, "Content-Type"), "application/json");
  auto unknown = call(c, "GET", "/api/v1/captcha/img?id=nope");
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body, json(1, "Key not found."));

  std::string index;
  for (const Asset& a : pageAssets())
    if (a.path == "index.html") index = std::string(a.data);
  ASSERT_FALSE(index.empty());
  // The last target shares the API prefix only as text, not as a whole path segment, so it gets
  // the page too.
  for (auto [method, target] : {std::pair{"GET", "/"},
                                {"GET", "/a/b?c=d"},
                                {"POST", "/x"},
                                {"DELETE", "/static/js/app.js"},
                                {"GET", "/api/v1/captchax"}}) {
    auto r = call(c, method, target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, index) << target;
    EXPECT_EQ(*header(r, "Content-Type"), "text/html; charset=UTF-8");
    EXPECT_FALSE(header(r, "Cache-Control"));
  }
  EXPECT_NE(index.find("<title>曜岚安全验证</title>"), std::string::npos);
}

TEST(Routes, StaticFilesComeFromMemory) {
  Captcha c;
  for (const Asset& a : pageAssets()) {
    if (a.path.substr(0, 7) != "static/") continue;
    auto r = call(c, "GET", "/" + std::string(a.path));
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.body, a.data) << a.path;
  }
  EXPECT_EQ(*header(call(c, "GET", "/static/js/app.js"), "Content-Type"),
            "text/javascript; charset=utf-8");
  EXPECT_EQ(*header(call(c, "GET", "/static/img/close.svg"), "Content-Type"), "image/svg+xml");
  EXPECT_EQ(call(c, "GET", "/static/nope.js").status, 404);
  EXPECT_EQ(call(c, "GET", "/static/../index.html").status, 404);
  auto listing = call(c, "GET", "/static/img/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("close.svg"), std::string::npos);
  EXPECT_EQ(call(c, "GET", "/static/img").status, 301);
}

TEST(Img, ServesAPngAndStoresItsAngle) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tessel-img-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = std::string(tmpl) + "/";
  fs::create_directory(root + "images");
  ps::Image pic(64, 64);
  for (size_t i = 3; i < pic.pix.size(); i += 4)
    pic.pix[i] = 255;
  std::ofstream(root + "images/a.png", std::ios::binary) << *ps::EncodePNG(pic);
  std::ofstream(root + "images/b.png", std::ios::binary) << "not a picture";

  Captcha c;
  c.root = root;
  c.images = {"a.png"};
  c.store.set("id", Challenge{});
  auto r = call(c, "GET", "/api/v1/captcha/img?id=id");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*header(r, "Content-Type"), "image/png");
  EXPECT_EQ(r.body.substr(1, 3), "PNG");
  auto stored = c.store.get("id");
  ASSERT_TRUE(stored && stored->hasAngle);
  // With a tolerance of 4 the accepted answers lie between 1 and 358, so the angle 0 of an
  // unturned picture cannot pass.
  EXPECT_GE(stored->angle, 5);
  EXPECT_LE(stored->angle, 354);

  // A picture that cannot be decoded fails only this request; the id stays.
  c.images = {"b.png"};
  auto bad = call(c, "GET", "/api/v1/captcha/img?id=id");
  EXPECT_EQ(bad.status, 403);
  EXPECT_NE(bad.body.find("\"code\":1,\"msg\":\"image: "), std::string::npos) << bad.body;
  auto kept = c.store.get("id");
  ASSERT_TRUE(kept);
  // The failed request must not replace the angle stored by the first one.
  EXPECT_EQ(kept->angle, stored->angle);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace zelta::tessel
