// The ACME client against a scripted server: nonce handling, badNonce
// retries, and the small parsers of its answers.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "acme_fixtures.h"
#include "vantor/acme/client.h"

namespace zelta::vantor::acme {
namespace {

// Maps the URL alphabet back to the standard one and restores the padding, because EVP_DecodeBlock
// accepts only whole groups of four characters.
std::string unbase64url(std::string b64) {
  for (char& c : b64)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The outer modulo turns 4 into 0 for a length that is already a multiple of four; a length of 2
  // gives 2 and a length of 3 gives 1.
  size_t pad = (4 - b64.size() % 4) % 4;
  b64.append(pad, '=');
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes. "Zg" is padded to "Zg==", reports 3
  // bytes, and is cut to 1.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A directory whose new-account answers badNonce `rejections` times first.
struct FakeServer {
  int rejections = 0;
  int nonceCounter = 0;
  std::vector<std::string> accountNonces;
  std::vector<nlohmann::json> accountPayloads;
  std::vector<std::string> userAgents;

  // Each answer built here hands out a new nonce, n1, n2 and so on, so a recorded nonce tells
  // which response the client took it from.
  net::ClientResponse answer(int status, std::string body = "{}") {
    net::ClientResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("replay-nonce", "n" + std::to_string(++nonceCounter));
    return r;
  }

  Result<net::ClientResponse> operator()(const net::ClientRequest& req) {
    // Recorded before the URL is looked at, so directory and nonce requests are covered as well as
    // account ones.
    for (const auto& [k, v] : req.headers)
      if (k == "User-Agent") userAgents.push_back(v);
    if (req.url == "https://ca.test/dir") {
      // Built without answer(), so the directory carries no nonce and the client has to ask the
      // newNonce URL for its first one.
      net::ClientResponse r;
      r.status = 200;
      r.body = R"({"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/acct",
                   "newOrder":"https://ca.test/order"})";
      return r;
    }
    if (req.url == "https://ca.test/nonce") return answer(200, "");
    if (req.url == "https://ca.test/acct") {
      auto jws = nlohmann::json::parse(req.body);
      auto header = nlohmann::json::parse(unbase64url(jws["protected"]));
      // Nonce and payload are stored before the refusal is decided, so the vectors count rejected
      // attempts too.
      accountNonces.push_back(header["nonce"]);
      accountPayloads.push_back(nlohmann::json::parse(unbase64url(jws["payload"])));
      // The post-decrement makes `rejections` the exact number of refusals: with 1, the first
      // request sees 1 and is refused, the second sees 0 and succeeds.
      if (rejections-- > 0)
        return answer(400, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})");
      auto r = answer(201, R"({"status":"valid","contact":["mailto:admin@example.com"],
                               "orders":"https://ca.test/acct/1/orders"})");
      // The account's own URL travels in this header, not in the body; the client reports it as
      // the registration's uri.
      r.headers.emplace_back("location", "https://ca.test/acct/1");
      return r;
    }
    return answer(404, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"no"})");
  }
};

Result<std::unique_ptr<Client>> clientFor(FakeServer& server, EVP_PKEY* key) {
  ClientConfig c;
  c.directoryUrl = "https://ca.test/dir";
  // The transport keeps a reference, so the server must outlive the client. Tests declare the
  // server first, which makes it the last of the two to be destroyed.
  c.transport = [&server](const net::ClientRequest& r) { return server(r); };
  return Client::New(c, key, "admin@example.com", "");
}

TEST(AcmeClient, BadNonceIsRetriedWithAFreshNonce) {
  auto key = generateEcP256();
  FakeServer server;
  // One refusal gives this sequence: the nonce URL hands out n1, the first POST spends it, the
  // badNonce answer brings n2, and the second POST is accepted with n2.
  server.rejections = 1;
  auto client = clientFor(server, key->get());
  ASSERT_TRUE(client.ok()) << client.err();
  auto reg = (*client)->registerAccount(true);
  ASSERT_TRUE(reg.ok()) << reg.err();
  EXPECT_EQ(reg->uri, "https://ca.test/acct/1");
  EXPECT_EQ(reg->body.status, "valid");
  EXPECT_EQ(reg->body.contact, std::vector<std::string>{"mailto:admin@example.com"});
  ASSERT_EQ(server.accountNonces.size(), 2u);
  // The retry used the nonce that came with the refusal, never the spent one.
  EXPECT_EQ(server.accountNonces[0], "n1");
  EXPECT_EQ(server.accountNonces[1], "n2");
  EXPECT_EQ(server.accountPayloads[1],
            nlohmann::json::parse(
                R"({"contact":["mailto:admin@example.com"],"termsOfServiceAgreed":true})"));
  for (const auto& ua : server.userAgents)
    EXPECT_EQ(ua, "zelta-acme/1.1.1");
}

TEST(AcmeClient, BadNonceRetriesAreBounded) {
  auto key = generateEcP256();
  FakeServer server;
  // Far more refusals than the client will sit through. It stops after four POSTs, the first try
  // and three retries, and returns the last refusal as its error.
  server.rejections = 100;
  auto client = clientFor(server, key->get());
  ASSERT_TRUE(client.ok());
  auto reg = (*client)->resolveAccountByKey();
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.err(),
            "acme: error: 400 :: POST :: https://ca.test/acct :: "
            "urn:ietf:params:acme:error:badNonce :: stale");
  EXPECT_EQ(server.accountNonces.size(), 4u);
  EXPECT_EQ(server.accountPayloads[0], nlohmann::json::parse(R"({"onlyReturnExisting":true})"));
}

TEST(AcmeClient, RetryAfter) {
  const std::time_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  // Seconds and HTTP dates both become milliseconds from `now`. 22:13:25 is five seconds ahead and
  // gives 5000; a date already past is clamped to 0. Empty or unreadable text gives -1, which
  // keeps "no hint" apart from "retry at once".
  const std::pair<std::string, long> cases[] = {
      {"", -1},
      {"3", 3000},
      {"0", 0},
      {"Tue, 14 Nov 2023 22:13:25 GMT", 5000},
      {"Tue, 14 Nov 2023 22:13:00 GMT", 0},
      {"soon", -1},
  };
  for (const auto& [text, ms] : cases)
    EXPECT_EQ(retryAfter(text, now).count(), ms) << text;
}

TEST(AcmeClient, SplitChain) {
  auto key = generateEcP256();
  std::string leaf = testing::selfSigned(key->get(), "leaf", 0, 4000000000);
  std::string mid = testing::selfSigned(key->get(), "mid", 0, 4000000000);
  std::string root = testing::selfSigned(key->get(), "root", 0, 4000000000);
  // The first certificate is the leaf and the remainder is the issuer chain. The blank line
  // between them is dropped, but the rest comes back byte for byte. A lone leaf is valid and has
  // an empty chain, whereas text with no certificate is an error.
  auto parts = splitChain(leaf + "\n" + mid + root);
  ASSERT_TRUE(parts.ok()) << parts.err();
  EXPECT_EQ(parts->first, leaf);
  EXPECT_EQ(parts->second, mid + root);
  auto only = splitChain(leaf);
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->second, "");
  EXPECT_FALSE(splitChain("<html>oops</html>").ok());
}

TEST(AcmeClient, WebrootRefusesTokensThatLeaveItsFolder) {
  testing::TempDir dir;
  auto p = WebrootProvider::New(dir.path());
  ASSERT_TRUE(p.ok());
  // The check is stricter than blocking path separators: "a.b" would stay in the folder yet is
  // refused, and an empty token would name the folder itself. Letters, digits, "_" and "-" pass,
  // as the next token shows.
  for (const char* token : {"../../evil", "a/b", "", "a.b"})
    EXPECT_FALSE((*p)->present("a.example.com", token, "x").ok()) << token;
  ASSERT_TRUE((*p)->present("a.example.com", "tok_EN-1", "tok_EN-1.thumb").ok());
  const std::string file = dir.path() + "/.well-known/acme-challenge/tok_EN-1";
  EXPECT_EQ(*readFile(file), "tok_EN-1.thumb");
  ASSERT_TRUE((*p)->cleanUp("a.example.com", "tok_EN-1").ok());
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace zelta::vantor::acme
