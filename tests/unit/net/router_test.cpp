/*
 * Checks route matching, middleware order, redirects and crash recovery by passing hand-made
 * requests to Router::serve, with no network involved. The fixture builds one route table whose
 * handlers write their own name and parameters into the body, so the body shows which route was
 * chosen. Its middleware and handlers also append to a shared trail, which shows what ran and in
 * which order. Recovery is tested on a separate router, since its handlers throw on purpose.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zelta::net {
namespace {

// Splits the target at the first "?" and leaves the path escaped, so decoding is up to the router.
// Without a "?" find returns npos, the path is the whole target and the query stays empty.
Request makeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  return r;
}

// Compares names exactly, including letter case. The pointer refers into res and is valid only
// while res and its headers stay unchanged; null means the header is absent.
const std::string* headerOf(const Response& res, std::string_view name) {
  for (const auto& [k, v] : res.headers)
    if (k == name) return &v;
  return nullptr;
}

// A router with the shapes of the API table: literal paths with and without a
// trailing slash, ":id" beside literals, a catch-all, a group.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returning without calling next() ends the chain, so neither later middleware nor the handler
    // runs.
    router.use([this](Request& req, Response& res, const Next& next) {
      trail += "mw:" + req.decodedPath + ";";
      if (req.header("x-stop")) {
        res.status = 401;
        return;
      }
      next();
    });
    // Makes a handler that identifies itself: DELETE on "/api/v1/sites/42" answers
    // "delSite|id=42,". The name is captured by value because the handler is called long after
    // this function has returned.
    auto named = [this](std::string name) {
      return [this, name](Request& req, Response& res) {
        std::string params;
        for (const auto& [k, v] : req.params)
          params += k + "=" + v + ",";
        res.body = name + "|" + params;
        trail += "handler;";
      };
    };
    auto v1 = router.group("/api/v1");
    v1.get("/sites/", named("listSites"));
    v1.put("/sites/config", named("updateSite"));
    v1.del("/sites/:id", named("delSite"));
    v1.get("/sites/rules", named("getRules"));
    v1.post("/users/login", named("userLogin"));
    v1.del("/cdn/:id", named("delCDN"));
    v1.del("/cdn/", named("batchDelCDN"));
    // Groups nest and their prefixes add up, so this route is "/api/v1/logs/top-ip".
    v1.group("/logs").get("/top-ip", named("listIpLogs"));
    router.handle("GET", "/css/*filepath", named("css"));
    router.handle("GET", "/", named("index"));
  }

  Response run(std::string method, std::string target) {
    auto req = makeRequest(std::move(method), std::move(target));
    Response res;
    // The trail is cleared first, so afterwards it describes this request alone.
    trail.clear();
    router.serve(req, res);
    return res;
  }

  Router router;
  std::string trail;
};

TEST_F(RouterTest, MatchesExactPathsAndParams) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // "config" is registered as a literal for PUT only, so DELETE takes it as an id. A catch-all
  // value keeps its leading slash, and a parameter arrives unescaped. %73 is "s", which shows that
  // the path is decoded before it is matched.
  const Case cases[] = {
      {"GET", "/api/v1/sites/", "listSites|"},
      {"GET", "/api/v1/sites/?page=2", "listSites|"},
      {"PUT", "/api/v1/sites/config", "updateSite|"},
      {"DELETE", "/api/v1/sites/42", "delSite|id=42,"},
      {"DELETE", "/api/v1/sites/config", "delSite|id=config,"},
      {"DELETE", "/api/v1/sites/a%20b", "delSite|id=a b,"},
      {"GET", "/api/v1/sites/rules", "getRules|"},
      {"DELETE", "/api/v1/cdn/7", "delCDN|id=7,"},
      {"DELETE", "/api/v1/cdn/", "batchDelCDN|"},
      {"GET", "/api/v1/logs/top-ip", "listIpLogs|"},
      {"GET", "/css/app.css", "css|filepath=/app.css,"},
      {"GET", "/css/a/b.css", "css|filepath=/a/b.css,"},
      {"GET", "/", "index|"},
      {"GET", "/api/v1/%73ites/", "listSites|"},
  };
  for (const auto& c : cases) {
    auto res = run(c.method, c.target);
    EXPECT_EQ(res.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, UnmatchedRunsMiddlewaresThen404) {
  struct Case {
    const char* method;
    const char* target;
  };
  // The path must match exactly: letter case counts, and a doubled slash is not collapsed.
  const Case cases[] = {
      {"POST", "/api/v1/sites/"},       // method the path does not register
      {"GET", "/api/v1/sites/config"},  // registered for PUT only
      {"DELETE", "/api/v1/sites/"},     // ":id" needs a non-empty segment
      {"GET", "/api/v1/nothing"},      {"GET", "/API/v1/sites/"},
      {"GET", "//api/v1/sites/"},      {"GET", "/index.html"},
  };
  for (const auto& c : cases) {
    auto res = run(c.method, c.target);
    EXPECT_EQ(res.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(res.body, "404 page not found");
    ASSERT_NE(headerOf(res, "Content-Type"), nullptr);
    EXPECT_EQ(trail.substr(0, 3), "mw:") << "middlewares run before the 404";
  }
  // A middleware that ends the request keeps its answer.
  auto req = makeRequest("GET", "/api/v1/nothing");
  // This header makes the fixture's middleware answer 401 and stop, so the 404 text must not
  // appear in the body.
  req.headers.emplace_back("x-stop", "1");
  Response res;
  router.serve(req, res);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "");
}

TEST_F(RouterTest, TrailingSlashRedirectsBeforeMiddlewares) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  // A path that misses a route only by its trailing slash is redirected, whether the slash has to
  // be added or removed. GET gets 301; the others get 307, which obliges the client to repeat the
  // same method and body. The location keeps the query and the original escapes, so "site%73" is
  // not rewritten as "sites".
  const Case cases[] = {
      {"GET", "/api/v1/sites", 301, "/api/v1/sites/"},
      {"GET", "/api/v1/sites?x=1&y=2", 301, "/api/v1/sites/?x=1&y=2"},
      {"POST", "/api/v1/users/login/", 307, "/api/v1/users/login"},
      {"DELETE", "/api/v1/sites/5/", 307, "/api/v1/sites/5"},
      {"DELETE", "/api/v1/cdn", 307, "/api/v1/cdn/"},
      {"GET", "/api/v1/sites/rules/", 301, "/api/v1/sites/rules"},
      {"GET", "/css", 301, "/css/"},
      {"GET", "/api/v1/site%73", 301, "/api/v1/site%73/"},
  };
  for (const auto& c : cases) {
    auto res = run(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    auto loc = headerOf(res, "Location");
    // Must be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(loc, nullptr) << c.target;
    EXPECT_EQ(*loc, c.location);
    EXPECT_EQ(trail, "") << "no middleware runs for a redirect";
  }
  auto get = run("GET", "/api/v1/sites");
  // A GET redirect carries a short HTML link for people, while other methods get an empty body.
  EXPECT_EQ(get.body, "<a href=\"/api/v1/sites/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(run("POST", "/api/v1/users/login/").body, "");
  // Only the method's own routes count: PUT registers no "/api/v1/sites/".
  EXPECT_EQ(run("PUT", "/api/v1/sites").status, 404);
}

TEST_F(RouterTest, MalformedEscapeIsABadRequest) {
  EXPECT_EQ(run("GET", "/api/v1/%zz").status, 400);
  EXPECT_EQ(run("GET", "/api/v1/%4").status, 400);
  EXPECT_EQ(trail, "");
}

TEST(Router, RecoveryTurnsCrashesInto500AndKeepsServing) {
  Router router;
  // Recovery is registered first so that it wraps everything after it; otherwise the exception
  // thrown by the next middleware for "/mw" would escape.
  router.use(recovery());
  router.use([](Request& req, Response&, const Next& next) {
    if (req.path == "/mw") throw std::runtime_error("middleware failed");
    next();
  });
  router.handle("GET", "/throw", [](Request&, Response& res) {
    // The handler fills in part of the answer before it throws. The checks below expect that body
    // and header to be gone from the 500 response.
    res.body = "half";
    res.setHeader("Content-Type", "text/plain");
    throw std::out_of_range("boom");
  });
  router.handle("GET", "/abort", [](Request&, Response&) { throw AbortRequest("no caller"); });
  // An int does not derive from std::exception, so catching only that type would miss it.
  router.handle("GET", "/int", [](Request&, Response&) { throw 42; });
  router.handle("GET", "/ok", [](Request&, Response& res) { res.body = "fine"; });

  for (const char* path : {"/throw", "/abort", "/int", "/mw"}) {
    auto req = makeRequest("GET", path);
    Response res;
    router.serve(req, res);
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(res.body, "") << path;
    EXPECT_TRUE(res.headers.empty()) << path;
  }
  // The same router must still answer normally after four failed requests.
  auto req = makeRequest("GET", "/ok");
  Response res;
  router.serve(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "fine");
}

TEST(Router, DecodePath) {
  std::string out;
  // Decoding is purely textual: %2F becomes a real slash, ".." is not resolved, and "+" stays a
  // plus because that rule belongs to queries.
  ASSERT_TRUE(decodePath("/a%2Fb%2e%2E/c+d", out));
  EXPECT_EQ(out, "/a/b../c+d");
  EXPECT_FALSE(decodePath("/a%", out));
  EXPECT_FALSE(decodePath("/a%g0", out));
}

}  // namespace
}  // namespace zelta::net
