/*
 * Pins down the configuration file's format and the random string helper. EncodeConfig is compared
 * with exact text, DecodeConfig is fed hand-written JSON, and the two are then run against each
 * other. WriteConfigFile is tried on real files in a fresh temporary directory, where mode,
 * content and leftovers are checked. RandomString is judged by character class and by how often
 * the classes turn up.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace zelta {
namespace {

TEST(ConfigFile, EncodesInFieldOrderWithOneSpaceAndHtmlSafeStrings) {
  Config c;
  c.DSN = "root:p<w>@tcp(127.0.0.1:3306)/zelta?charset=utf8mb4&parseTime=true";
  c.JwtKey = "k";
  c.ApiKey = "a";
  EXPECT_EQ(EncodeConfig(c),
            "{\n"
            " \"id\": \"1\",\n"
            " \"addr\": \":4443\",\n"
            " \"dsn\": \"root:p\\u003cw\\u003e@tcp(127.0.0.1:3306)/"
            "zelta?charset=utf8mb4\\u0026parseTime=true\",\n"
            " \"jwtKey\": \"k\",\n"
            " \"expireTime\": 43200,\n"
            " \"wafNodes\": [\n"
            "  \"127.0.0.1:4447\"\n"
            " ],\n"
            " \"mlServer\": \"http://127.0.0.1:4445\",\n"
            " \"apiKey\": \"a\",\n"
            " \"logDb\": true,\n"
            " \"version\": \"6.3.0\"\n"
            "}");
  // A list that is not there and a list without items are different states and must stay apart in
  // the text: null against [].
  c.WafNodes.reset();
  EXPECT_NE(EncodeConfig(c).find(" \"wafNodes\": null,\n"), std::string::npos);
  c.WafNodes = std::vector<std::string>{};
  EXPECT_NE(EncodeConfig(c).find(" \"wafNodes\": [],\n"), std::string::npos);
}

// Keys match in any case, and the unknown key "other" is skipped along with its nested object.
TEST(ConfigFile, DecodesCaseInsensitivelyAndRoundTrips) {
  Config c;
  ASSERT_TRUE(DecodeConfig(R"({"ADDR":"127.0.0.1:9","ExpireTime":5,"wafnodes":["a:1","b:2"],
                              "logDB":false,"jwtKey":null,"other":{"x":1},"dsn":"x\u0026y"})",
                           c));
  EXPECT_EQ(c.Addr, "127.0.0.1:9");
  EXPECT_EQ(c.ExpireTime, 5);
  EXPECT_EQ(*c.WafNodes, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_FALSE(c.LogDb);
  EXPECT_EQ(c.JwtKey, "");  // null leaves the value as it was
  EXPECT_EQ(c.DSN, "x&y");

  // Comparing the encoded texts covers every field that is written, without naming them one by
  // one.
  Config back;
  ASSERT_TRUE(DecodeConfig(EncodeConfig(c), back));
  EXPECT_EQ(EncodeConfig(back), EncodeConfig(c));

  // `c` still holds two nodes from above, so this shows that null clears the list, unlike the null
  // for jwtKey, which changes nothing.
  ASSERT_TRUE(DecodeConfig(R"({"wafNodes":null})", c));
  EXPECT_FALSE(c.WafNodes.has_value());
}

TEST(ConfigFile, EngineTimeoutIsWrittenOnlyWhenSet) {
  Config c;
  EXPECT_EQ(EncodeConfig(c).find("engineTimeout"), std::string::npos);
  ASSERT_TRUE(DecodeConfig(R"({"EngineTimeout":3})", c));
  EXPECT_EQ(c.EngineTimeout, 3);
  EXPECT_NE(EncodeConfig(c).find(" \"engineTimeout\": 3"), std::string::npos);
  // A number in quotes is not converted, and the error has to name the key.
  Status st = DecodeConfig(R"({"engineTimeout":"3"})", c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.err().find("engineTimeout"), std::string::npos);
}

TEST(ConfigFile, WrongTypesFailNamingTheField) {
  struct Case {
    const char* text;
    const char* field;
  };
  // 1.5 must be refused, not cut to 1, and a wrong element inside wafNodes is reported under the
  // name of the list.
  const Case cases[] = {
      {R"({"expireTime":"60"})", "expireTime"},
      {R"({"expireTime":1.5})", "expireTime"},
      {R"({"addr":4443})", "addr"},
      {R"({"wafNodes":"a"})", "wafNodes"},
      {R"({"wafNodes":[1]})", "wafNodes"},
      {R"({"logDb":"yes"})", "logDb"},
  };
  for (const auto& c : cases) {
    Config conf;
    Status st = DecodeConfig(c.text, conf);
    ASSERT_FALSE(st) << c.text;
    EXPECT_NE(st.err().find(c.field), std::string::npos) << st.err();
  }
  Config conf;
  // Text that breaks off and a top-level array have no field to name, so only the failure is
  // checked.
  EXPECT_FALSE(DecodeConfig("{\"addr\":", conf));
  EXPECT_FALSE(DecodeConfig("[1]", conf));
}

// The file holds the database password and the token key: whatever mode an
// older file had, it is replaced whole by one of mode 0600.
TEST(ConfigFile, WrittenWholeWithModeSixHundred) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char dirTemplate[] = "/tmp/config_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const fs::path dir = dirTemplate;
  const std::string path = (dir / "config.json").string();
  Config c;
  c.JwtKey = "secret-key";
  // 0644 must be narrowed, and 0000 could not be reopened for writing by an ordinary user. The old
  // text is padded with 4096 characters, longer than the new one, so an overwrite in place without
  // truncation would leave a visible tail.
  for (mode_t before : {0644, 0600, 0000}) {
    { std::ofstream(path) << "{\"old\": true, \"padding\": \"" << std::string(4096, 'x') << "\"}"; }
    // The mode of a file made by ofstream depends on the umask; chmod sets the exact starting
    // mode.
    ASSERT_EQ(::chmod(path.c_str(), before), 0);
    ASSERT_TRUE(WriteConfigFile(path, c).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << before;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), EncodeConfig(c));
    // One entry means that only config.json remains in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "a temporary file was left";
  }
  // A missing parent directory is an error; it is not created.
  EXPECT_FALSE(WriteConfigFile((dir / "missing" / "config.json").string(), c).ok());
  fs::remove_all(dir);
}

TEST(RandomString, KindsAndLength) {
  EXPECT_EQ(RandomString(0, 3), "");
  for (char ch : RandomString(200, 0))
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(ch)));
  for (char ch : RandomString(200, 1))
    EXPECT_TRUE(islower(static_cast<unsigned char>(ch)));
  for (char ch : RandomString(200, 2))
    EXPECT_TRUE(isupper(static_cast<unsigned char>(ch)));
  // Kind 3 picks a class first: over many draws each class shows up about a third of the time.
  std::map<int, int> classes;
  // 30000 draws give about 10000 per class, with a standard deviation near 82, so bounds 1000 away
  // do not fail by chance. Drawing evenly from all 62 characters would give only about 4800 digits
  // and fail.
  std::string mixed = RandomString(30000, 3);
  ASSERT_EQ(mixed.size(), 30000u);
  for (char ch : mixed)
    classes[isdigit(ch) ? 0 : islower(ch) ? 1 : 2]++;
  for (int k = 0; k < 3; ++k) {
    EXPECT_GT(classes[k], 9000) << k;
    EXPECT_LT(classes[k], 11000) << k;
  }
  EXPECT_NE(RandomString(32, 3), RandomString(32, 3));
}

}  // namespace
}  // namespace zelta
