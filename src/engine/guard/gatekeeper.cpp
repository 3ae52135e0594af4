/*
 * Decides whether a request goes upstream, is refused or is sent to the captcha. decide() runs the
 * cheap checks first, namely whitelists, bans, the pass cookie and the request rate, and only then
 * the rule scripts, whose verdict is weighed against the site's mode. Bans are kept per address,
 * while challenges and rates are kept per site and address. Solving the captcha leads to
 * passGranted(), which clears those two and issues the signed cookie that decide() later accepts.
 */
#include "engine/guard/gatekeeper.h"

#include <chrono>
#include <random>

#include "core/log.h"
#include "engine/script/turnstile.h"
#include "engine/store/attack_log.h"

namespace zelta::engine {

namespace {

// For "/a?x=1" this gives "/a", so URL whitelists are matched without the query.
std::string_view pathOf(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// The separator keeps the number and the client apart; without it, different pairs could run
// together into one key.
std::string siteKey(const Site& site, std::string_view client) {
  std::string k = std::to_string(site.id);
  k += '|';
  k += client;
  return k;
}

// Wall-clock time, unlike the steady clock used for bans, because the expiry is written into a
// cookie and must keep its meaning across restarts.
long long unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* kBannedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>403 Forbidden</title></head>"
    "<body><h1>403 Forbidden</h1><p>您的地址因多次触发防护规则被暂时封禁，请稍后再试。</p>"
    "<p>Your address is blocked for a while after repeated attacks.</p></body></html>\n";

// One runner per I/O thread, made on the thread's first inspection.
RuleRunner& threadRunner(const RunnerOptions& base, Millis budget) {
  // Reused between requests and rebuilt only when the budget differs from the one it was made
  // with, as after a reload. The other options are read only at that moment.
  thread_local std::unique_ptr<RuleRunner> runner;
  thread_local Millis made{-1};
  if (!runner || made != budget) {
    RunnerOptions o = base;
    o.maxTime = std::chrono::duration_cast<std::chrono::microseconds>(budget);
    runner = std::make_unique<RuleRunner>(o);
    made = budget;
  }
  return *runner;
}

}  // namespace

std::string newEventId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  uint64_t v = rng();
  std::string out(16, '0');
  // Filled from the last digit backwards, so small values keep their leading zeros: 0x2f ends in
  // "2f" after fourteen zeros.
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = hex[v & 15];
  return out;
}

std::string denyPage(const Site& site, std::string_view eventId) {
  if (site.denyPage && !site.denyPage->empty()) {
    std::string page = *site.denyPage;
    static const std::string mark = "{{event_id}}";
    // The search resumes behind the inserted id, so replaced text is not scanned again.
    for (auto at = page.find(mark); at != std::string::npos; at = page.find(mark, at + eventId.size()))
      page.replace(at, mark.size(), eventId);
    return page;
  }
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>403 Forbidden</title></head>"
      "<body><h1>403 Forbidden</h1><p>您的请求被网站防火墙拦截。</p>"
      "<p>Your request was blocked by the web application firewall.</p><p>事件 ID / Event ID: "
      "<code>";
  page += eventId;
  page += "</code></p></body></html>\n";
  return page;
}

// The key is built from deps_, not from the moved-from parameter, which works because deps_ is
// declared before passKey_.
Gatekeeper::Gatekeeper(Deps deps) : deps_(std::move(deps)), passKey_(deps_.passSecret) {}

Gatekeeper::~Gatekeeper() = default;

bool Gatekeeper::guards(const Site& site, std::string_view client,
                        std::string_view target) const {
  if (site.protection == SiteMode::Off) return false;
  if (!site.ipWhitelist.empty() && site.ipWhitelist.contains(client)) return false;
  if (!site.urlWhitelist.empty() && site.urlWhitelisted(pathOf(target))) return false;
  return true;
}

bool Gatekeeper::inspects(const Site& site, std::string_view client,
                          std::string_view target) const {
  return !site.ruleIds.empty() && guards(site, client, target);
}

Decision Gatekeeper::decide(const Site& site, const RuleSet* rules, const EngineConfig& cfg,
                            const RequestView& req, std::string_view cookies) {
  Decision d;
  if (!guards(site, req.ip, req.uri)) return d;
  auto now = std::chrono::steady_clock::now();
  // Keyed by address alone, so a ban earned on one site holds on each guarded site. It is checked
  // before the cookie, so a captcha pass does not lift it.
  if (bans_.banned(req.ip, now)) {
    d.kind = Decision::Kind::Deny;
    d.status = 403;
    d.body = kBannedPage;
    return d;
  }

  std::string key = siteKey(site, req.ip);
  std::string_view pass = cookieValue(cookies, kPassCookie);
  bool passed = !pass.empty() && passKey_.valid(pass, req.ip, unixNow());
  if (!passed) {
    // A marked client goes back to the captcha without being counted or inspected, until it holds
    // a valid pass or the mark expires.
    if (challenged_.marked(key, now)) {
      d.kind = Decision::Kind::Captcha;
      return d;
    }
    // A limit of 0 skips counting. With a limit of 100, the hundredth request in a window
    // continues and the 101st is challenged. Clients with a valid pass are not counted.
    if (cfg.rateLimit && rates_.count(key, now, cfg.rateWindow) > cfg.rateLimit) {
      challenged_.mark(key, now + cfg.challengeTtl);
      zelta::log::info("{} on {}: over {} requests in {} ms, challenged", req.ip, site.host,
                       cfg.rateLimit, cfg.rateWindow.count());
      d.kind = Decision::Kind::Captcha;
      return d;
    }
  }
  if (!rules || site.ruleIds.empty()) return d;

  Verdict v = threadRunner(deps_.runner, cfg.ruleBudget).inspect(*rules, site.ruleIds, req);
  if (!v.block) return d;
  if (v.challenge == Challenge::Turnstile) {
    // A challenge is no attack: nothing recorded, nothing counted to a ban.
    d.kind = Decision::Kind::Deny;
    d.status = 403;
    d.body = Turnstile::page(v.sitekey);
    return d;
  }

  // The same id goes into the log row and the deny page, so a visitor's report can be matched to
  // its record.
  std::string eventId = newEventId();
  // In Challenge mode every other blocking verdict becomes a captcha; in Protect mode only a rule
  // that asks for one does.
  bool challenge = site.protection == SiteMode::Challenge ||
                   (v.challenge == Challenge::Captcha && site.protection == SiteMode::Protect);
  if (deps_.attackLog) {
    AttackRecord r;
    r.uid = site.uid;
    r.ip = std::string(req.ip);
    r.host = std::string(req.host);
    r.url = std::string(req.uri);
    r.data = v.detail.empty() ? v.match : v.detail;
    r.data += " [event ";
    r.data += eventId;
    r.data += ']';
    if (site.protection == SiteMode::Monitor) r.data += " (monitor: passed)";
    else if (challenge) r.data += passed ? " (challenge: solved before, passed)" : " (challenged)";
    r.ruleId = v.ruleId;
    r.at = std::chrono::system_clock::now();
    deps_.attackLog->add(std::move(r));
  }
  // Returning before the strike means that monitored matches are recorded but never lead to a ban.
  if (site.protection == SiteMode::Monitor || site.protection == SiteMode::Off) return d;
  if (challenge) {
    // A client that already solved the captcha goes through here even though the rule matched; the
    // log row says so.
    if (passed) return d;
    challenged_.mark(key, now + cfg.challengeTtl);
    d.kind = Decision::Kind::Captcha;
    return d;
  }
  // Only outright refusals count as strikes. The request that completes the count still gets the
  // event page, and the ban page appears from the next one.
  if (bans_.strike(req.ip, now, cfg.banThreshold, cfg.banWindow, cfg.banTime))
    zelta::log::info("{}: banned for {} s after {} blocked requests", req.ip,
                     cfg.banTime.count() / 1000, cfg.banThreshold);
  d.kind = Decision::Kind::Deny;
  d.status = 403;
  d.body = denyPage(site, eventId);
  return d;
}

// A token shorter than four characters fails the first comparison, so the second substr is never
// reached with an offset past the end.
std::optional<std::string> Gatekeeper::passGranted(const Site& site, std::string_view client,
                                                   std::string_view token,
                                                   const EngineConfig& cfg, bool tls) {
  // The captcha server's token names the address it was told; only a token
  // for this very client counts.
  if (token.substr(0, 4) != "xwt:" || token.substr(4) != client) return std::nullopt;
  // Both entries must go: a leftover count could bring the client back to the captcha as soon as
  // its pass expires.
  challenged_.unmark(siteKey(site, client));
  rates_.unmark(siteKey(site, client));
  long long ttl = std::chrono::duration_cast<std::chrono::seconds>(cfg.passTtl).count();
  std::string c(kPassCookie);
  c += '=';
  // The lifetime is used twice: signed into the value, where valid() enforces it, and as Max-Age,
  // which only tells the browser when to drop the cookie.
  c += passKey_.mint(client, unixNow() + ttl);
  c += "; Path=/; Max-Age=" + std::to_string(ttl) + "; HttpOnly; SameSite=Lax";
  if (tls) c += "; Secure";
  return c;
}

// Challenge marks and request counts stay as they are.
void Gatekeeper::unlock() { bans_.clear(); }

}  // namespace zelta::engine
