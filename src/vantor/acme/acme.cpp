#include "vantor/acme/acme.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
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

void answerCert(net::Response& res, const std::string& cert, const std::string& issuer,
                const std::string& key, double ttl) {
  std::string body = "{\"cert\":";
  json::appendQuoted(body, cert + "\n" + issuer);
  body += ",\"key\":";
  json::appendQuoted(body, key);
  body += ",\"ttl\":" + json::formatDouble(ttl) + "}";
  api::answerJson(res, std::move(body));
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
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return certTTLAt(pem, ns / 1000000000, static_cast<int32_t>(ns % 1000000000));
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

void GetACME(net::Request& req, net::Response& res) {
  static const Settings settings = settingsFor(GetRootDirectory());
  getACME(settings, req, res);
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

  {
    Result<Resource> stored = fail("");
    {
      std::shared_lock lock(storeLock());
      stored = certs.ReadResource(sni);
    }
    if (stored) {
      auto ttl = certTTL(stored->certificate);
      if (!ttl) return answerErr(res, "failed to parse local cert ttl: " + ttl.err());
      if (*ttl > 0)
        return answerCert(res, stored->certificate, stored->issuerCertificate, stored->privateKey,
                          *ttl);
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
    if (Status st = certs.SaveResource(*issued); !st) return answerErr(res, st.err());
  }
  auto ttl = certTTL(issued->certificate);
  if (!ttl) return answerErr(res, "failed to parse new cert ttl: " + ttl.err());
  answerCert(res, issued->certificate, issued->issuerCertificate, issued->privateKey, *ttl);
}

}  // namespace zelta::vantor::acme
