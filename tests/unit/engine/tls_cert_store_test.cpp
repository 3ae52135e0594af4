// Server contexts from PEM text and the choice of certificate by name.

#include "engine/tls/cert_store.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <string>

#include "tls_test_certs.h"

namespace zelta::engine {
namespace {

using testing::KeyPair;
using testing::makeCert;

// A full handshake in memory between a client offering h2 and http/1.1 and
// a server on `ctx`; gives the protocol ALPN chose and the number of
// certificates the server sent.
struct Handshake {
  bool ok = false;
  std::string alpn;
  int chainLength = 0;
  std::string version;
};

Handshake handshake(SSL_CTX* server, const char* sni) {
  Handshake h;
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  static const unsigned char protos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(cctx, protos, sizeof protos);
  SSL* c = SSL_new(cctx);
  SSL* s = SSL_new(server);
  SSL_set_tlsext_host_name(c, sni);
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  for (int i = 0; i < 100; ++i) {
    int rc = SSL_do_handshake(c);
    int rs = SSL_do_handshake(s);
    if (rc == 1 && rs == 1) {
      h.ok = true;
      break;
    }
    int ec = SSL_get_error(c, rc), es = SSL_get_error(s, rs);
    bool waiting = (rc == 1 || ec == SSL_ERROR_WANT_READ || ec == SSL_ERROR_WANT_WRITE) &&
                   (rs == 1 || es == SSL_ERROR_WANT_READ || es == SSL_ERROR_WANT_WRITE);
    if (!waiting) break;
  }
  if (h.ok) {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(c, &p, &len);
    h.alpn.assign(reinterpret_cast<const char*>(p), len);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(c);
    h.chainLength = chain ? sk_X509_num(chain) : 0;
    h.version = SSL_get_version(c);
  }
  ERR_clear_error();
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  return h;
}

TEST(ServerContext, CarriesTheChainAndOffersTheProtocols) {
  KeyPair ca = makeCert({"Test CA"}, 3650, nullptr, true);
  KeyPair leaf = makeCert({"a.example.com"}, 90, &ca);
  for (bool http2 : {true, false}) {
    std::string error;
    auto ctx = makeServerContext(leaf.certPem + ca.certPem, leaf.keyPem, http2, &error);
    ASSERT_TRUE(ctx) << error;
    Handshake h = handshake(ctx.get(), "a.example.com");
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.alpn, http2 ? "h2" : "http/1.1");
    EXPECT_EQ(h.chainLength, 2);  // leaf and issuer
    EXPECT_EQ(h.version, "TLSv1.3");
    EXPECT_NE(SSL_CTX_get_options(ctx.get()) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_TICKET, 0u);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  }
}

TEST(ServerContext, TakesAnRsaKeyInItsOwnForm) {
  KeyPair rsa = makeCert({"r.example.com"}, 90, nullptr, false, true);
  ASSERT_EQ(rsa.keyPem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  std::string error;
  auto ctx = makeServerContext(rsa.certPem, rsa.keyPem, false, &error);
  ASSERT_TRUE(ctx) << error;
  EXPECT_TRUE(handshake(ctx.get(), "r.example.com").ok);
}

TEST(ServerContext, RefusesWhatDoesNotLoad) {
  KeyPair a = makeCert({"a.example.com"}, 90);
  KeyPair b = makeCert({"b.example.com"}, 90);
  struct Case {
    const char* what;
    std::string cert, key;
    const char* error;
  };
  const Case cases[] = {
      {"key of another certificate", a.certPem, b.keyPem,
       "tls: private key does not match public key"},
      {"no certificate", "garbage", a.keyPem, "tls: failed to find any PEM certificate"},
      {"no key", a.certPem, "", "tls: failed to load private key"},
      {"key where the certificate belongs", a.keyPem, a.keyPem,
       "tls: failed to find any PEM certificate"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(makeServerContext(c.cert, c.key, true, &error)) << c.what;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
  }
}

TEST(CertIndex, PicksByNameExactBeforeWildcardAndLatestEnd) {
  KeyPair early = makeCert({"www.example.com", "Example.org"}, 30);
  KeyPair late = makeCert({"www.example.com"}, 300);
  KeyPair wild = makeCert({"*.example.com"}, 90);
  KeyPair other = makeCert({"x.example.net"}, 90);
  std::vector<CertRow> rows = {
      {1, 1, R"(["www.example.com","Example.org"])", early.certPem, early.keyPem, "", ""},
      {2, 1, R"(["*.example.com"])", wild.certPem, wild.keyPem, "", ""},
      {3, 1, R"(["www.example.com"])", late.certPem, late.keyPem, "", ""},
      {4, 1, "www.example.com", other.certPem, other.keyPem, "", ""},
      {5, 1, R"(["x.example.net"])", other.certPem, early.keyPem, "", ""},
      {6, 1, "[]", other.certPem, other.keyPem, "", ""},
      {7, 1, R"(["x.example.net", 3])", other.certPem, other.keyPem, "", ""},
  };
  std::vector<std::string> problems;
  CertIndex index = CertIndex::build(rows, true, &problems);
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0].rfind("certificate 4: ", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1], "certificate 5: tls: private key does not match public key");
  EXPECT_EQ(problems[2], "certificate 6: serves no name");
  EXPECT_EQ(problems[3].rfind("certificate 7: ", 0), 0u) << problems[3];

  // Which row's certificate a context holds, by its end of validity.
  auto ends = [](const KeyPair& kp) {
    std::tm tm{};
    ASN1_TIME_to_tm(X509_get0_notAfter(kp.cert.get()), &tm);
    return static_cast<int64_t>(timegm(&tm));
  };
  struct Case {
    const char* name;
    const KeyPair* want;
  };
  const Case cases[] = {
      {"www.example.com", &late},  // two rows: the one that ends last
      {"WWW.Example.COM", &late},
      {"www.example.com.", &late},
      {"example.org", &early},
      {"api.example.com", &wild},
      {"API.example.com", &wild},
      {"example.com", nullptr},  // a wildcard needs one more label
      {"a.b.example.com", nullptr},
      {".example.com", nullptr},
      {"x.example.net", nullptr},  // its only good-looking row has the wrong key
      {"", nullptr},
      {"unknown.test", nullptr},
  };
  for (const auto& c : cases) {
    auto ctx = index.find(c.name);
    if (!c.want) {
      EXPECT_FALSE(ctx) << c.name;
      continue;
    }
    ASSERT_TRUE(ctx) << c.name;
    EXPECT_EQ(certificateEnd(ctx.get()), ends(*c.want)) << c.name;
  }
  EXPECT_TRUE(handshake(index.find("api.example.com").get(), "api.example.com").ok);
  EXPECT_TRUE(CertIndex::build({}, true, nullptr).empty());
}

}  // namespace
}  // namespace zelta::engine
