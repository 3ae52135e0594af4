#pragma once
// What happens to a request of a protected site before it goes upstream:
// whitelists, bans, the captcha pass, the flood limit and the rule scripts,
// and what follows from a match in the site's mode (a 403 page, a log row, a
// challenge). Free of any I/O library: the proxy hands it a RequestView and
// acts on the decision.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/engine_config.h"
#include "engine/guard/address_book.h"
#include "engine/guard/pass_cookie.h"
#include "engine/proxy/site.h"
#include "engine/script/request_view.h"
#include "engine/script/rule_runner.h"
#include "engine/script/rule_set.h"

namespace zelta::engine {

class AttackLog;

struct Decision {
  enum class Kind {
    Pass,     // on to the upstream
    Deny,     // answer `status` with `body`
    Captcha,  // on to the captcha server instead
  };
  Kind kind = Kind::Pass;
  int status = 200;
  std::string body;
  std::string contentType = "text/html; charset=utf-8";
};

class Gatekeeper {
 public:
  struct Deps {
    AttackLog* attackLog = nullptr;  // null: matches are not recorded
    RunnerOptions runner;            // budget taken from the configuration
    std::string passSecret;          // empty: a random key
  };
  explicit Gatekeeper(Deps deps);
  ~Gatekeeper();

  // Whether the site inspects this request at all (its mode, its rules, the
  // whitelists): only then is the body held back for the rules.
  bool inspects(const Site& site, std::string_view client, std::string_view target) const;
  // Whether bans, challenges or the flood limit can touch the request, even
  // without rules.
  bool guards(const Site& site, std::string_view client, std::string_view target) const;

  // `req.ip` is the client address, `cookies` the request's Cookie header(s)
  // joined with "; ".
  Decision decide(const Site& site, const RuleSet* rules, const EngineConfig& cfg,
                  const RequestView& req, std::string_view cookies);

  // The captcha server passed the client (its answer carried `token`): the
  // Set-Cookie value of the pass, or nothing when the token is not the one
  // of this client.
  std::optional<std::string> passGranted(const Site& site, std::string_view client,
                                         std::string_view token, const EngineConfig& cfg,
                                         bool tls);

  // Lifts every temporary ban.
  void unlock();
  Bans& bans() { return bans_; }

 private:
  Deps deps_;
  PassKey passKey_;
  Bans bans_;
  AddressBook challenged_;  // "site|address" sent to the captcha until solved
  AddressBook rates_;       // "site|address" request counts
};

// A new event id: 16 hex digits, random.
std::string newEventId();

// The 403 page for an event: the site's own deny page, where "{{event_id}}"
// stands for the id, else a plain page that names it.
std::string denyPage(const Site& site, std::string_view eventId);

}  // namespace zelta::engine
