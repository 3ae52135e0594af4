/*
 * Exercises the reading of engine settings, from single values up to a whole installation
 * directory. The parsers for durations, sizes, addresses and switches are tried alone,
 * parseEngineConfig on text in memory, and loadEngineConfig on a temporary tree with
 * conf/zelta.conf and web/conf/config.json, where the second file fills in what the first leaves
 * out. Many error texts are compared in full, so rewording a message breaks these tests.
 */
#include "engine/config/engine_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
using zelta::engine::EngineConfig;
using zelta::engine::loadEngineConfig;
using zelta::engine::Millis;
using zelta::engine::parseDuration;
using zelta::engine::parseEngineConfig;
using zelta::engine::parseHostPort;
using zelta::engine::parseSize;
using zelta::engine::parseSwitch;

// Every key set away from its default, so a key wired to the wrong field or
// read with the wrong kind shows up.
TEST(EngineConfig, EveryKeyReachesItsField) {
  // The dsn has to be quoted because a "#" starts a comment even in the middle of an unquoted
  // value: without the quotes only "u:p" would be left.
  auto c = parseEngineConfig(R"(# every key
listen_http = 127.0.0.1:8080
listen_https = [::1]:8443
admin = 10.0.0.5:5000
dsn = "u:p#w@tcp(db:3306)/zelta?charset=utf8mb4&parseTime=true"
threads = 3
max_connections = 500
client_header_buffer = 16k
client_max_body_size = 8m
client_header_timeout = 3s
client_body_timeout = 4s
keepalive_timeout = 0
send_timeout = 2m
upstream_connect_timeout = 250ms
upstream_read_timeout = 1h
upstream_send_timeout = 7
upstream_keepalive = 0
upstream_keepalive_timeout = 9s
upstream_max_fails = 3
upstream_fail_timeout = 30s
shutdown_grace = 0s
poll_interval = 500ms
stats_interval = 1m
node_name = "edge 1"
error_log = /var/log/zelta.log
access_log = logs/access.log
pid_file = run/zelta.pid
acme_url = https://127.0.0.1:9443/api/acme
acme_ca_file = /etc/ssl/ca.pem
acme_webroot = html/
acme_failure_ttl = 5s
tessel_addr = 127.0.0.2:7777
)");
  ASSERT_TRUE(c.ok()) << c.err();
  EXPECT_EQ(c->listenHttp, "127.0.0.1:8080");
  EXPECT_EQ(c->listenHttps, "[::1]:8443");
  EXPECT_EQ(c->admin, "10.0.0.5:5000");
  EXPECT_EQ(c->dsn, "u:p#w@tcp(db:3306)/zelta?charset=utf8mb4&parseTime=true");
  EXPECT_EQ(c->threads, 3u);
  // An explicit thread count is passed on unchanged; with no count set, the defaults test asks
  // only for at least one worker.
  EXPECT_EQ(c->workerThreads(), 3u);
  EXPECT_EQ(c->maxConnections, 500u);
  EXPECT_EQ(c->clientHeaderBuffer, 16u * 1024);
  EXPECT_EQ(c->clientMaxBodySize, 8u << 20);
  EXPECT_EQ(c->clientHeaderTimeout, 3s);
  EXPECT_EQ(c->clientBodyTimeout, 4s);
  // Zero is a legal value for this timeout, while upstream_connect_timeout refuses it (see the
  // error table below).
  EXPECT_EQ(c->keepaliveTimeout, 0s);
  EXPECT_EQ(c->sendTimeout, 2min);
  EXPECT_EQ(c->upstreamConnectTimeout, 250ms);
  EXPECT_EQ(c->upstreamReadTimeout, 1h);
  // A number without a unit means seconds. Chrono compares across units, so 7s equals a stored
  // 7000 ms.
  EXPECT_EQ(c->upstreamSendTimeout, 7s);
  EXPECT_EQ(c->upstreamKeepalive, 0u);
  EXPECT_EQ(c->upstreamKeepaliveTimeout, 9s);
  EXPECT_EQ(c->upstreamMaxFails, 3u);
  EXPECT_EQ(c->upstreamFailTimeout, 30s);
  EXPECT_EQ(c->shutdownGrace, 0s);
  EXPECT_EQ(c->pollInterval, 500ms);
  EXPECT_EQ(c->statsInterval, 1min);
  EXPECT_EQ(c->nodeName, "edge 1");
  EXPECT_EQ(c->errorLog, "/var/log/zelta.log");
  EXPECT_EQ(c->accessLog, "logs/access.log");
  EXPECT_EQ(c->pidFile, "run/zelta.pid");
  EXPECT_EQ(c->acmeUrl, "https://127.0.0.1:9443/api/acme");
  EXPECT_EQ(c->acmeCaFile, "/etc/ssl/ca.pem");
  EXPECT_EQ(c->acmeWebroot, "html/");
  EXPECT_EQ(c->acmeFailureTtl, 5s);
  EXPECT_EQ(c->tesselAddr, "127.0.0.2:7777");
}

TEST(EngineConfig, EmptyFileKeepsTheDocumentedDefaults) {
  // A text with no settings parses without error even though it gives no dsn; demanding one is
  // left to loadEngineConfig.
  auto c = parseEngineConfig("\n  # nothing set\n\n");
  ASSERT_TRUE(c.ok()) << c.err();
  EXPECT_EQ(c->listenHttp, ":80");
  EXPECT_EQ(c->listenHttps, ":443");
  EXPECT_EQ(c->admin, "127.0.0.1:4447");
  EXPECT_EQ(c->clientHeaderBuffer, 64u * 1024);
  EXPECT_EQ(c->clientMaxBodySize, 1u << 30);
  EXPECT_EQ(c->keepaliveTimeout, 75s);
  EXPECT_EQ(c->upstreamKeepalive, 32u);
  EXPECT_EQ(c->upstreamFailTimeout, 10s);
  EXPECT_EQ(c->acmeWebroot, "/zelta/html/");
  EXPECT_EQ(c->tesselAddr, "127.0.0.1:777");
  EXPECT_GE(c->workerThreads(), 1u);
}

TEST(EngineConfig, LineSyntax) {
  struct Case {
    const char* text;
    const char* nodeName;
  };
  // An unquoted value ends at the first "#" and loses the blanks around it. Within quotes both
  // survive, and a backslash may only precede a quote or another backslash. The last rows check
  // that a Windows line ending and a leading UTF-8 byte order mark don't become part of a value or
  // key.
  const Case cases[] = {
      {"node_name = a", "a"},
      {"node_name=a", "a"},
      {"  node_name \t=\t a b  ", "a b"},
      {"node_name = a # comment", "a"},
      {"node_name = a#b", "a"},
      {"node_name = \"a # b\"", "a # b"},
      {"node_name = \"  padded  \"  # comment", "  padded  "},
      {"node_name = \"say \\\"hi\\\" \\\\o/\"", "say \"hi\" \\o/"},
      {"node_name = \"\"", ""},
      {"node_name =", ""},
      {"node_name = a\r\n", "a"},
      {"# node_name = x\nnode_name = y", "y"},
      {"\xEF\xBB\xBFnode_name = bom", "bom"},
  };
  for (const auto& c : cases) {
    auto r = parseEngineConfig(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.err();
    EXPECT_EQ(r->nodeName, c.nodeName) << c.text;
  }
  // Both listeners may be set to nothing, with or without quotes, and two empty ones don't count
  // as sharing a port. Keys such as admin and pid_file refuse an empty value.
  auto none = parseEngineConfig("listen_http =\nlisten_https = \"\"\n");
  ASSERT_TRUE(none.ok()) << none.err();
  EXPECT_EQ(none->listenHttp, "");
  EXPECT_EQ(none->listenHttps, "");
}

TEST(EngineConfig, ErrorsNameTheLineAndTheReason) {
  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {"# a\n\nlisten_htp = :80", "line 3: unknown key \"listen_htp\""},
      {"\n\n\n\nupstream_read_timeout = 5x",
       "line 5: bad duration \"5x\" for upstream_read_timeout"},
      {"threads = 2\nthreads = 3", "line 2: \"threads\" given twice"},
      {"node_name a", "line 1: expected \"=\" after \"node_name\""},
      {"= a", "line 1: expected \"key = value\""},
      {"node_name = \"open", "line 1: missing closing quote"},
      {"node_name = \"a\" b", "line 1: text after the closing quote"},
      {"node_name = \"a\\nb\"", "line 1: bad escape in quoted value (only \\\" and \\\\)"},
      {"LISTEN_HTTP = :80", "line 1: unknown key \"LISTEN_HTTP\""},
      {"admin = localhost:4447",
       "line 1: bad address \"localhost:4447\" for admin: host must be an IP address"},
      {"admin = 127.0.0.1:0",
       "line 1: bad address \"127.0.0.1:0\" for admin: port must be 1 to 65535"},
      {"admin = 127.0.0.1:65536",
       "line 1: bad address \"127.0.0.1:65536\" for admin: port must be 1 to 65535"},
      {"admin = ::1:80",
       "line 1: bad address \"::1:80\" for admin: an IPv6 address must stand in brackets"},
      {"admin =", "line 1: admin must not be empty"},
      {"tessel_addr = :777", "line 1: bad address \":777\" for tessel_addr: a host is needed"},
      {"threads = -1", "line 1: bad number \"-1\" for threads"},
      {"threads = 2000", "line 1: bad number \"2000\" for threads: must be 0 to 1024"},
      {"max_connections = 0",
       "line 1: bad number \"0\" for max_connections: must be 1 to 10000000"},
      {"client_header_buffer = 10",
       "line 1: bad size \"10\" for client_header_buffer: at least 1024"},
      {"client_header_buffer = 0",
       "line 1: bad size \"0\" for client_header_buffer: must be more than 0"},
      {"client_max_body_size = 1t", "line 1: bad size \"1t\" for client_max_body_size"},
      {"upstream_connect_timeout = 0",
       "line 1: bad duration \"0\" for upstream_connect_timeout: must be more than 0"},
      {"send_timeout = 1.5s", "line 1: bad duration \"1.5s\" for send_timeout"},
      {"acme_url = 127.0.0.1/api/acme",
       "line 1: bad URL \"127.0.0.1/api/acme\" for acme_url: must start with http:// or https://"},
      {"pid_file = \"\"", "line 1: pid_file must not be empty"},
      {"node_name = ok\nlisten_https = :80",
       "line 2: listen_https \":80\" takes the port of listen_http \":80\""},
      {"admin = 127.0.0.1:443",
       "line 1: admin \"127.0.0.1:443\" takes the port of listen_https \":443\""},
  };
  for (const auto& c : cases) {
    auto r = parseEngineConfig(c.text);
    // Ends the test if a bad text is accepted, so that err() is not read from a result that holds
    // a value.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.err(), c.err) << c.text;
  }
}

TEST(EngineConfig, SeparateHostsMayShareAPort) {
  auto c = parseEngineConfig("listen_http = 10.0.0.1:80\nlisten_https = 10.0.0.2:80\n");
  EXPECT_TRUE(c.ok()) << c.err();
}

TEST(EngineConfig, Durations) {
  struct Case {
    const char* text;
    long long ms;  // -1: refused
  };
  // The upper limit is 8760h, which is 365 days or 8760 * 3,600,000 = 31,536,000,000 ms, more than
  // 32 bits hold; one hour beyond it is refused. The twenty-digit number doesn't fit in 64 bits
  // and must be refused rather than wrap round to a small value. Units are lower case only, unlike
  // those of sizes.
  const Case cases[] = {
      {"500ms", 500},
      {"5s", 5000},
      {"5", 5000},
      {"2m", 120000},
      {"1h", 3600000},
      {"0", 0},
      {"8760h", 31536000000LL},
      {"8761h", -1},
      {"", -1},
      {"s", -1},
      {"5 s", -1},
      {"-5s", -1},
      {"5S", -1},
      {"1d", -1},
      {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(d.ok()) << c.text;
    } else {
      // Stops before the dereference below, since a refused duration has no value to count.
      ASSERT_TRUE(d.ok()) << c.text << ": " << d.err();
      EXPECT_EQ(d->count(), c.ms) << c.text;
    }
  }
}

TEST(EngineConfig, Sizes) {
  struct Case {
    const char* text;
    // Zero is a valid size, so a refusal needs its own flag instead of a special byte count.
    bool ok;
    std::uint64_t bytes;
  };
  // 17179869183 is 2^34 - 1, so with "g" it makes 2^64 - 2^30 bytes, the largest whole number of
  // GiB that fits in 64 bits. One more would wrap to zero if the multiplication weren't checked.
  // Plain "0" passes here; refusing it is up to keys such as client_header_buffer.
  const Case cases[] = {
      {"512", true, 512},
      {"64k", true, 64 << 10},
      {"64K", true, 64 << 10},
      {"8m", true, 8 << 20},
      {"1g", true, 1ull << 30},
      {"0", true, 0},
      {"17179869183g", true, 17179869183ull << 30},
      {"17179869184g", false, 0},  // 2^64 bytes
      {"k", false, 0},
      {"1kb", false, 0},
      {"1.5m", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto s = parseSize(c.text);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    // A wrong verdict has already been reported above; this guard only keeps a refused size from
    // being dereferenced.
    if (c.ok && s.ok()) {
      EXPECT_EQ(*s, c.bytes) << c.text;
    }
  }
}

TEST(EngineConfig, AddressesAndSwitches) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
  };
  // The host comes back without its brackets, and brackets are accepted around IPv6 only. An empty
  // host is fine at this level, though a key such as tessel_addr refuses it afterwards. The port
  // is digits alone, so "+80" fails, and host names fail because only literal addresses are taken.
  const Case cases[] = {
      {":80", "", 80},
      {"0.0.0.0:443", "0.0.0.0", 443},
      {"[::]:8443", "::", 8443},
      {"[2001:db8::1]:1", "2001:db8::1", 1},
      {"127.0.0.1", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"[::1:80", nullptr, 0},
      {"[1.2.3.4]:80", nullptr, 0},
      {"1.2.3.4:", nullptr, 0},
      {"1.2.3.4:+80", nullptr, 0},
      {"example.com:80", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto hp = parseHostPort(c.text);
    if (!c.host) {
      EXPECT_FALSE(hp.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(hp.ok()) << c.text << ": " << hp.err();
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
  }
  EXPECT_TRUE(*parseSwitch("on"));
  EXPECT_FALSE(*parseSwitch("off"));
  EXPECT_FALSE(parseSwitch("yes").ok());
}

TEST(EngineConfig, PathsUnderTheRoot) {
  // The root may come with or without its final slash and the result has exactly one. An absolute
  // path ignores the root, and an empty path stays empty instead of turning into the root
  // directory itself.
  EXPECT_EQ(EngineConfig::path("/zelta/", "logs/zelta.log"), "/zelta/logs/zelta.log");
  EXPECT_EQ(EngineConfig::path("/opt/z", "logs/zelta.log"), "/opt/z/logs/zelta.log");
  EXPECT_EQ(EngineConfig::path("/zelta/", "/var/log/z.log"), "/var/log/z.log");
  EXPECT_EQ(EngineConfig::path("/zelta/", ""), "");
}

// Gives each test a fresh root directory with the two configuration folders but no files in them,
// so a test decides for itself which files are absent.
class LoadEngineConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zelta-engine-conf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The final slash matters: write() and the expected error texts join paths by plain
    // concatenation.
    root_ = std::string(tmpl) + "/";
    std::filesystem::create_directories(root_ + "conf");
    std::filesystem::create_directories(root_ + "web/conf");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Replaces the whole file if it exists, which lets a test write the same path repeatedly. The
  // stream is a temporary, so it is flushed and closed by the end of the statement, before a load
  // can read the file. The folder must already exist.
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + rel) << text;
  }
  std::string root_;
};

TEST_F(LoadEngineConfig, DefaultsTakeDsnAndAcmePortFromTheConsoleConfig) {
  write(
      "web/conf/config.json",
      "{\n \"addr\": \":9443\",\n \"dsn\": \"root:pw@tcp(127.0.0.1:3306)/zelta?a=1\\u0026b=2\"\n}");
  auto c = loadEngineConfig(root_);  // no conf/zelta.conf at all
  ASSERT_TRUE(c.ok()) << c.err();
  EXPECT_EQ(c->dsn, "root:pw@tcp(127.0.0.1:3306)/zelta?a=1&b=2");
  EXPECT_EQ(c->acmeUrl, "https://127.0.0.1:9443/api/acme");
  EXPECT_FALSE(c->nodeName.empty());
  EXPECT_EQ(c->listenHttp, ":80");
}

TEST_F(LoadEngineConfig, FileValuesWinOverTheConsoleConfig) {
  // The address has colons inside its brackets, so the port is what follows the closing bracket:
  // 4443.
  write("web/conf/config.json", R"({"addr": "[::]:4443", "dsn": "from-json"})");
  write("conf/zelta.conf", "dsn = from-conf\nacme_url = http://127.0.0.1:1/x\nnode_name = n1\n");
  auto c = loadEngineConfig(root_);
  ASSERT_TRUE(c.ok()) << c.err();
  EXPECT_EQ(c->dsn, "from-conf");
  EXPECT_EQ(c->acmeUrl, "http://127.0.0.1:1/x");
  EXPECT_EQ(c->nodeName, "n1");

  // The new text drops acme_url, so the URL is once more built from the console's addr, on the
  // loopback host, while the dsn still comes from this file.
  write("conf/zelta.conf", "dsn = from-conf\n");
  c = loadEngineConfig(root_);
  ASSERT_TRUE(c.ok()) << c.err();
  EXPECT_EQ(c->acmeUrl, "https://127.0.0.1:4443/api/acme");
}

TEST_F(LoadEngineConfig, WithoutConsoleConfigOnlyAnExplicitDsnWorks) {
  // Neither file exists here. The missing dsn is the error, and the text names both places where
  // one could have been given.
  auto c = loadEngineConfig(root_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err(), "no dsn in " + root_ + "conf/zelta.conf, and " + root_ +
                         "web/conf/config.json does not exist");

  // Once a dsn is given, the absence of the console's file is no longer an error.
  write("conf/zelta.conf", "dsn = x\n");
  c = loadEngineConfig(root_);
  ASSERT_TRUE(c.ok()) << c.err();
  EXPECT_EQ(c->acmeUrl, "https://127.0.0.1:4443/api/acme");  // vantor's default port
}

TEST_F(LoadEngineConfig, Failures) {
  // The console's file is valid and would supply a dsn, so the failure can come only from
  // conf/zelta.conf. The loader puts that file's path before the parser's own message.
  write("web/conf/config.json", R"({"dsn": "d"})");
  write("conf/zelta.conf", "threads = 1\nlisten_htp = :80\n");
  auto c = loadEngineConfig(root_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err(), root_ + "conf/zelta.conf: line 2: unknown key \"listen_htp\"");

  // An empty file is valid and sets nothing, which moves the failure on to the console's file and
  // its dsn of the wrong type.
  write("conf/zelta.conf", "");
  write("web/conf/config.json", R"({"dsn": 5})");
  c = loadEngineConfig(root_);
  ASSERT_FALSE(c.ok());
  // Searching backwards from position 0 can match only at the start, so this checks the path
  // prefix and leaves the rest of the message open.
  EXPECT_EQ(c.err().rfind(root_ + "web/conf/config.json: ", 0), 0u) << c.err();

  // This file can be read but has no dsn, so the text says "nor in" where a missing file gives
  // "does not exist".
  write("web/conf/config.json", R"({"addr": ":4443"})");
  c = loadEngineConfig(root_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err(),
            "no dsn in " + root_ + "conf/zelta.conf nor in " + root_ + "web/conf/config.json");

  // A file that exists but cannot be read is not taken for a missing one.
  std::filesystem::remove(root_ + "conf/zelta.conf");
  // A directory in the file's place can't be read by any user, whereas removing read permission
  // would not stop a test running as root.
  std::filesystem::create_directory(root_ + "conf/zelta.conf");
  c = loadEngineConfig(root_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err(), root_ + "conf/zelta.conf: Is a directory");
}
