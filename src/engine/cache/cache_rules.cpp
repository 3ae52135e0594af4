/*
 * Turns the CDN rows into per-host lists of rules and finds the rule for a host and path.
 * CacheRules::build cleans and checks each enabled row, files it as exact, pattern or prefix, and
 * sorts the lists once all rows are in. CacheRules::match relies on that order, because matchHost
 * takes the first hit. Rows and lookups both pass their host through cacheHost, so the two spell a
 * name alike.
 */
#include "engine/cache/cache_rules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/strings.h"

namespace zelta::engine {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower on a negative char is undefined.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// A compiled pattern, shared by every thread: PCRE2 code is read-only once
// compiled; each match brings its own match data.
class PathPattern {
 public:
  static std::shared_ptr<const PathPattern> compile(std::string_view text, std::string& err) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets a path with broken UTF-8 still be searched; with PCRE2_UTF
    // alone the match would return an error, which search reads as no match.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (!re) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(code, buf, sizeof buf);
      err = "bad pattern at offset " + std::to_string(offset) + ": " +
            reinterpret_cast<const char*>(buf);
      return nullptr;
    }
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
    // The constructor is private, so make_shared cannot reach it.
    auto p = std::shared_ptr<PathPattern>(new PathPattern);
    p->re_ = re;
    p->ctx_ = pcre2_match_context_create(nullptr);
    // The path is the client's: bound the backtracking of an unlucky pattern
    // so that no request can hold a worker for long.
    pcre2_set_match_limit(p->ctx_, 100000);
    pcre2_set_depth_limit(p->ctx_, 1000);
    return p;
  }

  ~PathPattern() {
    pcre2_match_context_free(ctx_);
    pcre2_code_free(re_);
  }
  // The object owns both PCRE2 handles; a copy would free them twice.
  PathPattern(const PathPattern&) = delete;
  PathPattern& operator=(const PathPattern&) = delete;

  // True when the pattern matches somewhere in `s`; a match that hits a
  // limit counts as no match.
  bool search(std::string_view s) const {
    // A match writes into its match data, so threads cannot share one. Each thread keeps a single
    // block and reuses it for every pattern, which works because only success is read, not the
    // captured groups.
    thread_local struct Data {
      pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
      ~Data() { pcre2_match_data_free(md); }
    } data;
    int rc =
        pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, data.md, ctx_);
    // Zero is a match too: PCRE2 returns it when the pattern has more groups than the one pair of
    // offsets held here. Errors and "no match" are negative.
    return rc >= 0;
  }

 private:
  PathPattern() = default;
  pcre2_code* re_ = nullptr;
  pcre2_match_context* ctx_ = nullptr;
};

std::optional<std::chrono::seconds> parseCacheTime(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return std::nullopt;
  int64_t unit = 1;
  // Without a unit letter the last character stays in place and the number counts seconds. "10m"
  // leaves "10" with unit 60, so 600 seconds.
  switch (std::tolower(static_cast<unsigned char>(t.back()))) {
    case 's':
      unit = 1;
      t.pop_back();
      break;
    case 'm':
      unit = 60;
      t.pop_back();
      break;
    case 'h':
      unit = 3600;
      t.pop_back();
      break;
    case 'd':
      unit = 86400;
      t.pop_back();
      break;
    default:
      break;
  }
  // Nine characters at most keep the product below far from overflow: 999999999 days is about
  // 8.6e13 seconds. A lone "h" is empty by now and is refused.
  if (t.empty() || t.size() > 9) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The number must fill the whole text, so "1.5" and "10 m" fail. A minus sign does parse, and
  // the range check below refuses the result.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  int64_t secs = n * unit;
  if (secs < 1 || secs > 365 * 86400) return std::nullopt;
  return std::chrono::seconds(secs);
}

std::string cacheHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {  // [v6]:port
    auto close = host.find(']');
    if (close != std::string_view::npos) return lower(host.substr(0, close + 1));
  } else if (auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  // "example.com." names the same host as "example.com", so trailing dots go.
  while (!host.empty() && host.back() == '.')
    host.remove_suffix(1);
  return lower(host);
}

CacheRules CacheRules::build(const std::vector<CdnRow>& rows) {
  CacheRules out;
  for (const CdnRow& row : rows) {
    if (!row.Enable) continue;
    auto problem = [&](const std::string& what) {
      out.problems_.push_back("cdn entry " + std::to_string(row.Id) + " (" + row.Host + row.Uri +
                              "): " + what);
    };
    // A rule starts as Kind::Exact; the branches below change the kind only for patterns and
    // prefixes.
    CacheRule r;
    r.id = row.Id;
    r.host = cacheHost(trimSpace(row.Host));
    r.uri = trimSpace(row.Uri);
    if (r.host.empty()) {
      problem("host is empty");
      continue;
    }
    auto ttl = parseCacheTime(row.CacheTime);
    if (!ttl) {
      problem("bad cache_time \"" + row.CacheTime +
              "\" (seconds, or a number with s, m, h or d, at most 365d)");
      continue;
    }
    r.ttl = *ttl;
    if (r.uri.empty()) {
      problem("uri is empty");
      continue;
    }
    // The "~" test comes before the "/" test, as a pattern need not start with a slash.
    if (r.uri.front() == '~') {
      std::string err;
      r.pattern = PathPattern::compile(std::string_view(r.uri).substr(1), err);
      if (!r.pattern) {
        problem(err);
        continue;
      }
      r.kind = CacheRule::Kind::Pattern;
    } else if (r.uri == "*") {
      // The path stays empty, and every path starts with the empty text.
      r.kind = CacheRule::Kind::Prefix;
    } else if (r.uri.front() != '/') {
      problem("uri must start with / (or be *, or ~ and a pattern)");
      continue;
    } else if (r.uri.back() == '*') {
      r.kind = CacheRule::Kind::Prefix;
      r.path = r.uri.substr(0, r.uri.size() - 1);
    } else if (r.uri.back() == '/') {
      r.kind = CacheRule::Kind::Prefix;
      r.path = r.uri;
    } else {
      r.path = r.uri;
    }
    // Reached only by rows that passed every check, so a host whose rows are all bad gets no
    // entry.
    HostRules& h = out.hosts_[r.host];
    switch (r.kind) {
      case CacheRule::Kind::Exact:
        h.exact.push_back(std::move(r));
        break;
      case CacheRule::Kind::Pattern:
        h.patterns.push_back(std::move(r));
        break;
      case CacheRule::Kind::Prefix:
        h.prefixes.push_back(std::move(r));
        break;
    }
  }
  for (auto& [host, h] : out.hosts_) {
    auto byId = [](const CacheRule& a, const CacheRule& b) { return a.id < b.id; };
    std::stable_sort(h.exact.begin(), h.exact.end(), byId);
    std::stable_sort(h.patterns.begin(), h.patterns.end(), byId);
    std::stable_sort(h.prefixes.begin(), h.prefixes.end(), byId);
    // Being stable, this second sort keeps the id order among prefixes of equal length, so of two
    // rows for "/static/" the lower id wins.
    std::stable_sort(
        h.prefixes.begin(), h.prefixes.end(),
        [](const CacheRule& a, const CacheRule& b) { return a.path.size() > b.path.size(); });
  }
  return out;
}

// The pointer returned points into the lists of this CacheRules and is valid only as long as they
// are.
const CacheRule* CacheRules::matchHost(const HostRules& h, std::string_view path) {
  for (const CacheRule& r : h.exact)
    if (r.path == path) return &r;
  for (const CacheRule& r : h.patterns)
    if (r.pattern->search(path)) return &r;
  for (const CacheRule& r : h.prefixes)
    if (path.starts_with(r.path)) return &r;
  return nullptr;
}

const CacheRule* CacheRules::match(std::string_view host, std::string_view path) const {
  if (hosts_.empty()) return nullptr;
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  std::string name = cacheHost(host);
  if (auto it = hosts_.find(name); it != hosts_.end()) {
    if (const CacheRule* r = matchHost(it->second, path)) return r;
  }
  // The wildcard of the parent domain, as sites are found.
  if (auto dot = name.find('.'); dot != std::string::npos) {
    std::string wildcard = "*";
    wildcard.append(name, dot);
    if (auto it = hosts_.find(wildcard); it != hosts_.end())
      return matchHost(it->second, path);
  }
  return nullptr;
}

}  // namespace zelta::engine
