#include "vantor/acme/acme.h"

#include <arpa/inet.h>
#include <libpsl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/core.h>

#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "net/form.h"
#include "vantor/acme/client.h"
#include "vantor/acme/crypto.h"
#include "vantor/acme/storage.h"
#include "vantor/api/answer.h"

namespace zelta::vantor::acme {
namespace {

using api::answerErr;

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

const psl_ctx_t* publicSuffixList() {
  // Debian's list file (ICANN and private sections), else the built-in copy.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p ? p : psl_builtin();
  }();
  return psl;
}

bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The answer up to the ttl's value: {"cert":...,"key":...,"ttl":
std::string certAnswerHead(const std::string& cert, const std::string& issuer,
                           const std::string& key) {
  std::string body;
  body.reserve(cert.size() + issuer.size() + key.size() + 128);
  body = "{\"cert\":";
  json::appendQuoted(body, cert + "\n" + issuer);
  body += ",\"key\":";
  json::appendQuoted(body, key);
  body += ",\"ttl\":";
  return body;
}

void answerCert(net::Response& res, std::string head, double ttl) {
  head += json::formatDouble(ttl);
  head += '}';
  api::answerJson(res, std::move(head));
}

void answerCert(net::Response& res, const std::string& cert, const std::string& issuer,
                const std::string& key, double ttl) {
  answerCert(res, certAnswerHead(cert, issuer, key), ttl);
}

// The engine asks for the same few names on every TLS handshake it sees. A
// name's stored set, once read and parsed, is kept in memory and answered
// from there until anything in the certificate directory changes: the
// directory is watched with inotify, and every lookup first takes the events
// queued so far, so a file replaced, renamed or removed before a request is
// seen by it. Without a watch nothing is kept.
struct WarmSet {
  std::string head;  // certAnswerHead of the set
  int64_t notAfter = 0;
};

class WarmSets {
 public:
  WarmSets() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  // Watches `dir` from now on. Returns the generation to hand to put() for
  // sets read from `dir` after this call, or -1 when it cannot be watched.
  int64_t watch(const std::string& dir) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return -1;
    drainLocked();
    if (!watched_.count(dir)) {
      int wd = ::inotify_add_watch(fd_, dir.c_str(), kEvents);
      if (wd < 0) return -1;
      watched_[dir] = wd;
    }
    return generation_;
  }

  std::shared_ptr<const WarmSet> find(const std::string& key) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return nullptr;
    drainLocked();
    auto it = sets_.find(key);
    return it == sets_.end() ? nullptr : it->second;
  }

  // Keeps `set` unless the directory changed since watch() gave `generation`.
  void put(const std::string& key, std::shared_ptr<const WarmSet> set, int64_t generation) {
    std::lock_guard lock(mu_);
    drainLocked();
    if (generation < 0 || generation != generation_) return;
    // Names come from the engine's clients; a flood of distinct ones must not
    // grow this without end.
    if (sets_.size() >= kMax && !sets_.count(key)) sets_.clear();
    sets_[key] = std::move(set);
  }

  void drop(const std::string& key) {
    std::lock_guard lock(mu_);
    sets_.erase(key);
  }

 private:
  static constexpr size_t kMax = 4096;
  static constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF;

  // Any queued event forgets every set. A watch the kernel dropped (its
  // directory gone) is forgotten too, so the next watch() adds it again.
  void drainLocked() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      sets_.clear();
      ++generation_;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          for (auto it = watched_.begin(); it != watched_.end(); ++it) {
            if (it->second != ev->wd) continue;
            if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(fd_, ev->wd);
            watched_.erase(it);
            break;
          }
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  std::mutex mu_;
  int fd_;
  int64_t generation_ = 0;
  std::unordered_map<std::string, int> watched_;
  std::unordered_map<std::string, std::shared_ptr<const WarmSet>> sets_;
};

// Whether the files of a stored set are plain files: a change behind a
// symbolic link would not show in the directory's events.
bool plainFiles(const CertificatesStorage& certs, const std::string& sni) {
  for (const char* ext : {".json", ".crt", ".issuer.crt", ".key"}) {
    struct stat st {};
    if (::lstat(certs.GetFileName(sni, ext).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return false;
  }
  return true;
}

WarmSets& warmSets() {
  static auto* sets = new WarmSets;
  return *sets;
}

std::string warmKey(const Settings& settings, const std::string& sni) {
  return settings.storeRoot + '\0' + sni;
}

void secondsNow(int64_t& sec, int32_t& nsec) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  sec = ns / 1000000000;
  nsec = static_cast<int32_t>(ns % 1000000000);
}

double ttlOf(int64_t notAfter) {
  int64_t sec;
  int32_t nsec;
  secondsNow(sec, nsec);
  return static_cast<double>(notAfter - addOneMonth(sec)) - static_cast<double>(nsec) / 1e9;
}

// Answers a warm set still valid for more than a month; false otherwise,
// with nothing answered.
bool answerWarm(const Settings& settings, const std::string& sni, net::Response& res) {
  auto set = warmSets().find(warmKey(settings, sni));
  if (!set) return false;
  double ttl = ttlOf(set->notAfter);
  if (ttl <= 0) return false;
  answerCert(res, set->head, ttl);
  return true;
}

ClientConfig clientConfig(const Settings& s) {
  ClientConfig c;
  c.directoryUrl = s.directoryUrl;
  c.caFile = s.caFile;
  c.certificateKeyBits = 2048;
  c.certificateTimeout = std::chrono::seconds(30);
  return c;
}

// OpenSSL 3 spends a few hundred microseconds parsing a certificate, most of
// it on the public key that only the end date is wanted beside; the end date
// of a DER text once parsed is remembered. The files are still read on every
// request, so a replaced certificate is seen at once, and a DER that fails to
// parse is parsed (and reported) again each time.
Result<int64_t> notAfterOfDer(const std::string& der) {
  static constexpr size_t kRemembered = 1024;
  static std::mutex* mu = new std::mutex;
  static auto* seen = new std::unordered_map<std::string, int64_t>;
  {
    std::lock_guard lock(*mu);
    if (auto it = seen->find(der); it != seen->end()) return it->second;
  }
  auto cert = parseCertificate(der);
  if (!cert) return cert.error();
  auto end = notAfter(cert->get());
  if (!end) return end.error();
  std::lock_guard lock(*mu);
  if (seen->size() >= kRemembered) seen->clear();
  seen->emplace(der, *end);
  return *end;
}

}  // namespace

Settings settingsFor(const std::string& root) {
  Settings s;
  s.storeRoot = root + "web/";
  s.directoryUrl = envOr("ZELTA_ACME_DIRECTORY", kLetsEncryptDirectory);
  s.webRoot = envOr("ZELTA_ACME_WEBROOT", kWebRoot);
  s.caFile = envOr("ZELTA_ACME_CA_FILE", "");
  return s;
}

bool validSni(const std::string& sni) {
  if (sni.size() < 4 || sni.size() > 64) return false;
  for (char c : sni)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.')) return false;
  return true;
}

int64_t addOneMonth(int64_t sec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mon += 1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

Result<double> certTTLAt(const std::string& pem, int64_t sec, int32_t nsec) {
  auto block = firstPemBlock(pem);
  if (!block) return fail("ErrSSLCertificateResolution");
  auto end = notAfterOfDer(block->der);
  if (!end) return end.error();
  return static_cast<double>(*end - addOneMonth(sec)) - static_cast<double>(nsec) / 1e9;
}

Result<double> certTTL(const std::string& pem) {
  int64_t sec;
  int32_t nsec;
  secondsNow(sec, nsec);
  return certTTLAt(pem, sec, nsec);
}

Result<std::string> registrableDomain(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.back() == '.' ||
      name.find("..") != std::string::npos)
    return fail(fmt::format("publicsuffix: empty label in domain {}", log::quote(name)));
  const char* r = psl_registrable_domain(publicSuffixList(), name.c_str());
  if (!r)
    return fail(fmt::format("publicsuffix: cannot derive eTLD+1 for domain {}", log::quote(name)));
  return std::string(r);
}

namespace {
const Settings& installedSettings() {
  static const Settings settings = settingsFor(GetRootDirectory());
  return settings;
}
}  // namespace

void GetACME(net::Request& req, net::Response& res) {
  getACME(installedSettings(), req, res);
}

bool GetACMEWarm(const net::Request& req, net::Response& res) {
  return getACMEWarm(installedSettings(), req, res);
}

bool getACMEWarm(const Settings& settings, const net::Request& req, net::Response& res) {
  // Refusals and misses are left to the full handler.
  if (req.peer != "127.0.0.1") return false;
  const std::string sni = net::queryValue(req, "sni");
  if (!validSni(sni) || isIPv4(sni)) return false;
  return answerWarm(settings, sni, res);
}

void getACME(const Settings& settings, const net::Request& req, net::Response& res) {
  // The TCP peer, never a header: only the engine on this host may ask.
  if (req.peer != "127.0.0.1") return answerErr(res, "your ip is not allowed");
  const std::string sni = net::queryValue(req, "sni");
  if (!validSni(sni)) return answerErr(res, "bad sni: " + sni);
  if (isIPv4(sni)) return answerErr(res, "acme doesn't support for ip: " + sni);

  CertificatesStorage certs(settings.storeRoot);
  if (Status st = certs.CreateRootFolder(); !st)
    return answerErr(res, "failed to create certsStorage: " + st.err());

  if (answerWarm(settings, sni, res)) return;
  {
    Result<Resource> stored = fail("");
    int64_t generation = -1;
    {
      std::shared_lock lock(storeLock());
      // Watched before reading: a change while the files are read is an event
      // that keeps what was read out of memory.
      generation = warmSets().watch(certs.rootPath());
      if (generation >= 0 && !plainFiles(certs, sni)) generation = -1;
      stored = certs.ReadResource(sni);
    }
    if (stored) {
      auto ttl = certTTL(stored->certificate);
      if (!ttl) return answerErr(res, "failed to parse local cert ttl: " + ttl.err());
      auto set = std::make_shared<WarmSet>();
      set->head =
          certAnswerHead(stored->certificate, stored->issuerCertificate, stored->privateKey);
      if (generation >= 0) {
        auto block = firstPemBlock(stored->certificate);
        auto end = block ? notAfterOfDer(block->der) : Result<int64_t>(fail(""));
        if (end) {
          set->notAfter = *end;
          warmSets().put(warmKey(settings, sni), set, generation);
        }
      }
      if (*ttl > 0) return answerCert(res, set->head, *ttl);
    }
  }

  auto domain = registrableDomain(sni);
  if (!domain) return answerErr(res, domain.err());
  const std::string email = "admin@" + *domain;
  const ClientConfig config = clientConfig(settings);
  auto accounts = AccountsStorage::NewAccountsStorage(email, config, settings.storeRoot);
  if (!accounts) return answerErr(res, accounts.err());

  std::shared_ptr<EVP_PKEY> key;
  {
    std::unique_lock lock(storeLock());
    auto k = accounts->GetPrivateKey("P256");
    if (!k) return answerErr(res, k.err());
    key.reset(k->release(), EVP_PKEY_free);
  }

  Account account;
  if (accounts->ExistsAccountFilePath()) {
    auto loaded = accounts->LoadAccount(key);
    if (!loaded) return answerErr(res, loaded.err());
    account = std::move(*loaded);
  } else {
    account.Email = email;
    account.key = key;
  }

  auto client = Client::New(config, account.GetPrivateKey(), account.GetEmail(),
                            account.Registration ? account.Registration->uri : std::string());
  if (!client) return answerErr(res, client.err());
  auto provider = WebrootProvider::New(settings.webRoot);
  if (!provider) return answerErr(res, provider.err());
  (*client)->setHttp01Provider(std::move(*provider));

  if (!account.Registration) {
    auto reg = (*client)->registerAccount(true);
    if (!reg) return answerErr(res, reg.err());
    account.Registration = std::move(*reg);
    std::unique_lock lock(storeLock());
    if (Status st = accounts->Save(account); !st) return answerErr(res, st.err());
  }

  auto issued = (*client)->obtain({sni});
  if (!issued) return answerErr(res, issued.err());
  {
    std::unique_lock lock(storeLock());
    warmSets().drop(warmKey(settings, sni));
    if (Status st = certs.SaveResource(*issued); !st) return answerErr(res, st.err());
  }
  auto ttl = certTTL(issued->certificate);
  if (!ttl) return answerErr(res, "failed to parse new cert ttl: " + ttl.err());
  answerCert(res, issued->certificate, issued->issuerCertificate, issued->privateKey, *ttl);
}

}  // namespace zelta::vantor::acme
