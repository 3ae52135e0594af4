/*
 * Issues the console's server certificate from a certificate authority kept on disk. MakeCert runs
 * makeCert, which loads the CA through loadCA, creating it first when its certificate file cannot
 * be examined. It then generates a fresh key and serial number, builds and signs a certificate for
 * the given hosts, and writes certificate and key. All generating and encoding of a pair comes
 * before its first write, so an earlier failure leaves the files of that pair as they were. Errors
 * travel up as values, and owning pointers release the OpenSSL objects on early returns.
 */
#include "vantor/localca/local_ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/result.h"
#include "vantor/localca/cert_fields.h"
#include "vantor/ssl_util.h"

namespace zelta::vantor::localca {
namespace {

using PubkeyPtr = std::unique_ptr<X509_PUBKEY, Free<X509_PUBKEY_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, Free<AUTHORITY_KEYID_free>>;
using ExtKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Free<GENERAL_NAME_free>>;

constexpr int kCaKeyBits = 3072;
constexpr int kCertKeyBits = 2048;
constexpr const char* kOrganization = "MIROX";

struct Files {
  // The root is joined to the names as it stands, so it must be empty or end in a slash:
  // "/srv/app/" gives "/srv/app/web/conf/rootCA.crt". Nothing here creates the directory.
  explicit Files(const std::string& root)
      : caCert(root + "web/conf/rootCA.crt"),
        caKey(root + "web/conf/rootCA.key"),
        cert(root + "web/conf/server.crt"),
        key(root + "web/conf/server.key") {}
  std::string caCert, caKey, cert, key;
};

// The CA as loaded for one run; `key` is empty when rootCA.key does not exist.
struct LoadedCa {
  X509Ptr cert;
  PkeyPtr key;
};

// One fatal line of the form "ERROR: <what>: <why>".
Error failure(std::string_view what, std::string_view why) {
  // Gives, for example, "ERROR: failed to read the CA key: unexpected content". Low-level helpers
  // return the bare reason and their callers wrap it here. subjectKeyId, randomSerialNumber, newCA
  // and loadCA already return complete lines, so their errors are passed on unchanged, which keeps
  // the prefix from appearing twice.
  return fail(fmt::format("ERROR: {}: {}", what, why));
}

// The system's text for an errno value, in the lower-case form of the other error texts.
std::string errnoText(int e) {
  // strerrordesc_np gives null for a number it does not know, and the number itself is then shown.
  std::string text = strerrordesc_np(e) ? strerrordesc_np(e) : fmt::format("errno {}", e);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string pathError(std::string_view op, const std::string& path, int e) {
  return fmt::format("{} {}: {}", op, path, errnoText(e));
}

// `what`, followed by OpenSSL's reason for the failure that it queued first, if any; empties the
// queue so that a later failure does not report a stale reason.
std::string sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    // OpenSSL has no reason text for some codes; the code is then printed in hexadecimal.
    text += reason ? reason : fmt::format("openssl error {:#x}", code);
  }
  ERR_clear_error();
  return text;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the cause of the failed read is kept first.
      int e = errno;
      ::close(fd);
      return fail(pathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Writes the whole file, creating it with `mode` or truncating what is there.
Status writeFile(const std::string& path, const std::string& data, mode_t mode) {
  // The mode matters only when this call creates the file, and the umask still applies to it; a
  // file that is already there keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  size_t done = 0;
  // write may take only part of the data, so each round goes on from the first byte not yet
  // written.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(pathError("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so the file counts as saved only
  // once close succeeds.
  if (::close(fd) != 0) return fail(pathError("close", path, errno));
  return {};
}

// False for any reason stat fails, not just a missing file; a directory that may not be searched
// gives the same answer. Symbolic links are followed, so a dangling link also counts as not there.
bool canExamine(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Runs the encoder twice: with a null output it only returns the length, then it fills a buffer of
// that size. The encoder moves the pointer it is given past what it wrote, hence the separate
// variable p. A second length that differs from the first is treated as a failure.
template <class T, class Encoder>
Result<std::string> toDer(T* object, Encoder encode) {
  int n = encode(object, nullptr);
  if (n <= 0) return fail(sslError("DER encoding failed"));
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (encode(object, &p) != n) return fail(sslError("DER encoding failed"));
  return der;
}

Result<std::string> pemEncode(const char* type, const std::string& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    return fail(sslError("PEM encoding failed"));
  }
  char* p = nullptr;
  // The pointer leads into the BIO's own memory, which is freed on return, so the text is copied
  // into the result.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// The key as an unencrypted PKCS #8 structure in a "PRIVATE KEY" block.
Result<std::string> pkcs8Pem(EVP_PKEY* key) {
  P8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return fail(sslError("PKCS #8 encoding failed"));
  auto der = toDer(info.get(), i2d_PKCS8_PRIV_KEY_INFO);
  if (!der) return der.error();
  return pemEncode("PRIVATE KEY", *der);
}

Result<X509Ptr> parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(sslError("malformed certificate"));
  // The decoder leaves p just behind the structure it read. If that is not the end of the input,
  // extra bytes follow the certificate, and the input is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return fail("trailing data after the certificate");
  }
  return cert;
}

Result<PkeyPtr> parsePkcs8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return fail(sslError("malformed PKCS #8 private key"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return fail("trailing data after the PKCS #8 private key");
  }
  // The wrapper is decoded first and turned into a usable key only here, so broken encoding and an
  // unsupported key type give different messages.
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return fail(sslError("unsupported PKCS #8 private key"));
  return key;
}

// Fresh RSA key, two primes, exponent 65537: 3072 bits for the CA, 2048 otherwise. The error is
// the bare reason; callers name the key that failed.
Result<PkeyPtr> generateKey(bool isCA) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BnPtr exponent(BN_new());
  EVP_PKEY* key = nullptr;
  // The order of the chain matters: keygen_init must come before the settings, and the settings
  // before the generation. The first failing step stops the rest. OpenSSL copies the exponent, so
  // the local one is still freed here.
  if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), isCA ? kCaKeyBits : kCertKeyBits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    return fail(sslError("RSA key generation failed"));
  }
  return PkeyPtr(key);
}

// Uniform in 0 .. 2^128 - 1.
Result<BnPtr> randomSerialNumber() {
  // The limit is a whole number of bytes, so 16 uniform bytes are already a uniform draw below it.
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal. The count of
  // bytes already filled keeps the next call from overwriting them.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("failed to generate serial number", errnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  BnPtr serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!serial) return failure("failed to generate serial number", sslError("out of memory"));
  return serial;
}

// Names are written the way common X.509 encoders write them: PrintableString when the text
// allows it, UTF8String otherwise.
bool isPrintableString(std::string_view text) {
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr(" '()+,-./:=?", c) != nullptr;
    // strchr also matches the terminator of the character list, so a zero byte must be excluded by
    // hand. Characters such as '*' and '_' are not in the set: the name "*.example.org" is
    // therefore written as UTF8String.
    if (!ok || c == 0) return false;
  }
  return true;
}

// Decodes each sequence to its code point and checks the value as well as the byte pattern. C3 A9
// gives 0xE9 and passes. C0 AF gives 0x2F, which is below the two-byte minimum of 0x80, so this
// overlong form is refused. Surrogates and values above 0x10FFFF are refused too, and empty text
// is valid.
bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    unsigned long cp = 0;
    unsigned long min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes could be read.
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Status addNameEntry(X509_NAME* name, int nid, const std::string& text) {
  if (text.empty()) return {};  // an empty attribute is left out, not written empty
  int type = V_ASN1_PRINTABLESTRING;
  if (!isPrintableString(text)) {
    if (!isValidUtf8(text)) return fail(fmt::format("{} is not valid UTF-8", log::quote(text)));
    type = V_ASN1_UTF8STRING;
  }
  // The length is passed as an int, so the size is tested before the cast. Position -1 with set 0
  // appends the attribute as a new element at the end of the name.
  if (text.size() > INT_MAX ||
      X509_NAME_add_entry_by_NID(name, nid, type,
                                 reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size()), -1, 0) != 1) {
    return fail(sslError("cannot build the name"));
  }
  return {};
}

Result<NamePtr> makeName(const std::string& unit, const std::string& commonName) {
  NamePtr name(X509_NAME_new());
  if (!name) return fail(sslError("out of memory"));
  // The entries are added in this order, and order is part of an X.509 name: the same entries in
  // another order make a different name. The braced list needs pairs of one type, which is why the
  // organization is turned into a std::string.
  for (auto [nid, text] :
       {std::pair{NID_organizationName, std::string(kOrganization)},
        std::pair{NID_organizationalUnitName, unit}, std::pair{NID_commonName, commonName}}) {
    Status s = addNameEntry(name.get(), nid, text);
    if (!s) return s.error();
  }
  return name;
}

template <class T>
Status addExtension(X509* cert, int nid, T* value, bool critical) {
  // The value is encoded into the certificate, so the caller keeps it and must free it. The
  // default mode fails when the certificate already has an extension of this kind, so each may be
  // added only once. A null value ends in the same error.
  if (!value || X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(sslError("cannot add an extension"));
  }
  return {};
}

// Bits are numbered from the most significant one of the first byte, as X.509 counts them: bits 0
// and 2 give 0xA0, bit 5 gives 0x04. The extension is marked critical, so a verifier may not
// ignore it.
Status addKeyUsage(X509* cert, std::initializer_list<int> bits) {
  BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage) return fail(sslError("out of memory"));
  for (int bit : bits) {
    if (ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) != 1) return fail(sslError("out of memory"));
  }
  return addExtension(cert, NID_key_usage, usage.get(), true);
}

// The fields that the CA and the console certificate share: version 3, serial, names, validity
// and public key.
Result<X509Ptr> newCertificate(const BIGNUM* serial, const X509_NAME* issuer,
                               const X509_NAME* subject, EVP_PKEY* publicKey, std::time_t notBefore,
                               std::time_t notAfter) {
  X509Ptr cert(X509_new());
  // The serial, names and times are copied into the certificate, and the caller still owns the key
  // it passed. The result has no extensions and no signature yet; the build functions add both.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) ||
      X509_set_issuer_name(cert.get(), issuer) != 1 ||
      X509_set_subject_name(cert.get(), subject) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) ||
      X509_set_pubkey(cert.get(), publicKey) != 1) {
    return fail(sslError("cannot build the certificate"));
  }
  return cert;
}

// The digest that goes with the signer's key: SHA-256 for RSA, the curve's size for ECDSA, none
// for the Edwards curves, which hash internally.
const EVP_MD* digestFor(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return nullptr;
    case EVP_PKEY_EC: {
      // P-256 gets SHA-256, P-384 gets SHA-384, and P-521 with its 521 bits gets SHA-512. Keys
      // made here are RSA, but a CA key read from disk may be of another type.
      int bits = EVP_PKEY_get_bits(key);
      if (bits > 384) return EVP_sha512();
      if (bits > 256) return EVP_sha384();
      return EVP_sha256();
    }
    default:
      return EVP_sha256();
  }
}

Status sign(X509* cert, EVP_PKEY* key) {
  // The signature covers all fields and extensions, so signing has to be the last change to a
  // certificate. X509_sign returns the signature's size, so zero or less means failure.
  if (X509_sign(cert, key, digestFor(key)) <= 0) return fail(sslError("signing failed"));
  return {};
}

// SHA-1 over the subjectPublicKey bits, taken from the key's own SubjectPublicKeyInfo encoding.
Result<std::string> subjectKeyId(EVP_PKEY* key) {
  // The cast makes the template's type match the const key that i2d_PUBKEY takes.
  auto spki = toDer(static_cast<const EVP_PKEY*>(key), i2d_PUBKEY);
  if (!spki) return failure("failed to encode public key", spki.err());
  const auto* p = reinterpret_cast<const unsigned char*>(spki->data());
  // The encoding is parsed again to reach the key bits alone, so the algorithm identifier around
  // them stays out of the hash. The bits pointer leads into this decoded object and is valid only
  // while it lives.
  PubkeyPtr decoded(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki->size())));
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  if (!decoded || X509_PUBKEY_get0_param(nullptr, &bits, &bitsLen, nullptr, decoded.get()) != 1) {
    return failure("failed to decode public key", sslError("malformed SubjectPublicKeyInfo"));
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  if (EVP_Digest(bits, static_cast<size_t>(bitsLen), digest, nullptr, EVP_sha1(), nullptr) != 1) {
    return failure("failed to decode public key", sslError("SHA-1 failed"));
  }
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

Result<X509Ptr> buildCaCertificate(EVP_PKEY* key, const std::string& keyId, const BIGNUM* serial,
                                   std::time_t now) {
  auto name = makeName("IT Dept", "MIROX Root CA");
  if (!name) return name.error();
  // Issuer and subject are the same name, as a self-signed certificate requires, and the
  // certificate runs for ten calendar years from now.
  auto cert =
      newCertificate(serial, name->get(), name->get(), key, now, addLocalCalendar(now, 10, 0));
  if (!cert) return cert.error();
  X509* c = cert->get();

  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return fail(sslError("out of memory"));
  constraints->ca = 0xFF;
  // Path length 0: the CA signs console certificates only, never another CA.
  constraints->pathlen = ASN1_INTEGER_new();
  // The constraints object owns the path length from the assignment on and frees it on every
  // return.
  if (!constraints->pathlen || ASN1_INTEGER_set(constraints->pathlen, 0) != 1) {
    return fail(sslError("out of memory"));
  }
  OctetStringPtr ski(ASN1_OCTET_STRING_new());
  // The identifier is stored here so that buildConsoleCertificate can copy it into the
  // certificates this CA signs.
  if (!ski || ASN1_OCTET_STRING_set(ski.get(), reinterpret_cast<const unsigned char*>(keyId.data()),
                                    static_cast<int>(keyId.size())) != 1) {
    return fail(sslError("out of memory"));
  }
  if (Status s = addKeyUsage(c, {5 /* keyCertSign */}); !s) return s.error();
  if (Status s = addExtension(c, NID_basic_constraints, constraints.get(), true); !s) {
    return s.error();
  }
  if (Status s = addExtension(c, NID_subject_key_identifier, ski.get(), false); !s) {
    return s.error();
  }
  if (Status s = sign(c, key); !s) return s.error();
  return cert;
}

// Generates the CA key and its self-signed certificate and writes both files, the key first.
Status newCA(const Files& files) {
  auto key = generateKey(true);
  if (!key) return failure("failed to generate the CA key", key.err());
  auto keyId = subjectKeyId(key->get());
  if (!keyId) return keyId.error();
  auto serial = randomSerialNumber();
  if (!serial) return serial.error();
  auto cert = buildCaCertificate(key->get(), *keyId, serial->get(), std::time(nullptr));
  if (!cert) return failure("failed to generate CA certificate", cert.err());
  auto der = toDer(cert->get(), i2d_X509);
  if (!der) return failure("failed to generate CA certificate", der.err());
  auto certPem = pemEncode("CERTIFICATE", *der);
  if (!certPem) return failure("failed to generate CA certificate", certPem.err());
  auto keyPem = pkcs8Pem(key->get());
  if (!keyPem) return failure("failed to encode CA key", keyPem.err());
  // loadCA looks at the certificate file to decide whether a CA exists. With the key saved first,
  // a failure here leaves no new certificate behind without its key.
  if (Status s = writeFile(files.caKey, *keyPem, 0400); !s) {
    return failure("failed to save CA key", s.err());
  }
  if (Status s = writeFile(files.caCert, *certPem, 0644); !s) {
    return failure("failed to save CA certificate", s.err());
  }
  return {};
}

// Makes sure a CA exists and loads its certificate and, when present, its key.
Result<LoadedCa> loadCA(const Files& files) {
  // The certificate alone decides whether a CA is made; a missing key does not lead to a new one.
  // A CA just created is then read back from disk and checked in the same way as an older one.
  if (!canExamine(files.caCert)) {
    if (Status s = newCA(files); !s) return s.error();
  }
  auto certFile = readFile(files.caCert);
  if (!certFile) return failure("failed to read the CA certificate", certFile.err());
  auto certBlock = firstPemBlock(*certFile);
  // Only the first PEM block counts, so a file that begins with a block of another type is refused
  // even if a certificate follows.
  if (!certBlock || certBlock->type != "CERTIFICATE") {
    return failure("failed to read the CA certificate", "unexpected content");
  }
  auto cert = parseCertificate(certBlock->der);
  if (!cert) return failure("failed to parse the CA certificate", cert.err());
  LoadedCa ca{std::move(*cert), nullptr};

  // A CA without its key is returned with an empty key instead of an error; makeCert then refuses
  // to sign.
  if (!canExamine(files.caKey)) return ca;
  auto keyFile = readFile(files.caKey);
  if (!keyFile) return failure("failed to read the CA key", keyFile.err());
  auto keyBlock = firstPemBlock(*keyFile);
  // Just the plain PKCS #8 label is accepted, the form pkcs8Pem writes. A block labelled "RSA
  // PRIVATE KEY" or "ENCRYPTED PRIVATE KEY" is refused here.
  if (!keyBlock || keyBlock->type != "PRIVATE KEY") {
    return failure("failed to read the CA key", "unexpected content");
  }
  auto key = parsePkcs8(keyBlock->der);
  if (!key) return failure("failed to parse the CA key", key.err());
  ca.key = std::move(*key);
  return ca;
}

Result<GeneralNamesPtr> subjectAltNames(const std::vector<std::string>& hosts) {
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return fail(sslError("out of memory"));
  for (const std::string& host : hosts) {
    GeneralNamePtr entry(GENERAL_NAME_new());
    if (!entry) return fail(sslError("out of memory"));
    if (auto ip = ipAddressBytes(host)) {
      ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
      if (!bytes || ASN1_OCTET_STRING_set(bytes, reinterpret_cast<const unsigned char*>(ip->data()),
                                          static_cast<int>(ip->size())) != 1) {
        // The string still belongs to this function here, so it is freed by hand; freeing null is
        // allowed.
        ASN1_OCTET_STRING_free(bytes);
        return fail(sslError("out of memory"));
      }
      // From this call on the entry owns the bytes and frees them with itself.
      GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, bytes);
    } else {
      // A DNS name is an IA5String: seven-bit text, taken as typed otherwise.
      for (unsigned char c : host) {
        if (c >= 0x80) {
          return fail(fmt::format("{} cannot be encoded as an IA5String", log::quote(host)));
        }
      }
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      if (!text || host.size() > INT_MAX ||
          ASN1_STRING_set(text, host.data(), static_cast<int>(host.size())) != 1) {
        ASN1_IA5STRING_free(text);
        return fail(sslError("out of memory"));
      }
      GENERAL_NAME_set0_value(entry.get(), GEN_DNS, text);
    }
    // push returns the new number of elements, so zero means failure. In that case the entry still
    // belongs to the local pointer, which frees it.
    if (sk_GENERAL_NAME_push(names.get(), entry.get()) <= 0) return fail(sslError("out of memory"));
    entry.release();  // now owned by the list
  }
  return names;
}

Result<X509Ptr> buildConsoleCertificate(const LoadedCa& ca, EVP_PKEY* key,
                                        const std::vector<std::string>& hosts, const BIGNUM* serial,
                                        std::time_t now) {
  // A signer that is not the CA certificate's own key would make a certificate that no client
  // can verify against rootCA.crt.
  if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1) {
    // The failed comparison leaves its own reason in OpenSSL's queue; it is cleared so that a
    // later message does not pick it up.
    ERR_clear_error();
    return fail("the CA key does not belong to the CA certificate");
  }
  // The first host becomes the common name, so the list must not be empty; makeCert checks that
  // beforehand. The same host is also among the alternative names.
  auto subject = makeName("MIROX Tech", hosts.front());
  if (!subject) return subject.error();
  // The issuer is taken from the CA certificate itself, because verifiers find the signer by an
  // exact match of the two names. The validity is two years and three months: a certificate made
  // on 15 January 2030 ends on 15 April 2032.
  auto cert = newCertificate(serial, X509_get_subject_name(ca.cert.get()), subject->get(), key, now,
                             addLocalCalendar(now, 2, 3));
  if (!cert) return cert.error();
  X509* c = cert->get();
  auto altNames = subjectAltNames(hosts);
  if (!altNames) return altNames.error();

  if (Status s = addKeyUsage(c, {0 /* digitalSignature */, 2 /* keyEncipherment */}); !s) {
    return s.error();
  }
  if (sk_GENERAL_NAME_num(altNames->get()) > 0) {
    ExtKeyUsagePtr usage(sk_ASN1_OBJECT_new_null());
    // The object comes from OpenSSL's built-in table; freeing the list later does not harm it,
    // since such static objects are not released.
    if (!usage || sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
      return fail(sslError("out of memory"));
    }
    if (Status s = addExtension(c, NID_ext_key_usage, usage.get(), false); !s) return s.error();
  }
  // Copies the CA's key identifier so that a verifier can pick the right issuer by key. A CA
  // certificate without that extension simply gives a certificate without this one. The identifier
  // is duplicated because both the CA certificate and the new structure free their own.
  if (const ASN1_OCTET_STRING* caKeyId = X509_get0_subject_key_id(ca.cert.get())) {
    AuthorityKeyIdPtr authority(AUTHORITY_KEYID_new());
    if (!authority || !(authority->keyid = ASN1_OCTET_STRING_dup(caKeyId))) {
      return fail(sslError("out of memory"));
    }
    if (Status s = addExtension(c, NID_authority_key_identifier, authority.get(), false); !s) {
      return s.error();
    }
  }
  if (sk_GENERAL_NAME_num(altNames->get()) > 0) {
    if (Status s = addExtension(c, NID_subject_alt_name, altNames->get(), false); !s) {
      return s.error();
    }
  }
  if (Status s = sign(c, ca.key.get()); !s) return s.error();
  return cert;
}

// The whole `-c` run; the error is the fatal line to log.
Status makeCert(const std::string& root, const std::vector<std::string>& hosts) {
  // Tested before anything else so that a call without hosts does not create a CA on disk.
  if (hosts.empty()) return failure("failed to generate certificate", "no host given");
  Files files(root);
  auto ca = loadCA(files);
  if (!ca) return ca.error();
  if (!ca->key) return fail("ERROR: can't create new certificates because the CA key is missing");

  // Each run makes a new key; an existing server.key is never read or reused.
  auto key = generateKey(false);
  if (!key) return failure("failed to generate certificate key", key.err());
  auto serial = randomSerialNumber();
  if (!serial) return serial.error();
  auto cert = buildConsoleCertificate(*ca, key->get(), hosts, serial->get(), std::time(nullptr));
  if (!cert) return failure("failed to generate certificate", cert.err());
  auto der = toDer(cert->get(), i2d_X509);
  if (!der) return failure("failed to generate certificate", der.err());
  auto certPem = pemEncode("CERTIFICATE", *der);
  if (!certPem) return failure("failed to generate certificate", certPem.err());
  auto keyPem = pkcs8Pem(key->get());
  if (!keyPem) return failure("failed to encode certificate key", keyPem.err());

  // The certificate is public and may be read by everyone, while the key below is created for its
  // owner alone.
  if (Status s = writeFile(files.cert, *certPem, 0644); !s) {
    return failure("failed to save certificate", s.err());
  }
  if (Status s = writeFile(files.key, *keyPem, 0600); !s) {
    return failure("failed to save certificate key", s.err());
  }
  return {};
}

}  // namespace

void MakeCert(const std::string& root, const std::vector<std::string>& hosts) {
  // The error is logged only after makeCert has returned, when its keys and certificates have
  // already been released.
  if (Status s = makeCert(root, hosts); !s) log::fatal("{}", s.err());
  log::info("证书生成成功！");
}

}  // namespace zelta::vantor::localca
