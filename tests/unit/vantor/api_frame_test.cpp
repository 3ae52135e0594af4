#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>

#include "net/jwt.h"
#include "vantor/api/answer.h"
#include "vantor/api/caller.h"
#include "vantor/api/routes.h"

namespace zelta::vantor::api {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kNow = 1700000000;
const std::string kKey = "frame-test-key";

std::string hs(std::string_view claims, const std::string& key = kKey,
               std::string_view alg = "HS256", const EVP_MD* md = EVP_sha256()) {
  std::string input = net::jwt::base64UrlEncode(std::string(R"({"alg":")") + std::string(alg) +
                                                R"(","typ":"JWT"})") +
                      "." + net::jwt::base64UrlEncode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + net::jwt::base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/frame-test-XXXXXX";
    root = std::string(mkdtemp(tmpl)) + "/";
    fs::create_directories(root + "web/static/js");
    std::ofstream(root + "web/static/index.html") << "<html>console</html>";
    std::ofstream(root + "web/static/js/app.js") << "let a;";
    router = buildRouter(root, kKey, [] { return kNow; });
    // Stand-in handlers in the shapes of the API, to reach the caller context.
    router->handle("GET", "/api/v1/test/whoami", [](net::Request& req, net::Response& res) {
      answerJson(res, json::MapObject()
                          .set("uid", getUID(req))
                          .set("usr", getUsr(req))
                          .set("admin", isRole(req, "0"))
                          .str());
    });
    router->handle("GET", "/api/v1/users/",
                   [](net::Request&, net::Response& res) { answerSuccess(res); });
    router->handle("POST", "/api/v1/users/login",
                   [](net::Request&, net::Response& res) { answerErr(res, "login reached"); });
    router->handle("GET", "/open/uid",
                   [](net::Request& req, net::Response& res) { answerErr(res, getUID(req)); });
  }
  void TearDown() override { fs::remove_all(root); }

  net::Response call(std::string method, std::string path, const char* token = nullptr) {
    net::Request req;
    req.method = std::move(method);
    req.path = path;
    req.target = path;
    if (token) req.headers.emplace_back("authorization", token);
    net::Response res;
    router->serve(req, res);
    return res;
  }

  std::string root;
  std::unique_ptr<net::Router> router;
};

const char* kClaims = R"({"aud":"0","exp":1700043200,"jti":"1","iat":1700000000,"sub":"admin"})";

TEST_F(FrameTest, StaticFilesNeedNoToken) {
  auto r = call("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>console</html>");
  EXPECT_EQ(call("GET", "/js/app.js").body, "let a;");
  EXPECT_EQ(call("HEAD", "/js/app.js").status, 200);
  EXPECT_EQ(call("GET", "/js/missing.js").status, 404);
  EXPECT_EQ(call("GET", "/favicon.ico").status, 404);
  EXPECT_EQ(call("GET", "/js/%2e%2e/index.html").status, 404);
  EXPECT_EQ(call("POST", "/").status, 404);
}

TEST_F(FrameTest, TokenChecks) {
  std::string good = hs(kClaims);
  std::string hs512 = hs(kClaims, kKey, "HS512", EVP_sha512());
  std::string bearer = "Bearer " + good;
  std::string expired = hs(R"({"aud":"0","exp":1699999910,"jti":"1","sub":"admin"})");
  std::string noRole = hs(R"({"aud":"","exp":1700043200,"jti":"1","sub":"admin"})");
  std::string noId = hs(R"({"aud":"1","sub":"ann"})");
  std::string none = net::jwt::base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                     net::jwt::base64UrlEncode(kClaims) + ".";
  struct Case {
    const char* token;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {nullptr, 401, R"({"err":"token contains an invalid number of segments"})"},
      {"", 401, R"({"err":"token contains an invalid number of segments"})"},
      {bearer.c_str(), 401, R"({"err":"tokenstring should not contain 'bearer '"})"},
      {none.c_str(), 401, R"({"err":"'none' signature type is not allowed"})"},
      {expired.c_str(), 401, R"({"err":"token is expired by 1m30s"})"},
      {noRole.c_str(), 401, R"({"err":"token claims empty"})"},
      {noId.c_str(), 401, R"({"err":"token claims empty"})"},
      {good.c_str(), 200, R"({"admin":true,"uid":"1","usr":"admin"})"},
      {hs512.c_str(), 200, R"({"admin":true,"uid":"1","usr":"admin"})"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/api/v1/test/whoami", c.token);
    EXPECT_EQ(r.status, c.status) << (c.token ? c.token : "(none)");
    EXPECT_EQ(r.body, c.body);
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(r.headers[0].second, "application/json; charset=utf-8");
  }
  // A role other than "0" is not the administrator.
  auto r = call("GET", "/api/v1/test/whoami", hs(R"({"aud":"2","jti":"9","sub":"audit"})").c_str());
  EXPECT_EQ(r.body, R"({"admin":false,"uid":"9","usr":"audit"})");
}

TEST_F(FrameTest, WhichPathsAreOpen) {
  // The login and everything outside /api/v1/ pass without a token.
  EXPECT_EQ(call("POST", "/api/v1/users/login").body, R"({"err":"login reached"})");
  EXPECT_EQ(call("GET", "/api/acme").body, R"({"err":"your ip is not allowed"})");
  EXPECT_EQ(call("GET", "/nothing").status, 404);
  // Unmatched API paths meet the token check before the 404.
  EXPECT_EQ(call("GET", "/api/v1/nothing").status, 401);
  EXPECT_EQ(call("GET", "/api/v1/nothing", hs(kClaims).c_str()).status, 404);
  // An encoded letter does not make an API path look like an open one.
  EXPECT_EQ(call("GET", "/%61pi/v1/users/").status, 401);
  EXPECT_EQ(call("GET", "/api/v1/user%73/").status, 401);
  EXPECT_EQ(call("GET", "/api/v1/users/", hs(kClaims).c_str()).status, 200);
  // Redirects come before the token check.
  auto r = call("POST", "/api/v1/users/login/");
  EXPECT_EQ(r.status, 307);
  r = call("GET", "/api/v1/users");
  EXPECT_EQ(r.status, 301);
}

TEST_F(FrameTest, MissingCallerEndsIn500) {
  auto r = call("GET", "/open/uid");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

TEST(Answers, ExactBodies) {
  struct Case {
    void (*fn)(net::Response&);
    const char* body;
  };
  const Case cases[] = {
      {[](net::Response& r) { answerInsert(r, 12); }, R"({"LastInsertId":12,"result":"success"})"},
      {[](net::Response& r) { answerRows(r, 0); }, R"({"RowsAffected":0,"result":"success"})"},
      {[](net::Response& r) { answerSuccess(r); }, R"({"result":"success"})"},
      {[](net::Response& r) { answerErr(r, "无权访问"); }, R"({"err":"无权访问"})"},
      {[](net::Response& r) { answerErr(r, "<b>&"); }, R"({"err":"\u003cb\u003e\u0026"})"},
  };
  for (const auto& c : cases) {
    net::Response r;
    c.fn(r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Content-Type");
    EXPECT_EQ(r.headers[0].second, "application/json; charset=utf-8");
  }
}

struct Listed {
  int64_t Id = 0;
  int64_t RuleId = 0;
  std::string UpdateTime;
  NullString Name;
  json::Fields fields() {
    return {{"Id", &Id}, {"RuleId", &RuleId}, {"UpdateTime", &UpdateTime}, {"Name", &Name}};
  }
};

TEST(Answers, ListsInSnakeCase) {
  net::Response r;
  answerList(r, std::vector<Listed>{{1, 2, "2024-01-02 03:04:05", NullString("<x>")}});
  EXPECT_EQ(r.body,
            R"([{"id":1,"rule_id":2,"update_time":"2024-01-02 03:04:05","name":"\u003cx\u003e"}])");
  answerList(r, std::vector<Listed>{});
  EXPECT_EQ(r.body, "[]");
  answerList(r, std::vector<Listed>{}, true);
  EXPECT_EQ(r.body, "null");
  answerRecord(r, Listed{});
  EXPECT_EQ(r.body, R"({"id":0,"rule_id":0,"update_time":"","name":null})");
}

}  // namespace
}  // namespace zelta::vantor::api
