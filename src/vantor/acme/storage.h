#pragma once
// The on-disk store of ACME accounts (one per registrable domain) and of the
// certificates obtained, under <root>web/:
//
//   accounts/<server>/<user>/account.json        0600
//   accounts/<server>/<user>/keys/<user>.key     0666 less the umask
//   certificates/<name>.{crt,issuer.crt,key,pem,json}  0600
//
// The store has no lock of its own: callers hold storeLock() around it,
// shared for reads and exclusive for writes.

#include <optional>
#include <shared_mutex>
#include <string>

#include "core/result.h"
#include "vantor/acme/client.h"
#include "vantor/acme/crypto.h"

namespace zelta::vantor::acme {

// The one process-wide reader-writer lock over the store's files.
std::shared_mutex& storeLock();

// The ACME user: contact mailbox, registration and account key.
struct Account {
  std::string Email;
  std::optional<RegistrationResource> Registration;
  std::shared_ptr<EVP_PKEY> key;  // attached after loading, never stored

  const std::string& GetEmail() const { return Email; }
  EVP_PKEY* GetPrivateKey() const { return key.get(); }
  const std::optional<RegistrationResource>& GetRegistration() const { return Registration; }
};

// account.json: tab-indented, registration null or {"body":{...},"uri":...}.
std::string encodeAccount(const Account& account);
Result<Account> decodeAccount(const std::string& text);

class AccountsStorage {
 public:
  // `client` carries the directory URL (and, for tests, its extra trust);
  // `storeRoot` is <root>web/. Creates nothing.
  static Result<AccountsStorage> NewAccountsStorage(const std::string& userID,
                                                    const ClientConfig& client,
                                                    const std::string& storeRoot);

  bool ExistsAccountFilePath() const;
  // The account key, generated and written on first use ("P256" or "2048").
  // The caller holds the exclusive lock.
  Result<PkeyPtr> GetPrivateKey(const std::string& keyType) const;
  Status Save(const Account& account) const;
  // Reads account.json, attaches `key` and recovers a missing registration
  // from the server (saving it under the exclusive lock).
  Result<Account> LoadAccount(std::shared_ptr<EVP_PKEY> key) const;

  const std::string& userID() const { return userID_; }
  const std::string& rootPath() const { return rootPath_; }
  const std::string& rootUserPath() const { return rootUserPath_; }
  const std::string& keysPath() const { return keysPath_; }
  const std::string& accountFilePath() const { return accountFilePath_; }
  const std::string& server() const { return client_.directoryUrl; }

 private:
  AccountsStorage() = default;
  Status createKeysFolder() const;

  std::string userID_, rootPath_, rootUserPath_, keysPath_, accountFilePath_;
  ClientConfig client_;
};

class CertificatesStorage {
 public:
  explicit CertificatesStorage(const std::string& storeRoot);
  static CertificatesStorage NewCertificatesStorage(const std::string& storeRoot) {
    return CertificatesStorage(storeRoot);
  }

  Status CreateRootFolder() const;
  std::string GetFileName(const std::string& domain, const std::string& extension) const;
  Result<std::string> ReadFile(const std::string& domain, const std::string& extension) const;
  Status WriteFile(const std::string& domain, const std::string& extension,
                   const std::string& data) const;

  // Writes .crt, .issuer.crt, .key + .pem and .json, in that order. Exclusive lock.
  Status SaveResource(const Resource& resource) const;
  // Reads .json, .crt, .issuer.crt and .key, in that order. Shared lock.
  Result<Resource> ReadResource(const std::string& domain) const;
  Status WriteCertificateFiles(const std::string& domain, const Resource& resource) const;

  const std::string& rootPath() const { return rootPath_; }

 private:
  std::string rootPath_;
  bool pem_ = true;
};

// ":" -> "-", "*" -> "_", then the ASCII form of each internationalised
// label; the empty text when a label cannot be converted.
std::string sanitizedDomain(const std::string& domain);

// Writes a new key of `keyType` to `path` as one PEM block.
Result<PkeyPtr> generatePrivateKey(const std::string& path, const std::string& keyType);
// The key of the first PEM block of the file ("EC PRIVATE KEY" or "RSA PRIVATE KEY").
Result<PkeyPtr> loadPrivateKey(const std::string& path);
// The registration of the account that `key` belongs to.
Result<RegistrationResource> tryRecoverRegistration(const ClientConfig& client, EVP_PKEY* key);
// Creates `path` with its parents (0700) when it does not exist.
Status createNonExistingFolder(const std::string& path);

}  // namespace zelta::vantor::acme
