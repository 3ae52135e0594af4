#pragma once
// Reading an uploaded certificate and its key: the PEM blocks, the key-pair
// check, the names the certificate serves and its end of validity. Pure: no
// request, database or file in here, so the fuzz target reaches all of it.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zelta::vantor::api {

struct PemBlock {
  std::string type;         // "CERTIFICATE", "RSA PRIVATE KEY", ...
  bool hasHeaders = false;  // "Proc-Type: 4,ENCRYPTED" and the like
  std::string der;
};

// Every well-formed PEM block of `text` in order; text around and between
// blocks, and blocks whose body is not base64, are skipped.
std::vector<PemBlock> pemBlocks(std::string_view text);

struct InspectedCert {
  std::vector<std::string> names;  // DNS names, else IP addresses, else CNs
  std::string expireTime;          // YYYY-MM-DD hh:mm:ss, local time
};

// Checks the certificate text and the key text as a TLS key pair and reads
// the first PEM block of the certificate text as the certificate. Fails with
// "ErrSSLCertificateResolution" when the certificate text has no PEM block,
// with the key-pair loader's text ("tls: private key does not match public
// key", ...) or with the certificate parser's.
Result<InspectedCert> inspectCert(std::string_view certPem, std::string_view keyPem);

}  // namespace zelta::vantor::api
