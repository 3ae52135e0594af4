// rule-eval: the shipped rules over JSONL request corpora.
//
//   rule-eval [--rules 15,23,45] [--rules-dir DIR] [--misses] [--verdicts]
//             [--bench N [--vary]] FILE...
//
// Each line of a corpus is one request: id, family, expect ("block" or
// "pass"), method, uri, headers (an object or a list of [name, value] pairs)
// and body (text or null). Every case runs through RuleSet and RuleRunner as
// the engine runs it, from the client 203.0.113.9 with the host of its Host
// header. The report gives, per family, how many cases of each expectation
// were blocked; --misses lists the attacks that passed and the passes that
// were blocked, with the rule that blocked them; --verdicts lists every
// case's verdict in full (rule, match, detail), to compare two versions of
// the rules or of the runner case by case.

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/script/rule_runner.h"
#include "engine/script/rule_set.h"

namespace {

using zelta::engine::RequestView;
using zelta::engine::RuleRunner;
using zelta::engine::RuleSet;
using zelta::engine::RuleSource;

struct Case {
  std::string id, family, method, uri, host, body;
  bool expectBlock = false;
  std::vector<std::pair<std::string, std::string>> headers;

  RequestView view() const {
    RequestView v;
    v.ip = "203.0.113.9";
    v.host = host;
    v.method = method;
    v.uri = uri;
    for (const auto& [n, val] : headers)
      v.headers.emplace_back(n, val);
    v.body = body;
    return v;
  }
};

std::string text(const nlohmann::json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return {};
  return j.dump();
}

bool readCorpus(const std::string& path, std::vector<Case>& out) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "rule-eval: cannot read " << path << "\n";
    return false;
  }
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Binary bytes of a body are written by Python as lone surrogates
    // (\udc80-\udcff), which JSON parsers refuse; read them as U+0080-U+00FF.
    for (std::size_t at = line.find("\\udc"); at != std::string::npos;
         at = line.find("\\udc", at + 1)) {
      std::size_t slashes = 0;
      while (slashes < at && line[at - 1 - slashes] == '\\')
        ++slashes;
      if (slashes % 2 == 0) line.replace(at + 2, 2, "00");
    }
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) {
      std::cerr << path << ":" << lineNo << ": not a JSON object\n";
      return false;
    }
    Case c;
    c.id = text(j.value("id", nlohmann::json()));
    c.family = text(j.value("family", nlohmann::json()));
    c.expectBlock = j.value("expect", "") == "block";
    c.method = j.value("method", "GET");
    c.uri = j.value("uri", "/");
    c.body = text(j.value("body", nlohmann::json()));
    const auto& h = j.value("headers", nlohmann::json::object());
    if (h.is_object()) {
      for (const auto& [k, v] : h.items())
        c.headers.emplace_back(k, text(v));
    } else if (h.is_array()) {
      for (const auto& pair : h) {
        if (pair.is_array() && pair.size() == 2)
          c.headers.emplace_back(text(pair[0]), text(pair[1]));
      }
    }
    for (const auto& [k, v] : c.headers) {
      if (k.size() == 4 && (k[0] | 0x20) == 'h' && (k[1] | 0x20) == 'o' && (k[2] | 0x20) == 's' &&
          (k[3] | 0x20) == 't') {
        c.host =
            v.substr(0, v.rfind(':') == std::string::npos || v.back() == ']' ? std::string::npos
                                                                             : v.rfind(':'));
        for (char& ch : c.host)
          ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        break;
      }
    }
    out.push_back(std::move(c));
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string shorten(std::string s, size_t n = 160) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (s.size() > n) s = s.substr(0, n) + "...";
  return s;
}

int usage() {
  std::cerr << "usage: rule-eval [--rules 15,23,45] [--rules-dir DIR] [--misses] [--verdicts] "
               "[--bench N [--vary]] FILE...\n";
  return 2;
}

// Microseconds per request for every selected rule on two ordinary
// requests: a GET with a few query parameters and a form POST, as the
// detection benchmark's fixed mix sends them.
void bench(RuleRunner& runner, const RuleSet& set, const std::vector<int64_t>& ids, int n,
           bool vary) {
  static const char* const kAccept =
      "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  Case g;
  g.method = "GET";
  g.host = "shop.example.com";
  g.uri = "/search?q=linen+sofa+grey&category=living-room&sort=price&order=asc&page=2";
  g.headers = {
      {"Host", "shop.example.com"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0"},
      {"Accept", kAccept},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Cookie", "PHPSESSID=q3k8d2v1n6f0s9mlt4hjr7b5pe; _ga=GA1.1.1843520941.1714560421"}};
  // A login form posted by a visitor who sends `headers` on every request.
  auto login = [&](std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    Case c = g;
    c.method = "POST";
    c.uri = "/login";
    c.headers = std::move(headers);
    c.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    c.headers.emplace_back("Referer", "https://shop.example.com/login");
    c.headers.emplace_back("Content-Length", std::to_string(body.size()));
    c.body = std::move(body);
    return c;
  };
  Case p = login(g.headers,
                 "username=alice&password=S3cr3t%21pass&remember=on&csrf_token="
                 "Wq8vX2Lr0bNzT4yK9mHcPd6sGf1aJe3u");
  // --vary: the benchmark's varied mix (bench/detect/wrk.lua). 64 visitors,
  // each with a browser, language and session cookie of its own sent on
  // every request; searches of one to three words with a category, sort
  // order and page; logins whose user, password and form token are new.
  // Values repeat as they do there, so what the runner remembers helps as
  // much as in the engine. The requests are made before the clock starts.
  std::vector<Case> gets, posts;
  if (vary) {
    uint64_t seed = 0x2545F4914F6CDD1DULL;
    auto next = [&](size_t bound) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return static_cast<size_t>(seed % bound);
    };
    auto token = [&](size_t len) {
      static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      std::string t;
      for (size_t i = 0; i < len; ++i)
        t += kAlnum[next(62)];
      return t;
    };
    auto pick = [&](const auto& list) { return std::string(list[next(std::size(list))]); };
    static const char* const kBrowsers[] = {
        "Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/125.0.0.0 Safari/537.36",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/17.5 Safari/605.1.15",
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
        "Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
        "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/125.0.6422.113 Mobile Safari/537.36",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/125.0.0.0 Safari/537.36 Edg/125.0.2535.67"};
    static const char* const kLanguages[] = {"en-US,en;q=0.5", "zh-CN,zh;q=0.9,en;q=0.8",
                                             "de-DE,de;q=0.9,en;q=0.7", "fr-FR,fr;q=0.8"};
    static const char* const kWords[] = {
        "linen",   "sofa",     "grey",    "oak",     "table",     "lamp",     "rug",     "wool",
        "chair",   "desk",     "shelf",   "velvet",  "cushion",   "throw",    "blanket", "curtain",
        "mirror",  "vase",     "bowl",    "plate",   "mug",       "glass",    "towel",   "bath",
        "mat",     "pillow",   "duvet",   "cover",   "frame",     "clock",    "basket",  "storage",
        "box",     "hook",     "rail",    "bench",   "stool",     "ottoman",  "bed",     "mattress",
        "crib",    "wardrobe", "dresser", "cabinet", "sideboard", "bookcase", "candle",  "holder",
        "planter", "pot",      "white",   "black",   "blue",      "green",    "natural", "walnut",
        "pine",    "marble",   "brass",   "copper",  "small",     "large",    "round",   "square",
        "set",     "of",       "two",     "modern",  "vintage",   "outdoor",  "kids",    "kitchen",
        "office",  "garden",   "cotton",  "leather", "silk"};
    static const char* const kCategories[] = {"living-room", "bedroom", "kitchen", "bathroom",
                                              "office",      "garden",  "kids",    "lighting",
                                              "textiles",    "decor",   "storage", "sale"};
    static const char* const kSorts[] = {"price", "rating", "newest", "popular"};
    std::vector<std::vector<std::pair<std::string, std::string>>> visitors;
    for (int i = 0; i < 64; ++i) {
      std::string sid = token(26);
      for (char& c : sid)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      visitors.push_back({{"Host", "shop.example.com"},
                          {"User-Agent", pick(kBrowsers)},
                          {"Accept", kAccept},
                          {"Accept-Language", pick(kLanguages)},
                          {"Cookie", "PHPSESSID=" + sid + "; _ga=GA1.1." +
                                         std::to_string(1000000000 + next(1000000000)) + "." +
                                         std::to_string(1700000000 + next(30000000))}});
    }
    // More requests than the runner's memory holds values, so that a value
    // is gone by the time the cycle brings it round again.
    for (int i = 0; i < 20000; ++i) {
      Case a = g;
      a.headers = visitors[next(visitors.size())];
      std::string q = pick(kWords);
      for (size_t k = next(3); k > 0; --k)
        q += "+" + pick(kWords);
      a.uri = "/search?q=" + q + "&category=" + pick(kCategories) + "&sort=" + pick(kSorts) +
              "&order=" + (next(2) ? "asc" : "desc") + "&page=" + std::to_string(next(20) + 1);
      gets.push_back(a);
      const auto& visitor = visitors[next(visitors.size())];
      posts.push_back(login(visitor, "username=" + pick(kWords) + std::to_string(next(99999) + 1) +
                                         "&password=" + token(14) +
                                         "&remember=on&csrf_token=" + token(32)));
    }
  } else {
    gets.push_back(g);
    posts.push_back(p);
  }
  for (const std::vector<Case>* cs : {&gets, &posts}) {
    const Case* c = &cs->front();
    std::vector<RequestView> views;
    for (const Case& k : *cs)
      views.push_back(k.view());
    bool blocked = false;
    for (int i = 0; i < n / 10; ++i)
      blocked |= runner.inspect(set, ids, views[i % views.size()]).block;  // warm up
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
      blocked |= runner.inspect(set, ids, views[i % views.size()]).block;
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count() /
                n;
    std::printf("bench %-4s %6.1f us/request%s\n", c->method.c_str(), us,
                blocked ? " (blocked!)" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> ids;
  std::string rulesDir = std::string(ZELTA_SOURCE_DIR) + "/src/updater/rules";
  bool misses = false, verdicts = false;
  int benchN = 0;
  bool vary = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--misses") {
      misses = true;
    } else if (a == "--verdicts") {
      verdicts = true;
    } else if (a == "--rules" && i + 1 < argc) {
      std::stringstream ss(argv[++i]);
      std::string id;
      while (std::getline(ss, id, ',')) {
        if (!id.empty()) ids.push_back(std::stoll(id));
      }
    } else if (a == "--rules-dir" && i + 1 < argc) {
      rulesDir = argv[++i];
    } else if (a == "--vary") {
      vary = true;
    } else if (a == "--bench" && i + 1 < argc) {
      benchN = std::stoi(argv[++i]);
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() && benchN == 0) return usage();
  // All shipped rules but region restriction, Turnstile and parameter-name
  // tricks, which judge who asks rather than what is asked.
  if (ids.empty()) ids = {15, 23, 45, 47, 49, 51, 53, 55, 56, 57, 71, 72, 73, 74};

  std::vector<RuleSource> sources;
  for (int64_t id : ids) {
    std::string path = rulesDir + "/" + std::to_string(id) + ".lua";
    std::string content = readFile(path);
    if (content.empty()) {
      std::cerr << "rule-eval: cannot read " << path << "\n";
      return 1;
    }
    sources.push_back({id, std::to_string(id), std::move(content)});
  }
  std::vector<std::string> problems;
  auto set = RuleSet::build(std::move(sources), &problems);
  for (const auto& p : problems)
    std::cerr << "rule-eval: " << p << "\n";
  if (!problems.empty()) return 1;

  std::vector<Case> cases;
  for (const auto& f : files) {
    if (!readCorpus(f, cases)) return 1;
  }

  RuleRunner runner;
  struct Count {
    int cases = 0, blocked = 0;
  };
  std::map<std::string, std::pair<Count, Count>> byFamily;  // expect block, expect pass
  std::vector<std::string> missLines, verdictLines;
  auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    auto v = runner.inspect(*set, ids, c.view());
    auto& counts = byFamily[c.family];
    Count& k = c.expectBlock ? counts.first : counts.second;
    ++k.cases;
    if (v.block) ++k.blocked;
    if (misses && v.block != c.expectBlock) {
      std::string line = (c.expectBlock ? "MISS  " : "FALSE ") + c.id + " [" + c.family + "] " +
                         c.method + " " + shorten(c.uri, 100);
      if (!c.body.empty()) line += " body=" + shorten(c.body, 100);
      if (v.block) line += "  <- rule " + std::to_string(v.ruleId) + ": " + shorten(v.detail, 100);
      missLines.push_back(std::move(line));
    }
    if (verdicts) {
      std::string line = c.id + (v.block ? " block rule " + std::to_string(v.ruleId) : " pass");
      if (v.block) line += " match=" + shorten(v.match, 400) + " detail=" + shorten(v.detail, 400);
      verdictLines.push_back(std::move(line));
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  auto pct = [](const Count& k) { return k.cases ? 100.0 * k.blocked / k.cases : 0.0; };
  std::printf("%-10s %22s %22s\n", "family", "expect block: blocked", "expect pass: blocked");
  Count totalBlock, totalPass;
  for (const auto& [family, counts] : byFamily) {
    std::printf("%-10s %6d/%-6d %6.1f %%   %6d/%-6d %6.1f %%\n", family.c_str(),
                counts.first.blocked, counts.first.cases, pct(counts.first), counts.second.blocked,
                counts.second.cases, pct(counts.second));
    totalBlock.cases += counts.first.cases;
    totalBlock.blocked += counts.first.blocked;
    totalPass.cases += counts.second.cases;
    totalPass.blocked += counts.second.blocked;
  }
  std::printf("%-10s %6d/%-6d %6.1f %%   %6d/%-6d %6.1f %%\n", "total", totalBlock.blocked,
              totalBlock.cases, pct(totalBlock), totalPass.blocked, totalPass.cases,
              pct(totalPass));
  std::printf("%zu cases in %.3f s; rule errors %llu, over budget %llu\n", cases.size(), seconds,
              static_cast<unsigned long long>(runner.counters().errors),
              static_cast<unsigned long long>(runner.counters().overBudget));
  for (const auto& l : missLines)
    std::printf("%s\n", l.c_str());
  for (const auto& l : verdictLines)
    std::printf("%s\n", l.c_str());
  if (benchN > 0) bench(runner, *set, ids, benchN, vary);
  return 0;
}
