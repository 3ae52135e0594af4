/*
 * Obtains certificates over the ACME protocol, proving control of a name by HTTP files under a web
 * root. Client::New reads the directory for the resource URLs; an account must then be registered,
 * resolved by key or given by URL before obtain can run. obtain creates an order, authorises its
 * names through the provider, finalises with a new key and downloads the chain. Requests pass
 * through Impl::send, which gathers replay nonces into a pool, and signed ones through Impl::post,
 * which spends one nonce per attempt. Waiting is done by blocking in Impl::poll, so these calls
 * hold their thread until they succeed, fail or time out.
 */
#include "vantor/acme/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "vantor/acme/crypto.h"
#include "vantor/acme/jws.h"

namespace zelta::vantor::acme {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr milliseconds kFirstPoll{200};
// Upper bound on a wait the server asks for, so a large Retry-After cannot put the thread to sleep
// for long.
constexpr milliseconds kLongestPoll{10000};

// Tokens name a file under the web root: only the base64url alphabet may
// reach the path, so a server cannot point the write elsewhere.
bool validToken(const std::string& token) {
  // An empty token would name the challenge directory itself. A token such as "../x" fails at its
  // first dot.
  return !token.empty() && token.size() <= 256 &&
         std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// Creates each prefix of the path in turn: "/a/b" makes "/a", then "/a/b". The search starts one
// past the last slash, so the leading one never yields an empty prefix. The mode applies only to
// directories created here and is narrowed by the umask.
Status makeDirs(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    // An existing entry is accepted, so repeated calls and concurrent creators of the same
    // directory succeed.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return fail(fmt::format("mkdir {}: {}", cur, errnoText(errno)));
  }
  return {};
}

// A missing key and a value of another type both give an empty string, so callers need a single
// emptiness test and no exception handling.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies the members that have the expected type and leaves the others at their defaults, so an
// odd account answer does not fail the registration.
AccountBody accountBody(const json& j) {
  AccountBody b;
  b.status = str(j, "status");
  if (auto it = j.find("contact"); it != j.end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_string()) b.contact.push_back(c.get<std::string>());
  if (auto it = j.find("termsOfServiceAgreed"); it != j.end() && it->is_boolean())
    b.termsOfServiceAgreed = it->get<bool>();
  b.orders = str(j, "orders");
  if (auto it = j.find("onlyReturnExisting"); it != j.end() && it->is_boolean())
    b.onlyReturnExisting = it->get<bool>();
  // Kept as JSON text, because its inner structure is not interpreted here.
  if (auto it = j.find("externalAccountBinding"); it != j.end() && !it->is_null())
    b.externalAccountBinding = it->dump();
  return b;
}

// The false argument makes the parser return a discarded value where it would otherwise throw.
// Requiring an object lets callers use find on the result without checking its kind again.
Result<json> parseJson(const net::ClientResponse& res, const std::string& url) {
  json j = json::parse(res.body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return fail(fmt::format("acme: invalid JSON answer from {}", url));
  return j;
}

}  // namespace

// Accepts both forms of Retry-After, seconds or an HTTP date, and gives -1 ms when the value is
// empty or unreadable. "120" gives 120000 ms; the caller applies the upper bound. A date already
// past gives 0.
milliseconds retryAfter(const std::string& value, std::time_t now) {
  if (value.empty()) return milliseconds(-1);
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Ten or more digits skip the conversion, so stoll cannot throw on a number out of range.
    if (value.size() > 9) return kLongestPoll;
    return milliseconds(std::stoll(value) * 1000);
  }
  std::tm tm{};
  const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return milliseconds(-1);
  // The date is in GMT, so timegm is needed; mktime would shift it by the local offset.
  std::time_t at = timegm(&tm);
  return milliseconds(std::max<int64_t>(0, static_cast<int64_t>(at - now)) * 1000);
}

// The first certificate becomes the leaf and the following ones, in order, the issuer text: a
// chain of three gives one and two. Each is re-encoded from its DER bytes, which drops any text
// between the blocks.
Result<std::pair<std::string, std::string>> splitChain(const std::string& pem) {
  std::string leaf, issuer;
  std::string_view rest = pem;
  int n = 0;
  for (;;) {
    auto begin = rest.find("-----BEGIN CERTIFICATE-----");
    if (begin == std::string_view::npos) break;
    auto block = firstPemBlock(rest.substr(begin));
    // An unreadable block ends the walk and keeps what was gathered before it; the call fails only
    // if no leaf was found.
    if (!block || block->type != "CERTIFICATE") break;
    auto text = pemEncode("CERTIFICATE", block->der);
    if (!text) return text.error();
    (n++ == 0 ? leaf : issuer) += *text;
    auto end = rest.find("-----END CERTIFICATE-----", begin);
    if (end == std::string_view::npos) break;
    // 25 is the length of the END line searched for above, so the next search begins just after
    // this block.
    rest = rest.substr(end + 25);
  }
  if (leaf.empty()) return fail("acme: the certificate download holds no certificate");
  return std::make_pair(leaf, issuer);
}

// ---------------------------------------------------------------------------
// Web root provider

Result<std::unique_ptr<WebrootProvider>> WebrootProvider::New(const std::string& dir) {
  // challengePath calls back() on this directory, which is undefined for an empty string.
  if (dir.empty()) return fail("webroot: no directory given");
  return std::unique_ptr<WebrootProvider>(new WebrootProvider(dir));
}

// Gives the same path for a root with or without its final slash. The token is appended as it
// stands, so callers must check it first.
std::string WebrootProvider::challengePath(const std::string& token) const {
  std::string base = dir_;
  if (base.back() != '/') base += '/';
  return base + ".well-known/acme-challenge/" + token;
}

Status WebrootProvider::present(const std::string& domain, const std::string& token,
                                const std::string& keyAuth) {
  if (!validToken(token))
    return fail(fmt::format("webroot: refusing challenge token {} for domain {}", log::quote(token),
                            domain));
  std::string path = challengePath(token);
  // The engine serves these files: readable by others, unlike the store.
  if (Status st = makeDirs(path.substr(0, path.rfind('/')), 0755); !st)
    return fail(fmt::format(
        "could not create required directories in webroot for HTTP challenge: {}", st.err()));
  if (Status st = writeFile(path, keyAuth, 0644); !st)
    return fail(fmt::format("could not write file in webroot for HTTP challenge: {}", st.err()));
  return {};
}

// Succeeds when there is nothing to remove: an invalid token was refused by present and has no
// file, and a file already gone is no error. It can therefore be called repeatedly.
Status WebrootProvider::cleanUp(const std::string&, const std::string& token) {
  if (!validToken(token)) return {};
  std::string path = challengePath(token);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("could not remove file in webroot after HTTP challenge: remove {}: {}",
                            path, errnoText(errno)));
  return {};
}

// ---------------------------------------------------------------------------
// Client

struct Client::Impl {
  ClientConfig config;
  // Borrowed: the client never frees it, so the caller must keep the key alive while the client is
  // in use. Each signed request reads it.
  EVP_PKEY* key = nullptr;
  std::string email;
  // The account URL, which identifies the signer in requests after registration. Empty means no
  // account is known yet, and obtain then refuses to start.
  std::string kid;
  std::string newNonceUrl, newAccountUrl, newOrderUrl;
  std::unique_ptr<Http01Provider> http01;
  // Guards only the nonce pool. It must not be held across send, which locks it again through
  // keepNonce.
  std::mutex nonceMu;
  std::vector<std::string> nonces;

  // Takes the request by value, so the header and settings added here do not reach the caller's
  // copy. Nonces are collected from error answers too, which is what the badNonce retry in post
  // relies on.
  Result<net::ClientResponse> send(net::ClientRequest req) {
    req.headers.emplace_back("User-Agent", config.userAgent);
    req.timeout = config.requestTimeout;
    req.caFile = config.caFile;
    auto res = config.transport ? config.transport(req) : net::HttpClient::shared().send(req);
    if (res)
      if (const std::string* n = res->header("replay-nonce"); n && !n->empty()) keepNonce(*n);
    return res;
  }

  void keepNonce(const std::string& n) {
    std::lock_guard lock(nonceMu);
    nonces.push_back(n);
  }

  // Takes the newest pooled nonce and removes it, since a server accepts each one once. A request
  // to the server is made only when the pool is empty.
  Result<std::string> nonce() {
    {
      std::lock_guard lock(nonceMu);
      if (!nonces.empty()) {
        std::string n = std::move(nonces.back());
        nonces.pop_back();
        return n;
      }
    }
    // The lock has been released by now; send would otherwise deadlock on it.
    net::ClientRequest req;
    req.method = "HEAD";
    req.url = newNonceUrl;
    auto res = send(req);
    if (!res) return fail("acme: error getting nonce: " + res.err());
    const std::string* n = res->header("replay-nonce");
    if (!n || n->empty()) return fail("acme: server did not respond with a proper nonce header");
    // send() kept it in the pool too; take it back out.
    std::lock_guard lock(nonceMu);
    auto it = std::find(nonces.begin(), nonces.end(), *n);
    if (it != nonces.end()) nonces.erase(it);
    return *n;
  }

  // A signed POST; `payload` empty is POST-as-GET. Problems (status >= 400)
  // become errors, except that badNonce is retried with a fresh nonce.
  Result<net::ClientResponse> post(const std::string& url, const std::string& payload,
                                   bool useJwk = false, const char* accept = nullptr) {
    // With badNonceRetries at 3, up to four requests are sent. The body is signed again on each
    // pass because the nonce is part of what is signed.
    for (int attempt = 0;; ++attempt) {
      auto n = nonce();
      if (!n) return n.error();
      // A new account request has no account URL to name yet, so useJwk passes an empty one.
      auto body = signJws(key, {*n, url, useJwk ? std::string() : kid, payload});
      if (!body) return fail("acme: failed to sign request: " + body.err());
      net::ClientRequest req;
      req.method = "POST";
      req.url = url;
      req.headers.emplace_back("Content-Type", "application/jose+json");
      if (accept) req.headers.emplace_back("Accept", accept);
      req.body = std::move(*body);
      auto res = send(req);
      if (!res) return res.error();
      if (res->status < 400) return res;
      json problem = json::parse(res->body, nullptr, false);
      std::string type = problem.is_object() ? str(problem, "type") : std::string();
      // An answer that is not a JSON object, such as a proxy's HTML page, is reported whole as the
      // detail.
      std::string detail = problem.is_object() ? str(problem, "detail") : res->body;
      // The rejecting answer normally carries a nonce, which send has put at the end of the pool,
      // so the next pass picks it first.
      if (type == kBadNonce && attempt < config.badNonceRetries) continue;
      return fail(
          fmt::format("acme: error: {} :: POST :: {} :: {} :: {}", res->status, url, type, detail));
    }
  }

  // Shared by registration and lookup by key. The account URL comes from the Location header, not
  // the body, and kid changes only once the whole answer has proved usable.
  Result<RegistrationResource> newAccount(const json& payload) {
    auto res = post(newAccountUrl, payload.dump(), true);
    if (!res) return res.error();
    auto j = parseJson(*res, newAccountUrl);
    if (!j) return j.error();
    const std::string* location = res->header("location");
    if (!location || location->empty()) return fail("acme: the account has no location");
    kid = *location;
    return RegistrationResource{accountBody(*j), *location};
  }

  // Polls `url` (POST-as-GET) until `done` says so or the deadline passes,
  // honouring Retry-After within bounds.
  Result<json> poll(const std::string& url, Clock::time_point deadline, const char* what,
                    const std::function<Result<bool>(const json&)>& done) {
    milliseconds wait = kFirstPoll;
    for (;;) {
      auto res = post(url, "");
      if (!res) return res.error();
      auto j = parseJson(*res, url);
      if (!j) return j.error();
      auto finished = done(*j);
      if (!finished) return finished.error();
      if (*finished) return j;
      milliseconds next = wait;
      if (const std::string* ra = res->header("retry-after")) {
        milliseconds asked = retryAfter(*ra, std::time(nullptr));
        // A usable Retry-After replaces this one wait, even with 0, which polls again at once. The
        // client's own backoff goes on growing underneath.
        if (asked.count() >= 0) next = std::min(asked, kLongestPoll);
      }
      auto now = Clock::now();
      // Fails before sleeping if the next poll would start past the deadline, so no time is spent
      // on a wait that cannot help. At least one request is always made.
      if (now + next > deadline)
        return fail(fmt::format("acme: {} did not complete in time ({})", what, url));
      std::this_thread::sleep_for(next);
      // Without Retry-After the waits run 200, 400, 800, 1600 and then 2000 ms each.
      wait = std::min(wait * 2, milliseconds(2000));
    }
  }

  // Proves control of one name. The file must be in place before answerAndWait runs, because
  // answering the challenge invites the server to fetch it.
  Status authorize(const std::string& authzUrl) {
    auto res = post(authzUrl, "");
    if (!res) return res.error();
    auto authz = parseJson(*res, authzUrl);
    if (!authz) return authz.error();
    // Servers may reuse an earlier proof; then no file is written and no provider is needed.
    if (str(*authz, "status") == "valid") return {};
    std::string domain;
    if (auto id = authz->find("identifier"); id != authz->end() && id->is_object())
      domain = str(*id, "value");
    json challenge;
    if (auto cs = authz->find("challenges"); cs != authz->end() && cs->is_array())
      for (const auto& c : *cs)
        if (c.is_object() && str(c, "type") == "http-01") challenge = c;
    if (challenge.is_null())
      return fail(fmt::format("acme: the server offers no http-01 challenge for {}", domain));
    if (!http01) return fail("acme: no http-01 provider is set");
    std::string token = str(challenge, "token");
    // Joins the token to the account key, so the served file proves control for this account only.
    auto keyAuth = keyAuthorization(token, key);
    if (!keyAuth) return keyAuth.error();
    if (Status st = http01->present(domain, token, *keyAuth); !st)
      return fail(fmt::format("acme: error presenting token for {}: {}", domain, st.err()));
    Status result = answerAndWait(authzUrl, str(challenge, "url"), domain);
    // The file is removed whatever the outcome; a failed removal does not
    // undo a valid authorisation.
    (void)http01->cleanUp(domain, token);
    return result;
  }

  Status answerAndWait(const std::string& authzUrl, const std::string& challengeUrl,
                       const std::string& domain) {
    // The empty JSON object tells the server to start validating; an empty payload would merely
    // read the challenge.
    auto res = post(challengeUrl, "{}");
    if (!res) return res.error();
    // The time allowed starts once the server has taken the answer, so presenting the file does
    // not use it up.
    auto deadline = Clock::now() + config.authorizationTimeout;
    auto authz = poll(authzUrl, deadline, "authorization", [&](const json& a) -> Result<bool> {
      std::string status = str(a, "status");
      if (status == "valid") return true;
      if (status == "pending" || status == "processing") return false;
      // Any other status, such as "invalid", is final. The cause is recorded on the challenges, so
      // the last error found there goes into the message.
      std::string why;
      if (auto cs = a.find("challenges"); cs != a.end() && cs->is_array())
        for (const auto& c : *cs)
          if (c.is_object() && c.contains("error") && c["error"].is_object())
            why = str(c["error"], "type") + " :: " + str(c["error"], "detail");
      return fail(fmt::format("acme: authorization for {} is {}: {}", domain, status, why));
    });
    if (!authz) return authz.error();
    return {};
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as its unique_ptr needs to delete it.
Client::~Client() = default;

// Contacts the server at once, so a client that exists has its resource URLs. A non-empty
// accountUrl lets the caller skip registration.
Result<std::unique_ptr<Client>> Client::New(ClientConfig config, EVP_PKEY* key, std::string email,
                                            std::string accountUrl) {
  if (!key) return fail("private key was required");
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->key = key;
  impl->email = std::move(email);
  impl->kid = std::move(accountUrl);
  net::ClientRequest req;
  req.url = impl->config.directoryUrl;
  auto res = impl->send(req);
  if (!res) return fail(fmt::format("get directory at '{}': {}", req.url, res.err()));
  if (res->status != 200)
    return fail(fmt::format("get directory at '{}': status {}", req.url, res->status));
  auto dir = parseJson(*res, req.url);
  if (!dir) return fail(fmt::format("get directory at '{}': {}", req.url, dir.err()));
  impl->newNonceUrl = str(*dir, "newNonce");
  impl->newAccountUrl = str(*dir, "newAccount");
  impl->newOrderUrl = str(*dir, "newOrder");
  if (impl->newNonceUrl.empty() || impl->newAccountUrl.empty() || impl->newOrderUrl.empty())
    return fail(fmt::format("get directory at '{}': the directory lacks a resource URL", req.url));
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// Needed before obtain unless every authorisation is already valid. A provider set earlier is
// destroyed.
void Client::setHttp01Provider(std::unique_ptr<Http01Provider> provider) {
  impl_->http01 = std::move(provider);
}

Result<RegistrationResource> Client::registerAccount(bool termsAgreed) {
  json payload = json::object();
  // Without an email the contact member is left out altogether, as it is optional in ACME.
  if (!impl_->email.empty()) payload["contact"] = json::array({"mailto:" + impl_->email});
  payload["termsOfServiceAgreed"] = termsAgreed;
  return impl_->newAccount(payload);
}

// Recovers the account URL when only the key is at hand. The server answers with an error if the
// key has no account, and creates none.
Result<RegistrationResource> Client::resolveAccountByKey() {
  return impl_->newAccount(json{{"onlyReturnExisting", true}});
}

Result<Resource> Client::obtain(const std::vector<std::string>& domains) {
  Impl& c = *impl_;
  if (domains.empty()) return fail("no domains to obtain a certificate for");
  if (c.kid.empty()) return fail("acme: the account is not registered");
  json ids = json::array();
  for (const auto& d : domains)
    ids.push_back({{"type", "dns"}, {"value", d}});
  auto res = c.post(c.newOrderUrl, json{{"identifiers", ids}}.dump());
  if (!res) return res.error();
  auto order = parseJson(*res, c.newOrderUrl);
  if (!order) return order.error();
  const std::string* orderUrlp = res->header("location");
  if (!orderUrlp || orderUrlp->empty()) return fail("acme: the order has no location");
  const std::string orderUrl = *orderUrlp;

  if (auto authzs = order->find("authorizations"); authzs != order->end() && authzs->is_array())
    for (const auto& a : *authzs) {
      if (!a.is_string()) continue;
      // Names are authorised one after another, and the first failure abandons the order.
      if (Status st = c.authorize(a.get<std::string>()); !st) return st.error();
    }

  // A new key for each certificate, separate from the account key. It is made after the
  // authorisations, so a failed proof does not pay for RSA generation.
  auto certKey = generateRsa(c.config.certificateKeyBits);
  if (!certKey) return certKey.error();
  auto csr = makeCsr(certKey->get(), domains.front());
  if (!csr) return csr.error();

  // Shared by both polls below: with 30 s allowed, an order that takes 10 s to become ready leaves
  // 20 s for the certificate.
  auto deadline = Clock::now() + c.config.certificateTimeout;
  // The order may still be settling its authorisations; finalising needs "ready".
  auto ready = c.poll(orderUrl, deadline, "order", [](const json& o) -> Result<bool> {
    std::string status = str(o, "status");
    if (status == "ready" || status == "valid") return true;
    if (status == "pending" || status == "processing") return false;
    return fail("acme: the order is " + status);
  });
  if (!ready) return ready.error();
  std::string finalizeUrl = str(*ready, "finalize");
  // An order already "valid" has been finalised, and the protocol accepts a CSR only in the
  // "ready" state.
  if (str(*ready, "status") == "ready") {
    auto fin = c.post(finalizeUrl, json{{"csr", base64url(*csr)}}.dump());
    if (!fin) return fin.error();
  }
  auto valid = c.poll(orderUrl, deadline, "certificate", [](const json& o) -> Result<bool> {
    std::string status = str(o, "status");
    // A valid order without its certificate URL counts as unfinished, so the download below never
    // gets an empty URL.
    if (status == "valid") return !str(o, "certificate").empty();
    // "ready" may still be seen just after finalising, so it means wait here, whereas the first
    // poll stops on it.
    if (status == "ready" || status == "processing") return false;
    return fail("acme: the order is " + status);
  });
  if (!valid) return valid.error();
  std::string certUrl = str(*valid, "certificate");
  auto download = c.post(certUrl, "", false, "application/pem-certificate-chain");
  if (!download) return download.error();
  auto chain = splitChain(download->body);
  if (!chain) return chain.error();
  auto keyPem = privateKeyPem(certKey->get());
  if (!keyPem) return keyPem.error();
  auto csrPem = pemEncode("CERTIFICATE REQUEST", *csr);
  if (!csrPem) return csrPem.error();

  Resource r;
  r.domain = domains.front();
  r.certUrl = certUrl;
  r.certStableUrl = certUrl;
  // The key exists nowhere else once this function returns, so the caller must store it along with
  // the certificate.
  r.privateKey = std::move(*keyPem);
  r.certificate = std::move(chain->first);
  r.issuerCertificate = std::move(chain->second);
  r.csr = std::move(*csrPem);
  return r;
}

}  // namespace zelta::vantor::acme
