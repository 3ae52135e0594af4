#pragma once
// The server's TLS settings: versions, suites and their order, ALPN.

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace zelta::net {

// OpenSSL names of the TLS 1.2 suites, in the server's order of preference.
extern const char* const kTls12Suites;
// The TLS 1.3 suites, in order.
extern const char* const kTls13Suites;

// Applies versions, suites, server preference, no client certificate, ALPN
// (h2 when `http2`, then http/1.1) and loads the certificate chain and key.
zelta::Status configureServerTls(SSL_CTX* ctx, const std::string& certFile,
                                 const std::string& keyFile, bool http2);

// The same settings with the chain and key taken from PEM text in memory: the
// first certificate is the leaf, every later one an issuer of the chain.
zelta::Status configureServerTlsPem(SSL_CTX* ctx, std::string_view certPem, std::string_view keyPem,
                                    bool http2);

// The protocol ALPN chose on a finished handshake ("h2", "http/1.1" or empty).
std::string negotiatedProtocol(const SSL* ssl);

}  // namespace zelta::net
