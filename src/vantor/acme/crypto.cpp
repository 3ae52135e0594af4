/*
 * Turns OpenSSL and POSIX file calls into Result values, owning pointers and plain byte strings.
 * Keys come from one shared generation routine, leave as type-specific DER wrapped in PEM, and
 * return through a parser for the matching type. A certificate request is filled, extended, signed
 * and then encoded by the same DER helper that serves keys. OpenSSL failures are worded by
 * sslError, which also empties the error queue these functions share.
 */
#include "vantor/acme/crypto.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/core.h>

namespace zelta::vantor::acme {
namespace {

using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;

// Calls the encoder twice: with a null target it only reports the length, then it writes into a
// buffer of that size. The i2d functions move the given pointer past the bytes they write, so p is
// a separate variable and der keeps its start. A differing second length counts as failure.
template <class T, class Encoder>
Result<std::string> toDer(T* object, Encoder encode) {
  int n = encode(object, nullptr);
  if (n <= 0) return fail(sslError("DER encoding failed"));
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (encode(object, &p) != n) return fail(sslError("DER encoding failed"));
  return der;
}

// OpenSSL accepts parameters only after the init call, so the order of these steps matters. Null
// params leave the algorithm's defaults in force.
Result<PkeyPtr> generate(const char* algorithm, const OSSL_PARAM* params) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      (params && EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) ||
      EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    return fail(sslError("key generation failed"));
  }
  return PkeyPtr(key);
}

}  // namespace

std::string sslError(std::string_view what) {
  // The oldest entry supplies the reason and the rest are dropped, so a later failure cannot be
  // reported with a reason left over from this one.
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason ? reason : fmt::format("openssl error {:#x}", code);
  }
  ERR_clear_error();
  return text;
}

Result<PkeyPtr> generateEcP256() {
  char curve[] = "P-256";
  // The parameter array holds the address of curve, not a copy, so both must live until generate
  // returns. Length 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
                         OSSL_PARAM_construct_end()};
  return generate("EC", params);
}

Result<PkeyPtr> generateRsa(int bits) {
  unsigned int b = static_cast<unsigned int>(bits);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &b),
                         OSSL_PARAM_construct_end()};
  return generate("RSA", params);
}

// i2d_PrivateKey and d2i_PrivateKey speak the key type's own structure:
// SEC 1 for EC keys, PKCS #1 for RSA keys.
Result<std::string> privateKeyPem(EVP_PKEY* key) {
  const char* type = nullptr;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
      type = "EC PRIVATE KEY";
      break;
    case EVP_PKEY_RSA:
      type = "RSA PRIVATE KEY";
      break;
    default:
      return fail("unknown private key type");
  }
  auto der = toDer(key, i2d_PrivateKey);
  if (!der) return der.error();
  return pemEncode(type, *der);
}

namespace {

Result<PkeyPtr> parseTypeSpecific(int type, const std::string& der, const char* what) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return fail(sslError(what));
  return key;
}

}  // namespace

Result<PkeyPtr> parseSec1(const std::string& der) {
  return parseTypeSpecific(EVP_PKEY_EC, der, "malformed EC private key");
}

Result<PkeyPtr> parsePkcs1(const std::string& der) {
  return parseTypeSpecific(EVP_PKEY_RSA, der, "malformed RSA private key");
}

Result<std::string> pemEncode(const char* type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    return fail(sslError("PEM encoding failed"));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

Result<X509Ptr> parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(sslError("x509: malformed certificate"));
  // d2i_X509 leaves p just after the certificate it read, so stopping short of the end means that
  // extra bytes follow.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return fail("x509: trailing data");
  return cert;
}

Result<int64_t> notAfter(const X509* cert) {
  std::tm tm{};
  const ASN1_TIME* t = X509_get0_notAfter(cert);
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return fail(sslError("x509: malformed validity"));
  // The broken-down time is in UTC, hence timegm; mktime would shift the result by the local time
  // zone.
  return static_cast<int64_t>(timegm(&tm));
}

Result<std::string> makeCsr(EVP_PKEY* key, const std::string& domain) {
  ReqPtr req(X509_REQ_new());
  NamePtr name(X509_NAME_new());
  // Version 0 is the encoded value for request version 1. The first -1 makes OpenSSL measure the
  // domain itself, and its limit of 64 characters for a common name makes a longer domain fail
  // here.
  if (!req || !name || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1,
                                 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return fail(sslError("certificate request failed"));
  }
  GeneralNamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || !dns || !ia5 ||
      ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(ia5);
    return fail(sslError("certificate request failed"));
  }
  // Ownership moves step by step: dns takes ia5, then names takes dns, and names frees them when
  // it goes out of scope.
  GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(names.get(), dns);
  ExtsPtr exts(sk_X509_EXTENSION_new_null(), [](STACK_OF(X509_EXTENSION) * s) {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  });
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  // Once pushed, ext belongs to exts and its deleter; if this condition fails, ext is still held
  // here and must be freed.
  if (!exts || !ext || sk_X509_EXTENSION_push(exts.get(), ext) == 0) {
    X509_EXTENSION_free(ext);
    return fail(sslError("certificate request failed"));
  }
  // The extensions have to be in place before signing, since the signature covers them.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return fail(sslError("certificate request failed"));
  }
  return toDer(req.get(), i2d_X509_REQ);
}

std::string base64url(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three, with no padding signs. The byte
  // 0x66 makes v 0x660000, whose top six bits are 25 (Z) and next six 32 (g), so the result is Zg.
  if (data.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (data.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string errnoText(int e) {
  // An errno value without a description gives null here and is shown by its number.
  const char* desc = strerrordesc_np(e);
  std::string text = desc ? desc : fmt::format("errno {}", e);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved first.
      int e = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", path, errnoText(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, errnoText(errno)));
  size_t done = 0;
  // write may accept only part of the data, so done tracks progress and the loop sends the rest.
  // Empty data skips the loop and leaves an empty file.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(fmt::format("write {}: {}", path, errnoText(e)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return fail(fmt::format("close {}: {}", path, errnoText(errno)));
  return {};
}

}  // namespace zelta::vantor::acme
