#pragma once
// TLS server contexts built from PEM text, and the index that picks the
// stored certificate for a server name.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/store/config_rows.h"

namespace zelta::engine {

// A server context with the engine's TLS settings (TLS 1.2 to 1.3, the
// shared suites in server order, ALPN "h2" when `http2`, then "http/1.1",
// session tickets) holding the chain of `certPem` (leaf first, then its
// issuers) and the matching key. Null with the reason in `error` when the
// text does not load or the key does not belong to the certificate.
std::shared_ptr<SSL_CTX> makeServerContext(std::string_view certPem, std::string_view keyPem,
                                           bool http2, std::string* error);

// When a context's leaf certificate ends, in seconds since the epoch; 0 when
// it has none.
int64_t certificateEnd(SSL_CTX* ctx);

// Server names to contexts, built once from the rows of waf_certs and then
// only read, so every thread may look up at once without a lock.
class CertIndex {
 public:
  CertIndex() = default;

  // Each row's `Sni` is the text of a JSON array of names. A row whose names
  // do not parse, whose certificate or key does not load, or that serves no
  // name is reported in `problems` (when given) and left out. When several
  // rows serve one name, the certificate that ends last serves it.
  static CertIndex build(const std::vector<CertRow>& rows, bool http2,
                         std::vector<std::string>* problems);

  // The context for `name` (letter case ignored): an exact name first, then a
  // wildcard "*.example.com", which covers exactly one more label in front
  // of example.com. Null when no row serves the name.
  std::shared_ptr<SSL_CTX> find(std::string_view name) const;

  bool empty() const { return exact_.empty() && wildcard_.empty(); }

  // For a client that names no server (an address typed in, an old client):
  // the stored certificate with the lowest id, or null when there is none.
  std::shared_ptr<SSL_CTX> fallback() const { return fallback_.ctx; }

 private:
  struct Entry {
    std::shared_ptr<SSL_CTX> ctx;
    int64_t end = 0;
    int64_t id = 0;
  };
  static void offer(std::unordered_map<std::string, Entry>& map, std::string key,
                    const Entry& entry);

  std::unordered_map<std::string, Entry> exact_;
  // Keyed by what follows "*.".
  std::unordered_map<std::string, Entry> wildcard_;
  Entry fallback_;
};

}  // namespace zelta::engine
