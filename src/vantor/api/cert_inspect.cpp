/*
 * Turns a certificate text and a key text into the certificate's names and expiry, after checking
 * that the two belong together. inspectCert drives the work: pemBlocks cuts a text into decoded
 * blocks, pairBlocks picks the certificates and the key, parseX509 and parseKey hand the bytes to
 * OpenSSL, and matchKey compares the results before certNames and localEnd read the certificate.
 * The first step to fail decides the message, since inspectCert passes its error straight up.
 * Parsed OpenSSL objects sit in owning pointers, so early returns release them.
 */
#include "vantor/api/cert_inspect.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "vantor/ssl_util.h"

namespace zelta::vantor::api {
namespace {

bool startsWith(std::string_view s, std::string_view p) {
  // `substr` clamps to the length of `s`, so a text shorter than the prefix compares unequal
  // instead of throwing.
  return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; white space between characters is allowed.
bool decodeBase64(std::string_view in, std::string& out) {
  // `acc` queues six bits per character and a byte leaves once eight are waiting. "TQ==" gives 19
  // and 16, so acc is 1232 with 12 bits; 1232 >> 4 is 77, 'M', and the 4 bits left over are
  // dropped. Old high bits may shift out of `acc` harmlessly, as fewer than 8 bits are ever
  // pending.
  unsigned acc = 0;
  int bits = 0, count = 0, pad = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      ++count;
      continue;
    }
    if (pad) return false;  // data after padding
    int v = base64Value(c);
    if (v < 0) return false;
    ++count;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Padding counts towards the groups of four, so "TQ" without its "==" is refused. An empty body
  // passes and yields no bytes.
  return count % 4 == 0 && pad <= 2;
}

// One line of `text` from `pos`, without its line end; `pos` moves past it.
std::string_view nextLine(std::string_view text, size_t& pos) {
  size_t end = text.find('\n', pos);
  // A last line without a newline runs to the end of the text, and `pos` then stops at
  // `text.size()`, which callers test to end their loops.
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  pos = end < text.size() ? end + 1 : end;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line;
}

// The block whose BEGIN line starts at `begin`, or false; `next` is where
// the search goes on.
bool readBlock(std::string_view text, size_t begin, PemBlock& block, size_t& next) {
  size_t pos = begin;
  std::string_view first = nextLine(text, pos);
  // The line end is trimmed, so "-----BEGIN " may have lost its blank.
  if (first.size() <= std::strlen("-----BEGIN ")) return false;
  // "-----BEGIN CERTIFICATE-----" becomes "CERTIFICATE-----" here, and dropping the five dashes
  // leaves the type, which the END line must repeat exactly.
  first.remove_prefix(std::strlen("-----BEGIN "));
  if (!endsWith(first, "-----")) return false;
  std::string type(first.substr(0, first.size() - 5));
  const std::string endLine = "-----END " + type + "-----";

  // Optional headers ("Name: value") up to a blank line.
  size_t bodyStart = pos;
  {
    // Looks ahead with a copy of `pos`, so a body without headers still starts at its first line.
    // A colon is no base64 character, hence it marks a header. If no blank line follows the
    // headers, `p` reaches the end of the text and the END search below fails.
    size_t p = pos;
    std::string_view line = nextLine(text, p);
    if (line.find(':') != std::string_view::npos && !startsWith(line, "-----")) {
      block.hasHeaders = true;
      while (p < text.size() && !line.empty())
        line = nextLine(text, p);
      bodyStart = p;
    }
  }
  size_t endPos = text.find(endLine, bodyStart);
  if (endPos == std::string_view::npos) return false;
  // The END line must start a line.
  if (endPos != bodyStart && text[endPos - 1] != '\n') return false;
  // `block.type`, `block.der` and `next` are set only after the body decodes; on false the caller
  // must not use them.
  std::string der;
  if (!decodeBase64(text.substr(bodyStart, endPos - bodyStart), der)) return false;
  block.type = std::move(type);
  block.der = std::move(der);
  next = endPos + endLine.size();
  return true;
}

std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += ' ';
    out += types[i];
  }
  return out + "]";
}

bool isKeyType(const std::string& type) {
  return type == "PRIVATE KEY" || endsWith(type, " PRIVATE KEY");
}

// The certificate blocks and the first key block of the two texts, failing
// with the loader's texts.
Result<std::pair<std::vector<std::string>, PemBlock>> pairBlocks(std::string_view certPem,
                                                                 std::string_view keyPem) {
  // The types passed over are collected only to word the error when nothing suitable turns up.
  std::vector<std::string> certs;
  std::vector<std::string> skipped;
  for (auto& b : pemBlocks(certPem)) {
    if (b.type == "CERTIFICATE")
      certs.push_back(std::move(b.der));
    else
      skipped.push_back(b.type);
  }
  if (certs.empty()) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && endsWith(skipped[0], "PRIVATE KEY"))
      return fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    return fail(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        typeList(skipped));
  }
  skipped.clear();
  for (auto& b : pemBlocks(keyPem)) {
    // Blocks ahead of the key are passed over, so a key text holding a certificate and then its
    // key works. Later key blocks are ignored.
    if (isKeyType(b.type)) return std::make_pair(std::move(certs), std::move(b));
    skipped.push_back(b.type);
  }
  if (skipped.empty()) return fail("tls: failed to find any PEM data in key input");
  if (skipped.size() == 1 && skipped[0] == "CERTIFICATE")
    return fail("tls: found a certificate rather than a key in the PEM for the private key");
  return fail(
      "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
      "skipping PEM blocks of the following types: " +
      typeList(skipped));
}

Result<X509Ptr> parseX509(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves `p` past what it read, so a `p` short of the end means extra bytes after the
  // certificate, which are refused too.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return fail("x509: malformed certificate");
  return cert;
}

Result<PkeyPtr> parseKey(const PemBlock& block) {
  // A passphrase-protected key reads as garbage; say what it is instead.
  if (block.type == "ENCRYPTED PRIVATE KEY" || block.hasHeaders)
    return fail("tls: the private key is encrypted; upload it without a passphrase");
  // PKCS #1, SEC 1 and PKCS #8, whatever the block's label says.
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der.size())));
  if (!key) return fail("tls: failed to parse private key");
  // The same three key families that matchKey accepts for the certificate; any other, such as DSA,
  // stops here even though OpenSSL could parse it.
  int id = EVP_PKEY_get_base_id(key.get());
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519)
    return fail("tls: found unknown private key type in PKCS#8 wrapping");
  return key;
}

Status matchKey(X509* cert, EVP_PKEY* key) {
  // `pub` is borrowed from `cert` and must not be freed.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub) return fail("tls: unknown public key algorithm");
  int pubId = EVP_PKEY_get_base_id(pub);
  if (pubId != EVP_PKEY_RSA && pubId != EVP_PKEY_EC && pubId != EVP_PKEY_ED25519)
    return fail("tls: unknown public key algorithm");
  if (pubId != EVP_PKEY_get_base_id(key))
    return fail("tls: private key type does not match public key type");
  // EVP_PKEY_eq returns 0 for a mismatch and negative values for errors, so only 1 counts as a
  // match.
  if (EVP_PKEY_eq(pub, key) != 1) return fail("tls: private key does not match public key");
  return {};
}

std::string asn1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the UTF-8 buffer and the caller frees it. A negative length means the
  // conversion failed, which reads as empty text.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Result<std::string> ipText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  int len = ASN1_STRING_length(ip);
  char buf[INET6_ADDRSTRLEN] = {};
  // The 12-byte prefix of an IPv4-mapped IPv6 address; the IPv4 address is in the last four bytes.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (len == 4) {
    inet_ntop(AF_INET, b, buf, sizeof buf);
  } else if (len == 16 && std::memcmp(b, kMapped, 12) == 0) {
    // An IPv4 address written in IPv6 form reads as the IPv4 address.
    inet_ntop(AF_INET, b + 12, buf, sizeof buf);
  } else if (len == 16) {
    inet_ntop(AF_INET6, b, buf, sizeof buf);
  } else {
    // certNames passes this error on, so one odd-sized address fails the whole inspection, even
    // beside valid DNS names.
    return fail("x509: cannot parse IP address of length " + std::to_string(len));
  }
  return std::string(buf);
}

Result<std::vector<std::string>> certNames(X509* cert) {
  std::vector<std::string> dns, ips;
  GeneralNamesPtr sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // Null when the certificate has no alternative names; the subject is then consulted. Entries
  // other than DNS names and IP addresses, such as e-mail addresses, are ignored.
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans.get(), i);
      if (n->type == GEN_DNS) {
        const ASN1_STRING* s = n->d.dNSName;
        // Copied by length because ASN.1 strings need not end in a zero byte.
        dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
      } else if (n->type == GEN_IPADD) {
        auto ip = ipText(n->d.iPAddress);
        if (!ip) return ip.error();
        ips.push_back(std::move(*ip));
      }
    }
  }
  // The kinds are never mixed: a single DNS name hides all the IP addresses, and either one hides
  // the common names.
  if (!dns.empty()) return dns;
  if (!ips.empty()) return ips;
  std::vector<std::string> cns;
  const X509_NAME* subject = X509_get_subject_name(cert);
  int count = X509_NAME_entry_count(subject);
  if (count > 1) {
    for (int i = 0; i < count; ++i) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
      if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == NID_commonName)
        cns.push_back(asn1Text(X509_NAME_ENTRY_get_data(e)));
    }
  }
  return cns;
}

Result<std::string> localEnd(X509* cert) {
  struct tm utc {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &utc) != 1) return fail("x509: malformed validity");
  // The broken-down time is UTC, so timegm is needed; mktime would read it as local and shift the
  // result by the zone offset. On a host at UTC+8, an end of 20:00:00 UTC prints as 04:00:00 the
  // next day.
  time_t t = timegm(&utc);
  struct tm local {};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf);
}

}  // namespace

std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t begin = text.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    // A marker in the middle of a line is ordinary text. Stepping one character on lets the search
    // continue behind it.
    if (begin != 0 && text[begin - 1] != '\n') {
      pos = begin + 1;
      continue;
    }
    PemBlock block;
    size_t next = 0;
    if (readBlock(text, begin, block, next)) {
      out.push_back(std::move(block));
      pos = next;
    } else {
      // Resumes just inside the failed block rather than after it. When a cut-off block is
      // followed by a whole one, the first attempt finds the second's END line but meets dashes in
      // the body and fails; the retry then finds the second BEGIN.
      pos = begin + 1;
    }
  }
  return out;
}

Result<InspectedCert> inspectCert(std::string_view certPem, std::string_view keyPem) {
  auto blocks = pemBlocks(certPem);
  if (blocks.empty()) return fail("ErrSSLCertificateResolution");

  // The key pair: the first certificate block against the first key block.
  auto pair = pairBlocks(certPem, keyPem);
  if (!pair) return pair.error();
  // `front()` is valid because pairBlocks fails when it finds no certificate. Further certificates
  // in the text are not parsed or checked against the key.
  auto leaf = parseX509(pair->first.front());
  if (!leaf) return leaf.error();
  auto key = parseKey(pair->second);
  if (!key) return key.error();
  if (Status st = matchKey(leaf->get(), key->get()); !st) return st.error();

  // The names and expiry come from the first block, whatever it holds.
  auto cert = parseX509(blocks.front().der);
  if (!cert) return cert.error();
  InspectedCert out;
  // An empty list is not an error: a certificate without usable names still succeeds, so callers
  // must expect it.
  auto names = certNames(cert->get());
  if (!names) return names.error();
  out.names = std::move(*names);
  auto end = localEnd(cert->get());
  if (!end) return end.error();
  out.expireTime = std::move(*end);
  return out;
}

}  // namespace zelta::vantor::api
