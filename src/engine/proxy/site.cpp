/*
 * Turns database rows into a table of sites keyed by host and answers the lookups a request makes
 * against it. Snapshot::build cleans each row's host with normalHost, parses the other columns and
 * stores the finished site under that host. Snapshot::find compares bytes only, so a request's
 * host has to be in the same normal form. A row with an empty or taken host, or an upstream that
 * does not parse, is reported and left out while the other rows still load.
 */
#include "engine/proxy/site.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>

#include "core/strings.h"
#include "engine/store/config_rows.h"

namespace zelta::engine {

// Brackets come first because the colons inside them belong to an IPv6 address. Without brackets a
// port is cut only when there is exactly one colon, so a bare "::1" stays whole while
// "example.com:80" loses ":80".
std::string normalHost(std::string_view host) {
  std::string out;
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    host = host.substr(1, end == std::string_view::npos ? host.size() - 1 : end - 1);
  } else if (auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  out.reserve(host.size());
  for (char c : host)
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Done after the port is gone, so "example.com.:80" also ends as "example.com"; a host of dots
  // alone becomes empty.
  while (!out.empty() && out.back() == '.')
    out.pop_back();
  return out;
}

// The snapshot owns the returned site, so the caller has to hold the snapshot while using the
// pointer.
const Site* Snapshot::find(std::string_view host) const {
  if (byHost_.empty() || host.empty()) return nullptr;
  std::string key(host);
  if (auto it = byHost_.find(key); it != byHost_.end()) return it->second.get();
  auto dot = host.find('.');
  if (dot == std::string_view::npos) return nullptr;
  // Only the first label is swapped: "a.b.com" tries "*.b.com", but "x.a.b.com" tries "*.a.b.com"
  // and not "*.b.com".
  key = "*";
  key.append(host.substr(dot));
  if (auto it = byHost_.find(key); it != byHost_.end()) return it->second.get();
  return nullptr;
}

namespace {

std::vector<std::string> stringList(const std::string& text) {
  std::vector<std::string> out;
  // With exceptions off, bad JSON yields a discarded value, which is no array, so it reads as an
  // empty list.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The rule ids of the selection: numbers, or texts holding numbers.
std::vector<int64_t> ruleIdList(const std::string& text) {
  std::vector<int64_t> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_number_integer()) {
      out.push_back(v.get<int64_t>());
    } else if (v.is_string()) {
      const std::string& t = v.get_ref<const std::string&>();
      char* end = nullptr;
      long long n = std::strtoll(t.c_str(), &end, 10);
      // The whole text has to be a number: "12" counts, "12a" and "" are dropped.
      if (!t.empty() && end && *end == 0) out.push_back(n);
    }
  }
  return out;
}

}  // namespace

SiteMode parseSiteMode(std::string_view text) {
  std::string m = zelta::trimSpace(text);
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m == "monitor") return SiteMode::Monitor;
  if (m == "challenge") return SiteMode::Challenge;
  if (m == "off") return SiteMode::Off;
  return SiteMode::Protect;
}

// A final "*" is stripped and the rest compared as a plain prefix, so "*" alone matches every
// path. "/api/" covers "/api/x" but not "/api". In the last case the prefix is compared first, so
// path[e.size()] is read only when the path is longer than the entry.
bool Site::urlWhitelisted(std::string_view path) const {
  for (const std::string& e : urlWhitelist) {
    if (e.empty()) continue;
    if (e.back() == '*') {
      if (path.substr(0, e.size() - 1) == std::string_view(e).substr(0, e.size() - 1)) return true;
    } else if (e.back() == '/') {
      if (path.substr(0, e.size()) == e) return true;
    } else if (path.substr(0, e.size()) == e && (path.size() == e.size() || path[e.size()] == '/')) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<const Snapshot> Snapshot::build(
    const std::vector<SiteRow>& rows,
    const std::function<std::shared_ptr<ServerHealth>(const std::string&)>& healthOf,
    std::vector<std::string>* problems) {
  auto snap = std::make_shared<Snapshot>();
  auto report = [&](std::string text) {
    if (problems) problems->push_back(std::move(text));
  };
  for (const SiteRow& row : rows) {
    auto site = std::make_shared<Site>();
    site->id = row.Id;
    site->uid = row.Uid;
    site->host = normalHost(zelta::trimSpace(row.Host));
    if (site->host.empty()) {
      report("site " + std::to_string(row.Id) + ": empty host");
      continue;
    }
    auto up = parseUpstream(row.Upstream);
    if (!up) {
      report("site " + std::to_string(row.Id) + " (" + site->host + "): upstream: " + up.err());
      continue;
    }
    if (!up->warning.empty())
      report("site " + std::to_string(row.Id) + " (" + site->host + "): " + up->warning);
    site->upstream = std::move(*up);
    // Keeps health in step with upstream.servers by index, so it has to follow the move that fills
    // that list.
    for (const auto& srv : site->upstream.servers)
      site->health.push_back(healthOf(srv.key));
    site->balancer = std::make_shared<Balancer>(site->upstream);
    site->mode = row.Mode;
    site->rules = row.Rules;
    site->protection = parseSiteMode(row.Mode);
    site->ruleIds = ruleIdList(row.Rules);
    site->addrRule.source = row.IpSource;
    site->addrRule.header = zelta::trimSpace(row.IpHeader);
    site->addrRule.order = row.IpOrder > 0 ? static_cast<int>(row.IpOrder) : 1;
    std::vector<std::string> skipped;
    site->ipWhitelist = IpSet::parseLenient(stringList(row.IpWhitelist), skipped);
    for (const auto& s : skipped)
      report("site " + std::to_string(row.Id) + ": ip whitelist: " + s);
    site->urlWhitelist = stringList(row.UrlWhitelist);
    if (const std::string* page = row.DenyPage.Ptr()) site->denyPage = *page;
    site->websocket = row.IsWebsocket;
    site->skipCache = row.SkipCache;
    // emplace does not replace, so the first row for a host wins and a later duplicate is only
    // reported.
    auto [it, fresh] = snap->byHost_.emplace(site->host, site);
    if (!fresh)
      report("site " + std::to_string(row.Id) + ": host " + site->host +
             " is served by an earlier site");
  }
  return snap;
}

}  // namespace zelta::engine
