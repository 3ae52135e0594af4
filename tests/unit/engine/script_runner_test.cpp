// The rule runtime through RuleRunner: every field and helper of the waf.*
// interface, the sandbox, the budget, failing rules and lazy tables.
#include <gtest/gtest.h>

#include <chrono>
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
using zelta::engine::Verdict;

// A request that owns its text; view() is what the proxy would hand over.
struct Req {
  std::string ip = "203.0.113.9", host = "www.example.com", method = "GET", uri = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  RequestView view() const {
    RequestView v;
    v.ip = ip;
    v.host = host;
    v.method = method;
    v.uri = uri;
    for (const auto& [n, val] : headers)
      v.headers.emplace_back(n, val);
    v.body = body;
    return v;
  }
};

// Serialises any value with sorted keys so a script can return what it saw.
constexpr char kShow[] = R"(
local function show(v)
  if type(v) ~= "table" then
    if type(v) == "string" then return string.format("%q", v) end
    return tostring(v)
  end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. show(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end
)";

std::shared_ptr<const RuleSet> oneRule(const std::string& script, int64_t id = 1) {
  std::vector<std::string> problems;
  auto set = RuleSet::build({{id, "test", kShow + script}}, &problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  return set;
}

// The match text of a script that returns `show(x), "", true`.
std::string seen(RuleRunner& runner, const std::string& expr, const Req& req) {
  auto set = oneRule("return show(" + expr + "), 'detail', true");
  Verdict v = runner.inspect(*set, {1}, req.view());
  EXPECT_TRUE(v.block) << expr;
  return v.match;
}

Req multipart() {
  Req r;
  r.method = "POST";
  r.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  r.body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\nPNG\r\nDATA\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nagain\r\n"
      "--XyZ--\r\n";
  return r;
}

TEST(ScriptRunner, FieldsAndHelpers) {
  Req get;
  get.uri = "/p/a%20b?a=1&a=2&b=%41+c&d&e=%E4%B8%AD";
  get.headers = {{"Host", "www.example.com"},
                 {"User-Agent", "UA/1"},
                 {"Referer", "https://ref.example/x?y=%3C"},
                 {"Cookie", "sid=abc; theme=dark"},
                 {"X-Dup", "one"},
                 {"cookie", "sid=def"},
                 {"x-dup", "two"}};
  Req form;
  form.method = "POST";
  form.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  form.body = "q=select+name&tag=a&tag=b&empty=";
  Req bare = form;
  bare.headers.clear();
  Req json;
  json.method = "PUT";
  json.headers = {{"Content-Type", "application/vnd.api+json"}};
  json.body = R"({"user":{"name":"O'Brien","age":42,"ok":true},"items":[{"id":"x1"},{"id":7}]})";
  Req badJson = json;
  badJson.body = "{\"a\":";
  Req thrice;  // a name's third value joins its list
  thrice.uri = "/?k=1&k=2&j=0&k=3";

  struct Case {
    const char* expr;
    const Req& req;
    std::string want;
  };
  const Case cases[] = {
      {"waf.ip", get, R"("203.0.113.9")"},
      {"waf.host", get, R"("www.example.com")"},
      {"waf.method", form, R"("POST")"},
      {"waf.uri", get, R"("/p/a%20b?a=1&a=2&b=%41+c&d&e=%E4%B8%AD")"},
      {"waf.userAgent", get, R"("UA/1")"},
      {"waf.userAgent", form, "nil"},
      {"waf.referer", get, R"("https://ref.example/x?y=%3C")"},
      {"waf.body", form, R"("q=select+name&tag=a&tag=b&empty=")"},
      {"waf.body", get, "nil"},
      {"waf.queryString", get, "{a={1=\"1\",2=\"2\"},b=\"A c\",d=\"d\",e=\"中\"}"},
      {"waf.queryString", form, "{}"},
      {"waf.queryString", thrice, R"({j="0",k={1="1",2="2",3="3"}})"},
      {"waf.form", form, R"({empty="",q="select name",tag={1="a",2="b"}})"},
      {"waf.form", bare, R"({empty="",q="select name",tag={1="a",2="b"}})"},
      {"waf.form", get, "{}"},
      {"waf.form", multipart(), R"({title={1="hello",2="again"}})"},
      {"waf.files", multipart(), R"({1={content="PNG\13\
DATA",filename="a.png",name="up"}})"},
      {"waf.files", form, "{}"},
      {"waf.form", json, R"({items[0].id="x1",items[1].id="7",user.age="42",user.name="O'Brien"})"},
      {"waf.form", badJson, "{}"},
      {"waf.cookies", get, R"({sid={1="abc",2="def"},theme="dark"})"},
      {"waf.reqHeaders['x-dup']", get, R"({1="one",2="two"})"},
      {"waf.reqHeaders['user-agent']", get, R"("UA/1")"},
      {"waf.reqHeaders['User-Agent']", get, "nil"},
      {"(...) == waf", get, "true"},
      {"waf.rgxMatch('Hello World', 'w\\\\w+', 'i')", get, R"("World")"},
      {"waf.rgxMatch('Hello World', 'w\\\\w+', 'jo')", get, "nil"},
      {"waf.rgxMatch('a\\nb', 'a.b', 's')", get, R"("a\
b")"},
      {"waf.rgxMatch('a\\nb', 'a.b', '')", get, "nil"},
      {"waf.rgxMatch('x\\nabc', '^abc', 'm')", get, R"("abc")"},
      {"waf.rgxMatch('abc', 'a b c', 'x')", get, R"("abc")"},
      {"waf.rgxMatch(nil, 'a')", get, "nil"},
      {"waf.rgxMatch(12, '1')", get, "nil"},
      {"waf.rgxMatch('abc', '(unclosed')", get, "nil"},
      {"waf.urlDecode('a%20b+c%zz')", get, R"("a b c%zz")"},
      {"waf.base64Decode('aGVsbG8=')", get, R"("hello")"},
      {"waf.base64Decode('***')", get, "nil"},
      {"waf.htmlEntityDecode('&lt;a&#62;&#x41;')", get, R"("<a>A")"},
      {"{waf.ip2loc('192.168.1.2')}", get, R"({1="",2="",3="内网IP"})"},
      {"{waf.ip2loc('fe80::1')}", get, R"({1="",2="",3="内网IP"})"},
      {"{waf.ip2loc('8.8.8.8')}", get, R"({1="",2="",3=""})"},
      {"waf.checkSQLI(\"1' or '1'='1\", 3)", get, "true"},
      {"waf.checkSQLI('just a search')", get, "false"},
      {"waf.checkSQLI(nil)", get, "false"},
      {"waf.checkXSS('<script>alert(1)</script>')", get, "true"},
      {"waf.checkXSS('hello')", get, "false"},
      {"waf.checkRCE('; cat /etc/passwd', 1)", get, "true"},
      {"waf.checkRCE('cats and dogs', 1)", get, "false"},
      {"waf.checkPT('../../../etc/passwd')", get, "true"},
      {"waf.checkPT('docs/index.html')", get, "false"},
      {"waf.checkPT({})", get, "false"},
      {"waf.plugins.javaClassDetection('java.lang.Runtime.getRuntime()') ~= nil", get, "true"},
      {"waf.plugins.javaClassDetection('coffee')", get, "nil"},
      {"waf.plugins.javaClassDetection(1)", get, "nil"},
  };
  RuleRunner runner;
  for (const auto& c : cases)
    EXPECT_EQ(seen(runner, c.expr, c.req), c.want) << c.expr;
}

TEST(ScriptRunner, ResultShapes) {
  RuleRunner runner;
  Req req;
  struct Case {
    const char* script;
    bool block;
    const char* match;
    const char* detail;
  };
  const Case cases[] = {
      {"return false", false, "", ""},          {"return", false, "", ""},
      {"return 'm', 'd'", false, "", ""},       {"return 'm', 'd', true", true, "m", "d"},
      {"return 42, nil, true", true, "42", ""},
  };
  for (const auto& c : cases) {
    Verdict v = runner.inspect(*oneRule(c.script), {1}, req.view());
    EXPECT_EQ(v.block, c.block) << c.script;
    EXPECT_EQ(v.match, c.match) << c.script;
    EXPECT_EQ(v.detail, c.detail) << c.script;
    if (c.block) {
      EXPECT_EQ(v.ruleId, 1);
    }
  }
}

TEST(ScriptRunner, RunsSelectedRulesInOrderUntilOneBlocks) {
  std::vector<std::string> problems;
  auto set = RuleSet::build({{1, "pass", "return false"},
                             {2, "first", "return 'a', 'one', true"},
                             {3, "second", "return 'b', 'two', true"},
                             {4, "broken", "return (("}},
                            &problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("rule 4 (broken)"), std::string::npos) << problems[0];
  EXPECT_EQ(set->find(4), nullptr);
  RuleRunner runner;
  Req req;
  Verdict v = runner.inspect(*set, {1, 3, 2}, req.view());
  EXPECT_EQ(v.ruleId, 3);
  EXPECT_EQ(v.ruleName, "second");
  EXPECT_EQ(runner.counters().runs, 2u);
  EXPECT_EQ(runner.inspect(*set, {4, 99, 1}, req.view()).block, false);
  EXPECT_EQ(runner.inspect(*set, {}, req.view()).block, false);

  // A new set with the same id is compiled afresh.
  auto next = RuleSet::build({{3, "second", "return 'c', 'changed', true"}}, nullptr);
  EXPECT_NE(next->version(), set->version());
  EXPECT_EQ(runner.inspect(*next, {3}, req.view()).detail, "changed");
  EXPECT_EQ(runner.inspect(*set, {3}, req.view()).detail, "two");
}

TEST(ScriptRunner, CheckScript) {
  EXPECT_EQ(zelta::engine::checkScript("return false"), "");
  std::string err = zelta::engine::checkScript("local x =\nif");
  EXPECT_NE(err.find(":2:"), std::string::npos) << err;
  // Bytecode (the LuaJIT dump header) is refused even when well formed.
  EXPECT_NE(zelta::engine::checkScript(std::string("\x1bLJ\x02\x00", 5)), "");
  EXPECT_NE(zelta::engine::checkScript(std::string("\x1bLua", 4)), "");
}

TEST(ScriptRunner, SandboxHidesUnsafeLibraries) {
  RuleRunner runner;
  Req req;
  const char* names[] = {"os",     "io",           "require",     "load",           "loadstring",
                         "dofile", "loadfile",     "debug",       "package",        "ffi",
                         "jit",    "setfenv",      "getfenv",     "collectgarbage", "rawset",
                         "rawget", "getmetatable", "module",      "newproxy",       "coroutine",
                         "_G",     "print",        "string.dump", "('').dump",      "gcinfo"};
  for (const char* name : names)
    EXPECT_EQ(seen(runner, name, req), "nil") << name;
  // What rules do use is there.
  EXPECT_EQ(seen(runner, "string.upper('a') .. ('b'):upper() .. math.max(1, 2)", req), "\"AB2\"");
  EXPECT_EQ(seen(runner, "select('#', pcall(error, 'x'))", req), "2");
}

TEST(ScriptRunner, GlobalsAndLibrariesDoNotSurviveARun) {
  std::vector<std::string> problems;
  auto set = RuleSet::build(
      {{1, "remember", "if seen then return 'kept', '', true end seen = true return false"},
       {2, "peek", "if seen ~= nil then return 'leak', '', true end return false"},
       {3, "vandal",
        "pcall(function() string.find = nil end) pcall(function() waf.rgxMatch = nil end) "
        "pcall(function() math.pi = 3 end) pcall(function() waf.ip = 'x' end) "
        "pcall(function() setmetatable(string, {}) end) "
        "pcall(function() waf.plugins.javaClassDetection = nil end) "
        "string = nil waf = nil return false"},
       {4, "check",
        "if string.find('ab', 'b') == 2 and math.pi > 3.14 and waf.rgxMatch('a', 'a') "
        "and waf.ip == '203.0.113.9' and waf.plugins.javaClassDetection "
        "and type(pairs) == 'function' then return false end "
        "return 'broken', '', true"},
       {5, "assign", "string.find = nil return false"},
       {6, "rep", "local s = string.rep('x', 1e9) return false"},
       {7, "rep2", "local s = ('x'):rep(1e9) return false"},
       // An assigned nil hides a name for the rest of the run only.
       {8, "hide",
        "local function f() pairs = nil end f() "
        "if pairs == nil then error('hidden') end return 'shown', '', true"}},
      &problems);
  ASSERT_TRUE(problems.empty());
  RuleRunner runner;
  Req req;
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(runner.inspect(*set, {1, 2}, req.view()).block) << i;
    EXPECT_FALSE(runner.inspect(*set, {3, 5, 6, 7, 8, 4}, req.view()).block) << i;
  }
  EXPECT_EQ(runner.counters().errors, 8u);  // 5, 6, 7 and 8 failed, twice each
  EXPECT_EQ(runner.counters().runs, 16u);
}

TEST(ScriptRunner, LoopingRuleIsCutOffAndTrafficGoesOn) {
  zelta::engine::RunnerOptions options;
  options.maxTime = std::chrono::milliseconds(100);
  RuleRunner runner(options);
  auto set =
      RuleSet::build({{1, "spin", "while true do end"},
                      {2, "count", "local n = 0 for i = 1, 1e12 do n = n + i end return false"},
                      {3, "catch", "while true do pcall(function() while true do end end) end"},
                      {4, "nested",
                       "local function f() local x = 0 while true do x = x + 1 end end "
                       "for i = 1, 3 do f() end"},
                      {5, "gsub",
                       "local s = string.rep('a', 1000) while true do s:gsub('a', function(c) "
                       "return c end) end"},
                      {9, "ok", "return waf.uri, 'fine', true"}},
                     nullptr);
  Req req;
  testing::internal::CaptureStderr();
  for (int64_t id : {1, 2, 3, 4, 5, 1}) {
    auto start = std::chrono::steady_clock::now();
    Verdict v = runner.inspect(*set, {id, 9}, req.view());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(v.ruleId, 9) << id;  // the next rule still ran
    EXPECT_LT(ms, 1000) << id;
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(runner.counters().overBudget, 6u);
  // Logged once per rule, not per request.
  size_t lines = 0;
  for (size_t p = log.find("budget"); p != std::string::npos; p = log.find("budget", p + 1))
    ++lines;
  EXPECT_EQ(lines, 5u) << log;
}

TEST(ScriptRunner, MemoryIsBounded) {
  zelta::engine::RunnerOptions options;
  options.maxMemory = size_t{64} << 20;
  options.maxTime = std::chrono::seconds(20);  // the cap, not the clock, stops them
  RuleRunner runner(options);
  auto set = RuleSet::build(
      {{1, "hoard", "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 100000) .. i end"},
       {2, "double", "local s = 'x' for i = 1, 40 do s = s .. s end"},
       {3, "ok",
        "local t = {} for i = 1, 1000 do t[i] = string.rep('y', 100) .. i end "
        "return #t, '', true"}},
      nullptr);
  Req req;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    Verdict v = runner.inspect(*set, {1, 2, 3}, req.view());
    EXPECT_EQ(v.ruleId, 3) << i;
    EXPECT_EQ(v.match, "1000") << i;
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(runner.counters().errors, 6u) << log;
  EXPECT_NE(log.find("not enough memory"), std::string::npos) << log;
}

TEST(ScriptRunner, InstructionBudgetAlone) {
  zelta::engine::RunnerOptions options;
  options.maxInstructions = 100'000;
  options.maxTime = std::chrono::seconds(60);
  RuleRunner runner(options);
  auto set = RuleSet::build({{1, "short", "for i = 1, 10000 do end return 'done', '', true"},
                             {2, "long", "for i = 1, 1000000 do end return 'done', '', true"}},
                            nullptr);
  Req req;
  EXPECT_TRUE(runner.inspect(*set, {1}, req.view()).block);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runner.inspect(*set, {2}, req.view()).block);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(runner.counters().overBudget, 1u);
}

TEST(ScriptRunner, FailingRuleIsSkippedAndLoggedOnce) {
  RuleRunner runner;
  auto set = RuleSet::build({{1, "boom", "error('boom here')"},
                             {2, "nil index", "return waf.nothing.x"},
                             {3, "ok", "return 'm', 'd', true"}},
                            nullptr);
  Req req;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(runner.inspect(*set, {1, 2, 3}, req.view()).ruleId, 3);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(runner.counters().errors, 6u);
  size_t boom = 0;
  for (size_t p = log.find("boom here"); p != std::string::npos; p = log.find("boom here", p + 1))
    ++boom;
  EXPECT_EQ(boom, 1u) << log;
  EXPECT_NE(log.find("rule 2 (nil index) failed"), std::string::npos) << log;
}

TEST(ScriptRunner, CatastrophicPatternIsBounded) {
  RuleRunner runner;
  Req req;
  req.uri = "/?q=" + std::string(5000, 'a') + "!";
  auto set = RuleSet::build({{1, "evil",
                              "local m = waf.rgxMatch(waf.queryString.q, '^(a|a?)+$') "
                              "if m then return m, '', true end return 'none', '', true"}},
                            nullptr);
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  Verdict v = runner.inspect(*set, {1}, req.view());
  auto elapsed = std::chrono::steady_clock::now() - start;
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(v.match, "none");
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(ScriptRunner, RequestTablesAreBuiltOnlyWhenRead) {
  RuleRunner runner;
  Req req = multipart();
  req.uri = "/upload?x=1";
  auto set = RuleSet::build({{1, "uri", "if waf.uri == '' then return 'x', '', true end"},
                             {2, "form",
                              "local n = 0 for _ in pairs(waf.form) do n = n + 1 end "
                              "if n ~= 1 then return 'x', '', true end"},
                             {3, "again",
                              "if not waf.form.title or #waf.files ~= 1 then "
                              "return 'x', '', true end"},
                             {4, "all", "local _ = waf.queryString, waf.cookies, waf.reqHeaders"}},
                            nullptr);
  EXPECT_FALSE(runner.inspect(*set, {1}, req.view()).block);
  EXPECT_EQ(runner.counters().tablesBuilt, 0u);
  // form once for rules 2 and 3 of one request, files once.
  EXPECT_FALSE(runner.inspect(*set, {2, 3}, req.view()).block);
  EXPECT_EQ(runner.counters().tablesBuilt, 2u);
  EXPECT_FALSE(runner.inspect(*set, {4}, req.view()).block);
  EXPECT_EQ(runner.counters().tablesBuilt, 5u);
  // The next request builds its own.
  EXPECT_FALSE(runner.inspect(*set, {2}, req.view()).block);
  EXPECT_EQ(runner.counters().tablesBuilt, 6u);
}

}  // namespace

// The table walks answer what the loop they replace finds: the first value in
// pairs order (a list's values in order) that the check takes, with its name.
TEST(ScriptRunner, TableWalksFindWhatTheLuaLoopFinds) {
  Req hits;  // several hits, one inside a list, one only when Base64-decoded
  hits.uri =
      "/?a=fine&b=1'%20or%20'1'='1&c=ok&c=%3Cscript%3Ealert(1)%3C/script%3E"
      "&d=Li4vLi4vZXRjL3Bhc3N3ZA&e=../../etc/passwd&f=java.lang.Runtime&g=x%27%3B%20cat%20/etc/"
      "passwd";
  hits.headers = {{"User-Agent", "UA/2"}, {"Cookie", "t=a; s=abbc"}};
  Req clean;
  clean.uri = "/?q=linen+sofa&page=2&tag=a&tag=b";
  Req none;  // no query at all

  constexpr char kCompare[] = R"(
local function reference(t, test)
  for name, v in pairs(t) do
    if type(v) ~= "table" then v = { v } end
    for _, x in ipairs(v) do
      local r = { test(x) }
      if r[1] ~= nil then return show({ name, unpack(r) }) end
    end
  end
  return show({})
end
local function judge(check, base64)
  return function(x)
    if check(x) then return x end
    local d = base64 and waf.base64Decode(x)
    if d and check(d) then return d, true end
  end
end
local q = waf.queryString
local pairsOf = {
  { { waf.findSQLI(q, 3) }, judge(function(x) return waf.checkSQLI(x, 3) end) },
  { { waf.findRCE(q, 1) }, judge(function(x) return waf.checkRCE(x, 1) end) },
  { { waf.findXSS(q) }, judge(waf.checkXSS) },
  { { waf.findPT(q) }, judge(waf.checkPT) },
  { { waf.findPT(q, "base64") }, judge(waf.checkPT, true) },
  { { waf.findJavaClass(q) }, function(x)
      local cls = waf.plugins.javaClassDetection(x)
      if cls then return x, cls end
    end },
  { { waf.rgxFind(q, "[<>]|etc", "i") }, function(x)
      local m = waf.rgxMatch(x, "[<>]|etc", "i")
      if m then return x, m end
    end },
  { { waf.rgxFind(q, "^\\.\\./", "", "base64") }, function(x)
      local m = waf.rgxMatch(x, "^\\.\\./", "")
      if m then return x, m end
      local d = waf.base64Decode(x)
      m = d and waf.rgxMatch(d, "^\\.\\./", "")
      if m then return d, m, true end
    end },
}
local out = {}
for i, p in ipairs(pairsOf) do
  local got, want = show(p[1]), reference(q, p[2])
  if got ~= want then out[#out + 1] = i .. ": " .. got .. " ~= " .. want end
end
return table.concat(out, "; "), "detail", true
)";
  RuleRunner runner;
  auto set = oneRule(kCompare);
  for (const Req* r : {&hits, &clean, &none})
    EXPECT_EQ(runner.inspect(*set, {1}, r->view()).match, "") << r->uri;

  struct Case {
    const char* expr;
    const Req& req;
    std::string want;
  };
  const Case cases[] = {
      {"{waf.findPT(waf.queryString, 'base64')}", clean, "{}"},
      {"{waf.rgxFindName(waf.queryString, '^[df]$', '')}", hits, "*"},
      {"{waf.rgxFindName(waf.queryString, '^p(a)', 'i')}", clean, R"({1="page",2="pa"})"},
      {"{waf.rgxFind(waf.queryString, 'b$', '')}", clean, R"({1="tag",2="b",3="b"})"},
      {"{waf.rgxFind(waf.reqHeaders, 'x', '')}", none, "{}"},
      // By name: the request's values in the order received.
      {"{waf.findSQLI('queryString', 3)}", hits, R"({1="b",2="1' or '1'='1"})"},
      {"{waf.findPT('queryString', 'base64')}", hits, R"({1="d",2="../../etc/passwd",3=true})"},
      {"{waf.findXSS('queryString')}", hits, R"({1="c",2="<script>alert(1)</script>"})"},
      {"{waf.findJavaClass('queryString')}", hits,
       R"({1="f",2="java.lang.Runtime",3="java.lang.Runtime"})"},
      {"{waf.rgxFind('reqHeaders', '^[^/]+/', '')}", hits, R"({1="user-agent",2="UA/2",3="UA/"})"},
      {"{waf.rgxFind('cookies', 'b+', '')}", hits, R"({1="s",2="abbc",3="bb"})"},
      {"{waf.rgxFindName('queryString', '^[df]$', '')}", hits, R"({1="d",2="d"})"},
      // needs: a text without any of those bytes is not searched.
      {"{waf.rgxFind('cookies', 'b+', '', nil, 'xb')}", hits, R"({1="s",2="abbc",3="bb"})"},
      {"{waf.rgxFind('cookies', 'b+', '', nil, 'xy')}", hits, "{}"},
      {"{waf.rgxFind(waf.cookies, 'b+', '', nil, 'xy')}", hits, "{}"},
      {"{waf.rgxFind('queryString', '^[.][.]/', '', 'base64', '.')}", hits,
       R"({1="d",2="../../etc/passwd",3="../",4=true})"},
      {"{waf.rgxFindName('queryString', '^[df]$', '', 'f')}", hits, R"({1="f",2="f"})"},
      {"{waf.rgxFindName(waf.queryString, '^[df]$', '', 'f')}", hits, R"({1="f",2="f"})"},
      // Several tables by name: walked in that order, the results padded to
      // a fixed count and followed by the table's name; unknown names walk
      // nothing.
      {"{waf.findSQLI('form queryString', 3)}", hits,
       R"({1="b",2="1' or '1'='1",3="queryString"})"},
      {"{waf.findSQLI('uri cookies queryString', 3)}", hits,
       R"({1="b",2="1' or '1'='1",3="queryString"})"},
      {"{waf.findXSS('cookies queryString')}", hits,
       R"({1="c",2="<script>alert(1)</script>",3=false,4="queryString"})"},
      {"{waf.findPT('cookies queryString', 'base64')}", hits,
       R"({1="d",2="../../etc/passwd",3=true,4="queryString"})"},
      {"{waf.rgxFind('queryString cookies', 'b+', '')}", hits,
       R"({1="s",2="abbc",3="bb",4=false,5="cookies"})"},
      {"{waf.rgxFindName('cookies queryString', '^[df]$', '')}", hits,
       R"({1="d",2="d",3="queryString"})"},
      {"{waf.findJavaClass('form cookies')}", hits, "{}"},
      {"{waf.findSQLI('form', 3)}", hits, "{}"},
      {"{waf.findSQLI('uri', 3)}", hits, "{}"},
      {"{waf.findSQLI('1 or 1=1')}", hits, "{}"},
      {"{waf.findSQLI(nil)}", hits, "{}"},
      {"{waf.rgxFind(waf.queryString)}", hits, "{}"},
  };
  for (const auto& c : cases) {
    std::string got = seen(runner, c.expr, c.req);
    if (c.want == "*")  // either name, whichever pairs gives first
      EXPECT_TRUE(got == R"({1="d",2="d"})" || got == R"({1="f",2="f"})") << got;
    else
      EXPECT_EQ(got, c.want) << c.expr;
  }

  // A walk by name builds no table.
  RuleRunner fresh;
  auto byName = oneRule(
      "local a = waf.findSQLI('queryString', 3) local b = waf.rgxFind('reqHeaders', 'x', '') "
      "local c = waf.rgxFindName('form', 'x', '') local d = waf.findRCE('cookies', 1) "
      "return false");
  EXPECT_FALSE(fresh.inspect(*byName, {1}, hits.view()).block);
  EXPECT_EQ(fresh.counters().tablesBuilt, 0u);
  EXPECT_EQ(fresh.counters().errors, 0u);
}

// The runner remembers which values passed which check, across requests:
// only passes, and only for the very check that passed them.
TEST(ScriptRunner, RemembersPassesOfEachCheckAlone) {
  const std::string kBlocks = " if m then return m, 'd', true end return false";
  const std::vector<std::string> scripts = {
      // 1: a pattern with needs that the value lacks passes it
      "local _, _, m = waf.rgxFind('queryString', 'evil', '', nil, 'z')" + kBlocks,
      // 2-5: the same pattern without needs, with other flags and needs, as a
      // single match, over another table: each is a check of its own
      "local _, _, m = waf.rgxFind('queryString', 'evil', '')" + kBlocks,
      "local _, _, m = waf.rgxFind('queryString', 'evil', 'i', nil, 'e')" + kBlocks,
      "local m = waf.rgxMatch('evil', 'evil', '')" + kBlocks,
      "local _, _, m = waf.rgxFind('reqHeaders', '^evil', '')" + kBlocks,
      // 6, 7: one detector at two levels
      "local n, m = waf.findSQLI('queryString')" + kBlocks,
      "local n, m = waf.findSQLI('queryString', 3)" + kBlocks,
  };
  std::vector<RuleSource> sources;
  for (size_t i = 0; i < scripts.size(); ++i)
    sources.push_back({static_cast<int64_t>(i + 1), "test", scripts[i]});
  std::vector<std::string> problems;
  auto set = RuleSet::build(sources, &problems);
  ASSERT_TRUE(problems.empty()) << problems.front();

  RuleRunner runner;
  Req req;
  req.uri = "/?q=evil&page=2";
  req.headers = {{"User-Agent", "evil/1.0"}};
  auto blocks = [&](int64_t id) { return runner.inspect(*set, {id}, req.view()).block; };
  EXPECT_FALSE(blocks(1));
  uint64_t hits = runner.counters().verdictHits;
  EXPECT_FALSE(blocks(1));
  EXPECT_GT(runner.counters().verdictHits, hits);
  for (int64_t id : {2, 3, 4, 5})
    EXPECT_TRUE(blocks(id)) << scripts[id - 1];

  // A value that matched is judged again every time, and keeps matching;
  // one that passed a lower level is still judged at a higher one.
  req.uri = "/?id=1'%20or%20'1'='1";
  bool low = blocks(6);
  for (int i = 0; i < 3; ++i) {
    hits = runner.counters().verdictHits;
    EXPECT_TRUE(blocks(7));
    EXPECT_EQ(runner.counters().verdictHits, hits);
    EXPECT_EQ(blocks(6), low);
  }

  // A new rule set starts with nothing remembered.
  auto again = RuleSet::build(sources, &problems);
  req.uri = "/?q=evil&page=2";
  hits = runner.counters().verdictHits;
  EXPECT_FALSE(runner.inspect(*again, {1}, req.view()).block);
  EXPECT_EQ(runner.counters().verdictHits, hits);
}

// A request table whose values (or names) all passed a walk's check is
// passed over whole the next time, and only a table alike in every value and
// name, in order, counts as the same: a table that differs anywhere, even
// only in where its values split, is walked value by value again.
TEST(ScriptRunner, RemembersWholeTablesThatPassed) {
  const std::string kBlocks = " if n then return m, n, true end return false";
  auto set = RuleSet::build(
      {{1, "values", "local n, m = waf.findSQLI('queryString', 3)" + kBlocks},
       {2, "names", "local n, m = waf.rgxFindName('queryString', '^evil', '')" + kBlocks}},
      nullptr);
  RuleRunner runner;
  Req req;
  auto verdict = [&](int64_t id, const std::string& uri) {
    req.uri = uri;
    return runner.inspect(*set, {id}, req.view());
  };
  EXPECT_FALSE(verdict(1, "/?a=union&b=select").block);
  uint64_t hits = runner.counters().verdictHits;
  EXPECT_FALSE(verdict(1, "/?a=union&b=select").block);
  EXPECT_EQ(runner.counters().verdictHits, hits + 2);  // both values in one lookup

  // One value changed into an attack.
  auto v = verdict(1, "/?a=union&b=1' or '1'='1");
  EXPECT_TRUE(v.block);
  EXPECT_EQ(v.detail, "b");

  // Names are remembered apart from values, and two names that passed are
  // not the one name their bytes spell together.
  EXPECT_FALSE(verdict(2, "/?ev=evil&il=evil").block);
  EXPECT_FALSE(verdict(2, "/?ev=evil&il=evil").block);
  v = verdict(2, "/?evil=1");
  EXPECT_TRUE(v.block);
  EXPECT_EQ(v.detail, "evil");
}

// A walk runs outside the interpreter, where the instruction hook does not
// fire: one over a table too large for the time budget is cut off all the
// same, long before it would end.
TEST(ScriptRunner, TableWalkIsBoundedInTime) {
  zelta::engine::RunnerOptions options;
  options.maxInstructions = 1'000'000'000;
  options.maxTime = std::chrono::milliseconds(20);
  RuleRunner runner(options);
  auto set = RuleSet::build(
      {{1, "walk",
        "local v, t = string.rep('docs/a%20b/', 300), {} for i = 1, 100000 do t[i] = v end "
        "waf.findPT({ big = t }) return 'done', '', true"}},
      nullptr);
  auto start = std::chrono::steady_clock::now();
  auto v = runner.inspect(*set, {1}, Req{}.view());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(v.block);
  EXPECT_EQ(runner.counters().overBudget, 1u);
  EXPECT_LT(elapsed, std::chrono::milliseconds(500));
}
