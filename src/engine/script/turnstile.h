#pragma once
// Cloudflare Turnstile in front of a site (waf.checkTurnstile): the store of
// client addresses that passed the challenge, the challenge page, and the
// token check against Cloudflare's verify endpoint. Thread-safe: one object
// serves every I/O thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelta::engine {

class Turnstile {
 public:
  // The path the challenge page posts its token to.
  static constexpr const char* kVerifyPath = "/zelta/turnstile/verify";

  struct Options {
    std::string verifyUrl = "https://challenges.cloudflare.com/turnstile/v0/siteverify";
    // Addresses remembered at most; the ones closest to expiry go first.
    size_t maxAddresses = 100000;
    // Widgets (site keys) remembered at most.
    size_t maxWidgets = 1000;
    // Threads that talk to the verify endpoint: never the I/O threads.
    int threads = 2;
    std::chrono::milliseconds timeout{10000};
    // Extra PEM roots for the verify endpoint (a test server).
    std::string caFile;
  };

  explicit Turnstile(Options options);
  Turnstile() : Turnstile(Options{}) {}
  ~Turnstile();
  Turnstile(const Turnstile&) = delete;
  Turnstile& operator=(const Turnstile&) = delete;

  // True when `ip` passed the challenge of `sitekey` and its pass has time
  // and requests left; counts this request against the pass.
  bool admit(std::string_view sitekey, std::string_view ip);

  // Remembers the secret and the pass limits of a widget that a rule named,
  // so the verify request (which carries only the site key) can be checked.
  void remember(std::string_view sitekey, std::string_view secret, int64_t ttlSeconds,
                int64_t maxRequests);

  // Checks `token` for `ip` with the secret remembered for `sitekey`, on the
  // object's own threads; on success marks `ip` verified for the widget's
  // ttl and request count. `done` runs on one of those threads with the
  // outcome; an unknown site key, a network failure or any answer but
  // `"success": true` is false.
  void verify(std::string sitekey, std::string token, std::string ip,
              std::function<void(bool)> done);

  // The challenge page for `sitekey`: Cloudflare's widget, and a script that
  // posts the solved token to kVerifyPath and reloads the page.
  static std::string page(std::string_view sitekey);

  // The site key and token of a verify request's form body
  // (`sitekey=...&token=...`, as the page sends it); false when either is
  // missing.
  static bool parseVerifyBody(std::string_view body, std::string* sitekey, std::string* token);

  // Marks `ip` as having passed `sitekey` (used by verify; tests).
  void markVerified(std::string_view sitekey, std::string_view ip, int64_t ttlSeconds,
                    int64_t maxRequests);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelta::engine
