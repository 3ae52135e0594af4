/*
 * Prepares an OpenSSL server context from a certificate chain and a private key, given as files or
 * as PEM text. Both ways apply the same protocol, cipher and ALPN settings first, then load the
 * certificates, then the key, and finally check that the two belong together. The first failure
 * ends the setup with a status that gives the reason, so a context is ready for use only after
 * success. Once a connection's handshake is done, its ALPN result can be read back as a string.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>

namespace zelta::net {

// The order matters, since server preference is switched on below. ECDSA and RSA names both appear
// so that either kind of certificate finds a suite.
const char* const kTls12Suites =
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305";
// TLS 1.3 suites have a list and a setter of their own; the TLS 1.2 list has no effect on them.
const char* const kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

namespace {

// ALPN wire form: length-prefixed names, server's choice first.
const unsigned char kAlpnH2[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
const unsigned char kAlpnH1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  // `arg` is only a flag and must not be dereferenced: non-null means HTTP/2 is offered.
  bool http2 = arg != nullptr;
  const unsigned char* ours = http2 ? kAlpnH2 : kAlpnH1;
  unsigned oursLen = http2 ? sizeof kAlpnH2 : sizeof kAlpnH1;
  // Our list first, so that our order wins over the client's.
  unsigned char* chosen = nullptr;
  // Without a common protocol the handshake goes on with no ALPN answer, and negotiatedProtocol()
  // then returns an empty string.
  if (SSL_select_next_proto(&chosen, outlen, ours, oursLen, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Takes the oldest queued error, usually the root cause, and empties the rest so that they are not
// blamed on a later call.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Opens the file just to get a plain reason with the path in it, such as "open cert.pem: no such
// file or directory", before OpenSSL tries to load it.
zelta::Status readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return zelta::fail("open " + path + ": " + reason);
  }
  std::fclose(f);
  return {};
}

// Versions, suites, server preference, no client certificate and ALPN.
zelta::Status applyServerSettings(SSL_CTX* ctx, bool http2) {
  // The error queue belongs to the thread, so entries left by earlier work would otherwise show up
  // in the messages below.
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return zelta::fail("tls: protocol versions: " + opensslError());
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1)
    return zelta::fail("tls: cipher suites: " + opensslError());
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1)
    return zelta::fail("tls: TLS 1.3 cipher suites: " + opensslError());
  SSL_CTX_set_options(
      ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Passes the flag as a pointer value, so there is no object that has to outlive the context.
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, http2 ? reinterpret_cast<void*>(1) : nullptr);
  return {};
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the text in place without copying it, so `text` must outlive it. The length is an
// int; callers check the size first.
BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

zelta::Status configureServerTls(SSL_CTX* ctx, const std::string& certFile,
                                 const std::string& keyFile, bool http2) {
  if (auto st = applyServerSettings(ctx, http2); !st) return st;
  if (auto st = readable(certFile); !st) return st;
  if (auto st = readable(keyFile); !st) return st;
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return zelta::fail("tls: failed to load certificate " + certFile + ": " + opensslError());
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return zelta::fail("tls: failed to load private key " + keyFile + ": " + opensslError());
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return zelta::fail("tls: private key does not match public key");
  }
  return {};
}

// Expects the server's own certificate first in `certPem`, followed by its issuers, which are sent
// as the chain in that order.
zelta::Status configureServerTlsPem(SSL_CTX* ctx, std::string_view certPem, std::string_view keyPem,
                                    bool http2) {
  if (auto st = applyServerSettings(ctx, http2); !st) return st;
  if (certPem.size() > static_cast<size_t>(INT32_MAX) ||
      keyPem.size() > static_cast<size_t>(INT32_MAX))
    return zelta::fail("tls: certificate or key too large");
  ERR_clear_error();
  BioPtr certs = memoryBio(certPem);
  if (!certs) return zelta::fail("tls: " + opensslError());
  X509* leaf = PEM_read_bio_X509_AUX(certs.get(), nullptr, nullptr, nullptr);
  if (!leaf) return zelta::fail("tls: failed to find any PEM certificate: " + opensslError());
  int used = SSL_CTX_use_certificate(ctx, leaf);
  // The context holds its own reference on success, so ours is released either way.
  X509_free(leaf);
  if (used != 1) return zelta::fail("tls: failed to load certificate: " + opensslError());
  // Drops any chain from an earlier setup of this context, so that old issuers are not mixed with
  // the new ones.
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* issuer = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    // add0 takes the reference on success only.
    if (SSL_CTX_add0_chain_cert(ctx, issuer) != 1) {
      X509_free(issuer);
      return zelta::fail("tls: failed to load certificate chain: " + opensslError());
    }
  }
  // The loop ends on "no start line" at the end of the text, which is no fault.
  unsigned long last = ERR_peek_last_error();
  // The newest error tells a normal end of text from a damaged block: both make the read return
  // null, but only the first leaves "no start line".
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
  } else if (last != 0) {
    return zelta::fail("tls: failed to load certificate chain: " + opensslError());
  }

  BioPtr key = memoryBio(keyPem);
  if (!key) return zelta::fail("tls: " + opensslError());
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  if (!pkey) return zelta::fail("tls: failed to load private key: " + opensslError());
  // The certificate is already loaded, so OpenSSL can compare the key with it here.
  used = SSL_CTX_use_PrivateKey(ctx, pkey);
  EVP_PKEY_free(pkey);
  if (used != 1) {
    ERR_clear_error();
    return zelta::fail("tls: private key does not match public key");
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return zelta::fail("tls: private key does not match public key");
  }
  return {};
}

std::string negotiatedProtocol(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  // The name is not NUL-terminated, so it is copied by length; the pointer stays null when no
  // protocol was agreed.
  SSL_get0_alpn_selected(ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

}  // namespace zelta::net
