/*
 * Keeps ACME accounts, their private keys and issued certificates as files below one store root.
 * AccountsStorage derives its paths from the directory URL's host and the user ID, and asks the
 * server for the account by key when the stored registration is missing or has no status.
 * CertificatesStorage spreads a Resource over several files named after the sanitised domain. The
 * saving methods create no folders, so these must exist first, through GetPrivateKey or
 * CreateRootFolder. storeLock guards account.json: LoadAccount takes it, while Save leaves it to
 * the caller.
 */
#include "vantor/acme/storage.h"

#include <idn2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"

namespace zelta::vantor::acme {
namespace {

using ojson = nlohmann::ordered_json;

// Our JSON files carry <, > and & escaped, like every JSON text the server
// writes.
std::string dumpTabs(const ojson& j) {
  // Indents by one tab per level, leaves non-ASCII text as it is, and replaces invalid UTF-8 where
  // the default would throw.
  return json::htmlSafe(j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace));
}

// The host of an absolute URL, or an error in the form of the URL parser.
Result<std::string> urlHost(const std::string& url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(
          fmt::format("parse {}: net/url: invalid control character in URL", log::quote(url)));
  auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0)
    return fail(fmt::format("parse {}: missing protocol scheme", log::quote(url)));
  // The host runs from after the :// to the first /, ? or #, and everything up to its last @ is
  // cut off as user information. The port stays, so localhost:14000/dir gives localhost:14000.
  std::string rest = url.substr(scheme + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  return host;
}

std::string pathJoin(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// There are three outcomes: false with *err 0 when the path exists, true with ENOENT when it does
// not, and false with another errno when stat could not tell. Only *err separates the first from
// the last.
bool isNotExist(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    *err = 0;
    return false;
  }
  *err = errno;
  return errno == ENOENT;
}

std::string errorValue(const std::string& text) {
  return "&zelta.Error{msg:" + log::quote(text) + "}";
}

ojson encodeBody(const AccountBody& b) {
  ojson j = ojson::object();
  if (!b.status.empty()) j["status"] = b.status;
  if (!b.contact.empty()) j["contact"] = b.contact;
  if (b.termsOfServiceAgreed) j["termsOfServiceAgreed"] = true;
  if (!b.orders.empty()) j["orders"] = b.orders;
  if (b.onlyReturnExisting) j["onlyReturnExisting"] = true;
  if (!b.externalAccountBinding.empty()) {
    // The binding is held as text but written as nested JSON. Parsing without exceptions means
    // that an unparsable value is dropped and the rest of the body is still encoded.
    ojson raw = ojson::parse(b.externalAccountBinding, nullptr, false);
    if (!raw.is_discarded()) j["externalAccountBinding"] = raw;
  }
  return j;
}

// The key must be present: the handler looks it up again to name the JSON type it found, and that
// lookup would throw for a missing key. Callers check for presence and null first.
template <class T>
Result<T> member(const ojson& j, const char* key, const char* type) {
  try {
    return j.at(key).get<T>();
  } catch (const std::exception&) {
    return fail(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                            std::string(j.at(key).type_name()), key, type));
  }
}

}  // namespace

// There is one lock for the whole process. It is allocated on first use and never freed, so code
// still running during static destruction can use it.
std::shared_mutex& storeLock() {
  static std::shared_mutex* lock = new std::shared_mutex;
  return *lock;
}

// ---------------------------------------------------------------------------
// account.json

std::string encodeAccount(const Account& account) {
  ojson j = ojson::object();
  // The private key is not part of this JSON; GetPrivateKey keeps it in a file of its own.
  j["email"] = account.Email;
  if (account.Registration) {
    ojson reg = ojson::object();
    reg["body"] = encodeBody(account.Registration->body);
    if (!account.Registration->uri.empty()) reg["uri"] = account.Registration->uri;
    j["registration"] = reg;
  } else {
    j["registration"] = nullptr;
  }
  return dumpTabs(j);
}

// Strict about the frame and lenient about the body: a wrong type for email, registration or uri
// is an error, while a body member of the wrong type is skipped and keeps its default. Null counts
// as absent for email, registration and uri.
Result<Account> decodeAccount(const std::string& text) {
  ojson j;
  try {
    j = ojson::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object())
    return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into an account");
  Account a;
  if (j.contains("email") && !j["email"].is_null()) {
    auto e = member<std::string>(j, "email", "string");
    if (!e) return e.error();
    a.Email = *e;
  }
  if (j.contains("registration") && !j["registration"].is_null()) {
    const ojson& r = j["registration"];
    if (!r.is_object())
      return fail("json: cannot unmarshal " + std::string(r.type_name()) +
                  " into field registration of type object");
    RegistrationResource reg;
    if (r.contains("uri") && !r["uri"].is_null()) {
      auto u = member<std::string>(r, "uri", "string");
      if (!u) return u.error();
      reg.uri = *u;
    }
    if (r.contains("body") && r["body"].is_object()) {
      const ojson& b = r["body"];
      if (b.contains("status") && b["status"].is_string()) reg.body.status = b["status"];
      if (b.contains("contact") && b["contact"].is_array())
        for (const auto& c : b["contact"])
          if (c.is_string()) reg.body.contact.push_back(c.get<std::string>());
      if (b.contains("termsOfServiceAgreed") && b["termsOfServiceAgreed"].is_boolean())
        reg.body.termsOfServiceAgreed = b["termsOfServiceAgreed"];
      if (b.contains("orders") && b["orders"].is_string()) reg.body.orders = b["orders"];
      if (b.contains("onlyReturnExisting") && b["onlyReturnExisting"].is_boolean())
        reg.body.onlyReturnExisting = b["onlyReturnExisting"];
      if (b.contains("externalAccountBinding") && !b["externalAccountBinding"].is_null())
        reg.body.externalAccountBinding = b["externalAccountBinding"].dump();
    }
    // This is set even when the body was missing or unusable; LoadAccount then sees the empty
    // status and asks the server.
    a.Registration = std::move(reg);
  }
  return a;
}

// ---------------------------------------------------------------------------
// Keys and folders

Status createNonExistingFolder(const std::string& path) {
  int err = 0;
  if (isNotExist(path, &err)) {
    std::string cur;
    size_t pos = 0;
    // Works one level at a time: store/accounts/x leads to mkdir for store, store/accounts and
    // store/accounts/x. Searching from pos + 1 steps over a leading slash, so the root itself is
    // not tried. EEXIST is accepted because a parent may already be there or another thread may
    // have just made it.
    while (pos != std::string::npos) {
      pos = path.find('/', pos + 1);
      cur = path.substr(0, pos);
      if (cur.empty()) continue;
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("mkdir {}: {}", cur, errnoText(errno)));
    }
    return {};
  }
  if (err != 0) return fail(fmt::format("stat {}: {}", path, errnoText(err)));
  return {};
}

Result<PkeyPtr> generatePrivateKey(const std::string& path, const std::string& keyType) {
  // The result starts as an error, so an unlisted keyType falls through to the return below with
  // this message.
  Result<PkeyPtr> key = fail("invalid KeyType: " + keyType);
  if (keyType == "P256") {
    key = generateEcP256();
  } else if (keyType == "2048" || keyType == "4096") {
    key = generateRsa(std::atoi(keyType.c_str()));
  }
  if (!key) return key.error();
  auto pem = privateKeyPem(key->get());
  if (!pem) return pem.error();
  if (Status st = writeFile(path, *pem, 0666); !st) return st.error();
  return key;
}

Result<PkeyPtr> loadPrivateKey(const std::string& path) {
  auto data = acme::readFile(path);
  if (!data) return data.error();
  // Only the first PEM block counts, and its label picks the parser. A file without a block and
  // one with another label, such as PRIVATE KEY, end in the same error.
  auto block = firstPemBlock(*data);
  if (block && block->type == "EC PRIVATE KEY") return parseSec1(block->der);
  if (block && block->type == "RSA PRIVATE KEY") return parsePkcs1(block->der);
  return fail("unknown private key type");
}

Result<RegistrationResource> tryRecoverRegistration(const ClientConfig& client, EVP_PKEY* key) {
  // A throw-away user that holds only the key: the server finds the account by it.
  ClientConfig c = client;
  // The copy keeps the caller's directory URL, CA file, transport and other settings; these three
  // go back to the values ClientConfig starts with.
  c.certificateKeyBits = 2048;
  c.certificateTimeout = std::chrono::seconds(30);
  c.userAgent = kUserAgent;
  auto cl = Client::New(std::move(c), key, "", "");
  if (!cl) return cl.error();
  return (*cl)->resolveAccountByKey();
}

// ---------------------------------------------------------------------------
// AccountsStorage

Result<AccountsStorage> AccountsStorage::NewAccountsStorage(const std::string& userID,
                                                            const ClientConfig& client,
                                                            const std::string& storeRoot) {
  auto host = urlHost(client.directoryUrl);
  if (!host) return host.error();
  std::string server = *host;
  // The colon before a port becomes an underscore, so servers on different ports get different
  // folders. With root store, host localhost:14000 and user u1, the key folder is
  // store/accounts/localhost_14000/u1/keys.
  for (char& c : server)
    if (c == ':') c = '_';
  AccountsStorage s;
  s.userID_ = userID;
  s.client_ = client;
  s.rootPath_ = pathJoin(storeRoot, "accounts");
  s.rootUserPath_ = pathJoin(pathJoin(s.rootPath_, server), userID);
  s.keysPath_ = pathJoin(s.rootUserPath_, "keys");
  s.accountFilePath_ = pathJoin(s.rootUserPath_, "account.json");
  return s;
}

bool AccountsStorage::ExistsAccountFilePath() const {
  struct stat st {};
  return ::stat(accountFilePath_.c_str(), &st) == 0;
}

Status AccountsStorage::createKeysFolder() const {
  // This also creates the folder that holds account.json, as keysPath_ lies directly below
  // rootUserPath_.
  if (Status st = createNonExistingFolder(keysPath_); !st)
    return fail(
        fmt::format("Could not check/create directory for account {}: {}", userID_, st.err()));
  return {};
}

// keyType matters only when no key file exists; a stored key is loaded whatever keyType says. A
// stat error other than a missing file also leads to the load, which then reports its own reason.
Result<PkeyPtr> AccountsStorage::GetPrivateKey(const std::string& keyType) const {
  const std::string path = pathJoin(keysPath_, userID_ + ".key");
  int err = 0;
  if (isNotExist(path, &err)) {
    // A failure here shows again, with its reason, when the key is written.
    (void)createKeysFolder();
    auto key = generatePrivateKey(path, keyType);
    if (!key)
      return fail(fmt::format("Could not generate RSA private account key for account {}: {}",
                              userID_, key.err()));
    return key;
  }
  auto key = loadPrivateKey(path);
  if (!key)
    return fail(fmt::format("Could not load RSA private key from file {}: {}", path, key.err()));
  return key;
}

Status AccountsStorage::Save(const Account& account) const {
  // No lock is taken here, so a caller must hold storeLock exclusively when others may use the
  // file. Taking it here would deadlock LoadAccount, which already holds it during this call.
  return writeFile(accountFilePath_, encodeAccount(account), 0600);
}

Result<Account> AccountsStorage::LoadAccount(std::shared_ptr<EVP_PKEY> key) const {
  Result<std::string> text = fail("");
  {
    // A concurrent registration may be rewriting the file right now.
    std::shared_lock lock(storeLock());
    text = acme::readFile(accountFilePath_);
  }
  if (!text)
    return fail(fmt::format("Could not load file for account {}: {}", userID_, text.err()));
  auto account = decodeAccount(*text);
  if (!account)
    return fail(fmt::format("Could not parse file for account {}: {}", userID_, account.err()));
  account->key = std::move(key);
  // The server is asked with no lock held, so a slow reply does not block other users of the
  // store; the exclusive lock covers only the rewrite. If that save fails, the load fails too,
  // although the registration was found.
  if (!account->Registration || account->Registration->body.status.empty()) {
    auto reg = tryRecoverRegistration(client_, account->key.get());
    if (!reg)
      return fail(fmt::format("Could not load account for {}. Registration is nil: {}", userID_,
                              errorValue(reg.err())));
    account->Registration = std::move(*reg);
    std::unique_lock lock(storeLock());
    if (Status st = Save(*account); !st)
      return fail(fmt::format("Could not save account for {}. Registration is nil: {}", userID_,
                              errorValue(st.err())));
  }
  return account;
}

// ---------------------------------------------------------------------------
// CertificatesStorage

CertificatesStorage::CertificatesStorage(const std::string& storeRoot)
    : rootPath_(pathJoin(storeRoot, "certificates")) {}

Status CertificatesStorage::CreateRootFolder() const {
  if (Status st = createNonExistingFolder(rootPath_); !st)
    return fail("Could not check/create path: " + st.err());
  return {};
}

std::string CertificatesStorage::GetFileName(const std::string& domain,
                                             const std::string& extension) const {
  return pathJoin(rootPath_, sanitizedDomain(domain) + extension);
}

Result<std::string> CertificatesStorage::ReadFile(const std::string& domain,
                                                  const std::string& extension) const {
  return acme::readFile(GetFileName(domain, extension));
}

Status CertificatesStorage::WriteFile(const std::string& domain, const std::string& extension,
                                      const std::string& data) const {
  return acme::writeFile(GetFileName(domain, extension), data, 0600);
}

Status CertificatesStorage::SaveResource(const Resource& r) const {
  const std::string& domain = r.domain;
  if (Status st = WriteFile(domain, ".crt", r.certificate); !st)
    return fail(fmt::format("Unable to save Certificate for domain {}\n\t{}", domain, st.err()));
  if (!r.issuerCertificate.empty())
    if (Status st = WriteFile(domain, ".issuer.crt", r.issuerCertificate); !st)
      return fail(
          fmt::format("Unable to save IssuerCertificate for domain {}\n\t{}", domain, st.err()));
  if (!r.privateKey.empty()) {
    if (Status st = WriteCertificateFiles(domain, r); !st)
      return fail(fmt::format("Unable to save PrivateKey for domain {}\n\t{}", domain, st.err()));
  } else if (pem_) {
    // The .pem file joins certificate and key, so it cannot be made without a key.
    return fail(fmt::format(
        "Unable to save PEM or PFX without private key for domain {}. Are you using a CSR?",
        domain));
  }
  // Only the domain and the two URLs go into the .json file. The csr is not stored, so
  // ReadResource leaves it empty.
  ojson meta = ojson::object();
  meta["domain"] = r.domain;
  meta["certUrl"] = r.certUrl;
  meta["certStableUrl"] = r.certStableUrl;
  if (Status st = WriteFile(domain, ".json", dumpTabs(meta)); !st)
    return fail(fmt::format("Unable to save CertResource for domain {}\n\t{}", domain, st.err()));
  return {};
}

Status CertificatesStorage::WriteCertificateFiles(const std::string& domain,
                                                  const Resource& r) const {
  if (Status st = WriteFile(domain, ".key", r.privateKey); !st)
    return fail("unable to save key file: " + st.err());
  // The combined file holds the certificate first and the key after it; the issuer chain is not
  // included.
  if (pem_)
    if (Status st = WriteFile(domain, ".pem", r.certificate + r.privateKey); !st)
      return fail("unable to save PEM file: " + st.err());
  return {};
}

Result<Resource> CertificatesStorage::ReadResource(const std::string& domain) const {
  auto meta = ReadFile(domain, ".json");
  if (!meta)
    return fail(
        fmt::format("Error while loading the meta data for domain {}\n\t{}", domain, meta.err()));
  ojson j = ojson::parse(*meta, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return fail(fmt::format("Error while marshaling the meta data for domain {}\n\t{}", domain,
                            j.is_discarded() ? "invalid JSON" : "not a JSON object"));
  Resource r;
  // Missing members and members that are not strings read as empty text, so only an unparsable or
  // non-object file is an error.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.domain = text("domain");
  r.certUrl = text("certUrl");
  r.certStableUrl = text("certStableUrl");
  auto cert = ReadFile(domain, ".crt");
  if (!cert)
    return fail(
        fmt::format("Error while reading certificate for domain {}\n\t{}", domain, cert.err()));
  r.certificate = std::move(*cert);
  auto issuer = ReadFile(domain, ".issuer.crt");
  if (!issuer)
    return fail(fmt::format("Error while reading IssuerCertificate for domain {}\n\t{}", domain,
                            issuer.err()));
  r.issuerCertificate = std::move(*issuer);
  auto key = ReadFile(domain, ".key");
  if (!key)
    return fail(
        fmt::format("Error while reading private key for domain {}\n\t{}", domain, key.err()));
  r.privateKey = std::move(*key);
  return r;
}

// ---------------------------------------------------------------------------

std::string sanitizedDomain(const std::string& domain) {
  std::string d = domain;
  for (char& c : d) {
    // These replacements turn *.example.com into _.example.com and host:80 into host-80.
    if (c == ':') c = '-';
    if (c == '*') c = '_';
  }
  // ASCII labels pass as they are; only labels with other characters are
  // converted, so "_" and the like survive as they did before conversion.
  std::string out;
  size_t start = 0;
  for (;;) {
    // Splits at each dot and puts the dots back afterwards, so empty labels and a trailing dot
    // survive: a..b stays a..b.
    size_t dot = d.find('.', start);
    std::string label = d.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool ascii = true;
    for (char c : label)
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) {
      out += label;
    } else {
      char* converted = nullptr;
      // Takes a UTF-8 label and gives its xn-- form, so bücher becomes xn--bcher-kva. A single
      // label that cannot be converted makes the whole result empty.
      if (idn2_to_ascii_8z(label.c_str(), &converted, IDN2_NONTRANSITIONAL) != IDN2_OK) {
        idn2_free(converted);
        return {};
      }
      out += converted;
      idn2_free(converted);
    }
    if (dot == std::string::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace zelta::vantor::acme
