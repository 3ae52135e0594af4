/*
 * Builds TLS contexts from PEM text and indexes them by server name. The build step parses each
 * row's names, loads its certificate and key, and files one shared context under all of those
 * names, in an exact map or a wildcard map. Bad rows are reported and skipped, so one of them does
 * not cost the others their place. Lookups bring names to the same form as the stored keys before
 * they search.
 */
#include "engine/tls/cert_store.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <utility>

#include "net/tls.h"

namespace zelta::engine {

namespace {

// Lower case, without the trailing dot of a fully qualified name.
std::string canonicalName(std::string_view name) {
  // Removes one dot at most, so "Example.COM." becomes "example.com".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<std::vector<std::string>> parseNames(const std::string& sni) {
  auto doc = nlohmann::json::parse(sni, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return fail("sni is not a JSON array of names");
  std::vector<std::string> names;
  for (const auto& v : doc) {
    // One element of another type rejects the whole list, whereas names that end up empty are
    // merely dropped.
    if (!v.is_string()) return fail("sni is not a JSON array of names");
    std::string name = canonicalName(v.get<std::string>());
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::shared_ptr<SSL_CTX> makeServerContext(std::string_view certPem, std::string_view keyPem,
                                           bool http2, std::string* error) {
  // The deleter also runs when creation failed, which is harmless because SSL_CTX_free accepts
  // null.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    if (error) *error = "tls: cannot create a context";
    return nullptr;
  }
  if (auto st = net::configureServerTlsPem(ctx.get(), certPem, keyPem, http2); !st) {
    if (error) *error = st.err();
    return nullptr;
  }
  return ctx;
}

int64_t certificateEnd(SSL_CTX* ctx) {
  X509* leaf = ctx ? SSL_CTX_get0_certificate(ctx) : nullptr;
  if (!leaf) return 0;
  std::tm tm{};
  // An unreadable date counts as 0 too, which makes the certificate lose to one with a later end
  // in offer.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) != 1) return 0;
  // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local zone.
  return static_cast<int64_t>(timegm(&tm));
}

void CertIndex::offer(std::unordered_map<std::string, Entry>& map, std::string key,
                      const Entry& entry) {
  // An existing entry is left untouched here and compared below, which makes the result
  // independent of row order.
  auto [it, fresh] = map.try_emplace(std::move(key), entry);
  if (fresh) return;
  // The certificate that ends last serves the name; the newer row on a tie.
  Entry& have = it->second;
  if (entry.end > have.end || (entry.end == have.end && entry.id > have.id)) have = entry;
}

CertIndex CertIndex::build(const std::vector<CertRow>& rows, bool http2,
                           std::vector<std::string>* problems) {
  CertIndex index;
  auto report = [&](const CertRow& row, const std::string& why) {
    if (problems) problems->push_back("certificate " + std::to_string(row.Id) + ": " + why);
  };
  for (const auto& row : rows) {
    auto names = parseNames(row.Sni);
    if (!names) {
      report(row, names.err());
      continue;
    }
    if (names->empty()) {
      report(row, "serves no name");
      continue;
    }
    std::string error;
    auto ctx = makeServerContext(row.Cert, row.Key, http2, &error);
    if (!ctx) {
      report(row, error);
      continue;
    }
    Entry entry{ctx, certificateEnd(ctx.get()), row.Id};
    // Only rows that passed the checks above get here, so a broken row with the lowest id cannot
    // become the fallback.
    if (!index.fallback_.ctx || row.Id < index.fallback_.id) index.fallback_ = entry;
    for (auto& name : *names) {
      // "*.example.com" is filed under "example.com", the key that find derives from
      // "a.example.com".
      if (name.size() > 2 && name.compare(0, 2, "*.") == 0) {
        offer(index.wildcard_, name.substr(2), entry);
      } else {
        offer(index.exact_, std::move(name), entry);
      }
    }
  }
  return index;
}

std::shared_ptr<SSL_CTX> CertIndex::find(std::string_view name) const {
  std::string key = canonicalName(name);
  if (key.empty()) return nullptr;
  if (auto it = exact_.find(key); it != exact_.end()) return it->second.ctx;
  // A wildcard stands for one label: a.example.com asks for *.example.com;
  // the label must not be empty.
  auto dot = key.find('.');
  // Only the first label is cut off: "a.b.example.com" looks for "b.example.com", so
  // "*.example.com" does not match it.
  if (dot == std::string::npos || dot == 0 || dot + 1 == key.size()) return nullptr;
  if (auto it = wildcard_.find(key.substr(dot + 1)); it != wildcard_.end()) return it->second.ctx;
  return nullptr;
}

}  // namespace zelta::engine
