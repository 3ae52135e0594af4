#pragma once
// Certificates on demand from vantor's ACME endpoint, for server names that
// no stored certificate serves. Answers are cached for the time vantor gives,
// refreshed in the background before that ends; failures are cached for a
// while, so a storm of handshakes for a name that cannot be issued asks once.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelta::engine {

struct AcmeTuning {
  // Threads that ask vantor; answers for cached names and cached failures go
  // out on one more thread, so they never wait behind a slow issuance.
  unsigned threads = 4;
  // One request, issuance included, which can take a minute.
  std::chrono::milliseconds timeout{180000};
  // Names waiting for a free thread; past that a fetch fails at once,
  // without caching the failure.
  std::size_t maxQueued = 256;
};

class AcmeSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Done = std::function<void(std::shared_ptr<SSL_CTX>)>;

  // `url` is the endpoint (https://127.0.0.1:<port>/api/acme); `caFile` the
  // installation's root certificate that vantor's own certificate chains to.
  // A null clock reads the steady clock.
  AcmeSource(std::string url, std::string caFile, std::chrono::seconds failureTtl, bool http2,
             Clock clock = nullptr, AcmeTuning tuning = {});
  // Stops the threads. Fetches not yet sent fail (their `done` gets null);
  // one in progress is waited for.
  ~AcmeSource();
  AcmeSource(const AcmeSource&) = delete;
  AcmeSource& operator=(const AcmeSource&) = delete;

  // The context held for `name` while it is fresh, else null; never waits.
  // Serving one whose end is near starts one refresh in the background.
  std::shared_ptr<SSL_CTX> cached(std::string_view name);

  // Calls `done` exactly once, from a thread of this source, never the
  // caller's: with the fresh context when one is held; with null at once when
  // a failure for the name is cached; otherwise after one request to vantor,
  // which every caller asking for the same name meanwhile shares.
  void fetch(const std::string& name, Done done);

  // The query of the request for `name`: "sni=" and the name percent-encoded.
  static std::string queryFor(std::string_view name);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zelta::engine
