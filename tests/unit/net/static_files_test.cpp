/*
 * Checks static file serving end to end: the fixture builds a small file tree in a fresh temporary
 * directory, registers handlers for it on a Router, and sends hand-made requests straight to that
 * router without a socket. Responses are compared by status, body and content type. A last test
 * calls the path check and the type lookup directly.
 */
#include "net/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/router.h"

namespace zelta::net {
namespace {

namespace fs = std::filesystem;

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/static-test-XXXXXX";
    base = mkdtemp(tmpl);
    // Output streams don't create parent directories, so the whole chain must exist before the
    // first write.
    fs::create_directories(base / "static/css/sub");
    write(base / "static/index.html", "<html>");
    write(base / "static/css/app.css", "body{}");
    write(base / "static/css/sub/x.woff2", "font");
    write(base / "static/favicon.ico", "ico");
    write(base / "secret.txt", "secret");
    std::string dir = (base / "static").string();
    router.handle("GET", "/css/*filepath", staticDir(dir + "/css"));
    router.handle("HEAD", "/css/*filepath", staticDir(dir + "/css"));
    router.handle("GET", "/favicon.ico", staticFile(dir + "/favicon.ico"));
    router.handle("GET", "/", staticFile(dir + "/index.html"));
  }
  void TearDown() override { fs::remove_all(base); }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  Response get(std::string path, std::string method = "GET") {
    Request req;
    req.method = std::move(method);
    req.path = path;
    // Path and target get the same raw text, so percent escapes reach the router exactly as the
    // test spells them.
    req.target = path;
    Response res;
    router.serve(req, res);
    return res;
  }
  std::string contentType(const Response& res) {
    for (const auto& [k, v] : res.headers)
      if (k == "Content-Type") return v;
    return {};
  }

  fs::path base;
  Router router;
};

TEST_F(StaticFilesTest, ServesFilesWithTypes) {
  auto r = get("/css/app.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body{}");
  EXPECT_EQ(contentType(r), "text/css; charset=utf-8");
  r = get("/css/sub/x.woff2");
  EXPECT_EQ(r.body, "font");
  EXPECT_EQ(contentType(r), "font/woff2");
  r = get("/");
  EXPECT_EQ(r.body, "<html>");
  EXPECT_EQ(contentType(r), "text/html; charset=utf-8");
  EXPECT_EQ(get("/favicon.ico").body, "ico");
  EXPECT_EQ(get("/css/app.css", "HEAD").status, 200);
}

TEST_F(StaticFilesTest, NoListingNoMissingNoWayOut) {
  // Some entries climb: from static/css, two parent steps reach the directory holding secret.txt.
  // Others, such as the escaped slash in sub%2fx.woff2 or the doubled slash before app.css, point
  // at files that exist, yet must get the same 404 as a missing one.
  const char* paths[] = {
      "/css/",
      "/css/sub",
      "/css/sub/",
      "/css/missing.css",
      "/css/../secret.txt",
      "/css/%2e%2e/%2e%2e/secret.txt",
      "/css/..%2f..%2fsecret.txt",
      "/css/..%2F..%2Fsecret.txt",
      "/css/sub%2fx.woff2",
      "/css/..%5c..%5csecret.txt",
      "/css/..\\..\\secret.txt",
      "/css/sub/./x.woff2",
      "/css//app.css",
      "/css/app.css%00.png",
  };
  for (const char* p : paths) {
    auto r = get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found") << p;
  }
}

TEST(StaticFiles, ContentTypes) {
  EXPECT_EQ(contentTypeOf("a/b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeOf("x.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeOf("x.png"), "image/png");
  // The dot belongs to the directory, so the file has no extension and gets the fallback type.
  EXPECT_EQ(contentTypeOf("dir.d/file"), "application/octet-stream");
  EXPECT_TRUE(safeRelativePath("a/b.css"));
  EXPECT_FALSE(safeRelativePath(""));
  EXPECT_FALSE(safeRelativePath("a/../b"));
}

}  // namespace
}  // namespace zelta::net
