#pragma once
// On-demand certificates for the engine: GET /api/acme?sni=<name> from the
// engine on this host answers {"cert","key","ttl"} from the store, or from a
// fresh ACME issuance when the stored one is missing or within a month of
// its end.

#include <cstdint>
#include <string>

#include "core/result.h"
#include "net/http.h"

namespace zelta::vantor::acme {

inline constexpr const char* kLetsEncryptDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char* kWebRoot = "/zelta/html/";

struct Settings {
  std::string storeRoot;  // <root>web/
  std::string directoryUrl = kLetsEncryptDirectory;
  std::string webRoot = kWebRoot;
  std::string caFile;  // extra roots for the directory's TLS; empty: the system's only
};

// The settings of installation `root`; tests may replace the directory URL,
// the web root and the extra CA file through ZELTA_ACME_DIRECTORY,
// ZELTA_ACME_WEBROOT and ZELTA_ACME_CA_FILE.
Settings settingsFor(const std::string& root);

// The handler of GET /api/acme for this installation.
void GetACME(net::Request& req, net::Response& res);
// The same with explicit settings.
void getACME(const Settings& settings, const net::Request& req, net::Response& res);
// Answers GET /api/acme without blocking when the name's stored set is held
// in memory, unchanged and valid; false, with nothing answered, when the
// request needs GetACME.
bool GetACMEWarm(const net::Request& req, net::Response& res);
bool getACMEWarm(const Settings& settings, const net::Request& req, net::Response& res);

// Seconds from now plus one calendar month to the NotAfter of the first
// certificate in `pem`.
Result<double> certTTL(const std::string& pem);
// The same at the moment `sec`.`nsec`.
Result<double> certTTLAt(const std::string& pem, int64_t sec, int32_t nsec);
// The moment one calendar month after `sec` on the local wall clock, day
// overflow carried into the next month (31 January + 1 month = 2 or 3 March).
int64_t addOneMonth(int64_t sec);

// The public suffix of `name` plus one label (private section included).
Result<std::string> registrableDomain(const std::string& name);

// Whether `sni` is a name the handler accepts: 4 to 64 of [0-9a-z.-].
bool validSni(const std::string& sni);

}  // namespace zelta::vantor::acme
