#pragma once
// A small ACME (RFC 8555) client: directory, nonces, signed requests with a
// retry on badNonce, account registration and lookup by key, and one
// certificate order solved by HTTP-01 through a web root.

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "net/client.h"

namespace zelta::vantor::acme {

inline constexpr const char* kUserAgent = "zelta-acme/1.1.1";

// The account object as the server returned it (the members this program keeps).
struct AccountBody {
  std::string status;
  std::vector<std::string> contact;
  bool termsOfServiceAgreed = false;
  std::string orders;
  bool onlyReturnExisting = false;
  std::string externalAccountBinding;  // raw JSON, empty when absent
};

// What registration gives back: the account object and the account URL.
struct RegistrationResource {
  AccountBody body;
  std::string uri;
};

// An issued certificate with its key and where the server keeps it.
struct Resource {
  std::string domain;
  std::string certUrl;
  std::string certStableUrl;
  std::string privateKey;         // PEM
  std::string certificate;        // PEM, the leaf only
  std::string issuerCertificate;  // PEM, the rest of the chain
  std::string csr;                // PEM
};

// Serves HTTP-01 key authorisations where the server will look for them.
class Http01Provider {
 public:
  virtual ~Http01Provider() = default;
  virtual Status present(const std::string& domain, const std::string& token,
                         const std::string& keyAuth) = 0;
  virtual Status cleanUp(const std::string& domain, const std::string& token) = 0;
};

// Writes each key authorisation to <dir>/.well-known/acme-challenge/<token>
// for the web server in front of `dir`, and removes it afterwards.
class WebrootProvider : public Http01Provider {
 public:
  static Result<std::unique_ptr<WebrootProvider>> New(const std::string& dir);
  Status present(const std::string& domain, const std::string& token,
                 const std::string& keyAuth) override;
  Status cleanUp(const std::string& domain, const std::string& token) override;

 private:
  explicit WebrootProvider(std::string dir) : dir_(std::move(dir)) {}
  std::string challengePath(const std::string& token) const;
  std::string dir_;
};

using Transport = std::function<Result<net::ClientResponse>(const net::ClientRequest&)>;

struct ClientConfig {
  std::string directoryUrl;
  // PEM roots trusted for the server's TLS besides the system's (tests only).
  std::string caFile;
  int certificateKeyBits = 2048;
  // How long the order may take from finalisation to a downloadable certificate.
  std::chrono::milliseconds certificateTimeout{30000};
  // How long one authorisation may take to be validated.
  std::chrono::milliseconds authorizationTimeout{60000};
  // Bound of every single exchange with the server.
  std::chrono::milliseconds requestTimeout{30000};
  std::string userAgent = kUserAgent;
  // Retries of a request refused with badNonce, each with a fresh nonce.
  int badNonceRetries = 3;
  Transport transport;  // empty: the process's HTTP client
};

class Client {
 public:
  // Reads the directory. `key` is the account key (not owned; it must outlive
  // the client); `accountUrl` is empty for an account not yet registered.
  static Result<std::unique_ptr<Client>> New(ClientConfig config, EVP_PKEY* key, std::string email,
                                             std::string accountUrl);
  ~Client();

  void setHttp01Provider(std::unique_ptr<Http01Provider> provider);

  // Creates the account with the terms of service agreed (or finds the one
  // of this key); remembers its URL for the requests that follow.
  Result<RegistrationResource> registerAccount(bool termsAgreed);
  // The existing account of this key (onlyReturnExisting).
  Result<RegistrationResource> resolveAccountByKey();
  // Orders, authorises and downloads a certificate for `domains` with a new
  // RSA key. The issuer chain is kept apart from the leaf.
  Result<Resource> obtain(const std::vector<std::string>& domains);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text of "Retry-After" as a wait: delta seconds or an HTTP date (relative
// to `now`); a negative value when absent or unreadable.
std::chrono::milliseconds retryAfter(const std::string& value, std::time_t now);

// Splits a PEM chain into its first certificate and the remaining ones.
Result<std::pair<std::string, std::string>> splitChain(const std::string& pem);

}  // namespace zelta::vantor::acme
