// Version gates of the migration steps, and the text helpers of the steps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "updater/plan.h"
#include "updater/update_log.h"
#include "updater/utils/conf.h"
#include "updater/utils/files.h"
#include "updater/utils/semver.h"

namespace {

using namespace zelta::updater;
using S = Step;

TEST(Plan, StepsByInstalledVersion) {
  struct Case {
    const char* version;
    std::vector<Step> steps;
  };
  // A step applies when the installed version lies below its gate, so an older version collects
  // more steps, in rising order. An empty version counts as older than all gates, and shortened
  // forms such as 5 and v5.2 are accepted. A build suffix changes nothing, but a version with a
  // pre-release suffix passes no gate: 5.0.0-rc.1 gets no step while 5.2.0 gets four.
  const Case cases[] = {
      {"", {S::Below530, S::Below610, S::Below620, S::Below630}},
      {"5.2.0", {S::Below530, S::Below610, S::Below620, S::Below630}},
      {"v5.2", {S::Below530, S::Below610, S::Below620, S::Below630}},
      {"5", {S::Below530, S::Below610, S::Below620, S::Below630}},
      {"5.3.0", {S::Below610, S::Below620, S::Below630}},
      {"6.0.9", {S::Below610, S::Below620, S::Below630}},
      {"6.1.0", {S::Below620, S::Below630}},
      {"6.2.5", {S::Below630}},
      {"6.2.5+build.7", {S::Below630}},
      {"6.3.0", {}},
      {"7.0.0", {}},
      {"6.0.0-beta", {}},
      {"5.0.0-rc.1", {}},
  };
  for (const auto& c : cases) {
    auto steps = Plan(c.version);
    ASSERT_TRUE(steps) << c.version << ": " << steps.err();
    EXPECT_EQ(*steps, c.steps) << c.version;
  }
}

TEST(Plan, UnreadableVersions) {
  // The rejected forms cover words, wildcards, empty or surplus number parts, a leading space, an
  // empty suffix and a capital V, though a small v is accepted. Each must fail with the same text
  // rather than yield an empty plan, which would read as nothing to do.
  for (const char* v : {"six", "6.x", "6.2.", "6..1", " 6.2.0", "6.2.0-", "6.2.0+", "V6.2.0",
                        "6.2.0-beta..1", "6.2.0.1"}) {
    auto steps = Plan(v);
    ASSERT_FALSE(steps) << v;
    EXPECT_EQ(steps.err(), "Invalid Semantic Version") << v;
  }
}

TEST(UpdateLog, LineForm) {
  // The log line uses local time, so the zone is fixed for the process, and tzset makes the C
  // library reread it before formatting.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2024-01-02 03:04:05 UTC is 11:04:05 in Shanghai.
  EXPECT_EQ(LogLine(1704164645, "恭喜"), "2024-01-02 11:04:05 恭喜\n");
}

// Gives each test its own directory, named by process id and test name so that parallel runs do
// not share files.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("updater-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) { return (dir_ / name).string(); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it; an existing file is cut to the new text.
  void write(const char* name, const std::string& text) { std::ofstream(path(name)) << text; }
  std::string read(const char* name) { return *readText(path(name)); }
  std::filesystem::path dir_;
};

TEST_F(Files, ReplacePlainAndPattern) {
  // The second line has one space before the directive, not the four the pattern starts with, so
  // it stays as it is.
  write("a.conf", "    lua_shared_dict ipCache \t 16m;\nx lua_shared_dict ipCache 16m;\n");
  ASSERT_TRUE(replace(path("a.conf"), "    lua_shared_dict ipCache\\s+16m;",
                      "    resolver 1.1.1.1;\n    lua_shared_dict ipCache    16m;", true));
  EXPECT_EQ(read("a.conf"),
            "    resolver 1.1.1.1;\n    lua_shared_dict ipCache    16m;\n"
            "x lua_shared_dict ipCache 16m;\n");
  // Plain text is not a pattern: the dot and the plus match only themselves.
  write("b.conf", "a.b a+b axb a.b");
  // Without pattern mode $1 is ordinary text in the replacement as well.
  ASSERT_TRUE(replace(path("b.conf"), "a.b", "[$1]", false));
  EXPECT_EQ(read("b.conf"), "[$1] a+b axb [$1]");
  write("c.conf", "k=1 k=22");
  // The braces end the group number before the v, and $$ writes one dollar sign: k=22 captures 22
  // and becomes 22v$.
  ASSERT_TRUE(replace(path("c.conf"), "k=([0-9]+)", "${1}v$$", true));
  EXPECT_EQ(read("c.conf"), "1v$ 22v$");
  EXPECT_FALSE(replace(path("missing.conf"), "a", "b", false));
}

TEST_F(Files, MoveReplacesFilesAndTrees) {
  std::filesystem::create_directories(path("new/sub"));
  write("new/sub/f", "new");
  std::filesystem::create_directories(path("old/stale"));
  write("old/stale/g", "old");
  // The old tree is replaced as a whole, not merged, so its stale directory must vanish.
  ASSERT_TRUE(move(path("new"), path("old")));
  EXPECT_EQ(read("old/sub/f"), "new");
  EXPECT_FALSE(exists(path("old/stale")));
  write("prog.new", "2");
  write("prog", "1");
  ASSERT_TRUE(move(path("prog.new"), path("prog")));
  EXPECT_EQ(read("prog"), "2");
  auto st = move(path("nothing"), path("prog"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.err().find("nothing"), std::string::npos);
  EXPECT_EQ(read("prog"), "2");  // the target stays when the source is missing
}

TEST_F(Files, OldConfigurationForm) {
  write("conf.yaml",
        "id: \"7\"\naddr: :4443\ndsn: root:pw@tcp(127.0.0.1:3306)/zelta?charset=utf8mb4\n"
        "jwtKey: abc\nexpireTime: 3600\nwafNodes:\n  - 127.0.0.1:4447\n  - 10.0.0.2:4447\n"
        "logDb: false\n");
  zelta::Config c = EmptyConfig();
  ASSERT_TRUE(InitOldConf(path("conf.yaml"), c));
  EXPECT_EQ(c.Id, "7");
  EXPECT_EQ(c.Addr, ":4443");
  // The value holds colons and a question mark without being quoted, and must arrive whole.
  EXPECT_EQ(c.DSN, "root:pw@tcp(127.0.0.1:3306)/zelta?charset=utf8mb4");
  EXPECT_EQ(c.ExpireTime, 3600);
  ASSERT_TRUE(c.WafNodes);
  EXPECT_EQ(*c.WafNodes, (std::vector<std::string>{"127.0.0.1:4447", "10.0.0.2:4447"}));
  EXPECT_FALSE(c.LogDb);
  EXPECT_EQ(c.Version, "");  // missing keys stay empty
  EXPECT_EQ(c.MLServer, "");

  write("bad.yaml", "expireTime: soon\n");
  zelta::Config bad = EmptyConfig();
  // Text in a number field and, below, a list at the top level are reported as errors instead of
  // being read as defaults.
  EXPECT_FALSE(InitOldConf(path("bad.yaml"), bad));
  write("list.yaml", "- a\n- b\n");
  EXPECT_FALSE(InitOldConf(path("list.yaml"), bad));
}

TEST_F(Files, SavedConfigurationIsPrivate) {
  zelta::Config c = EmptyConfig();
  c.DSN = "a&b";
  ASSERT_TRUE(SaveConf(path("config.json"), c));
  struct stat st;
  ASSERT_EQ(::stat(path("config.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read("config.json").find("\"dsn\": \"a\\u0026b\""), std::string::npos);
}

}  // namespace
