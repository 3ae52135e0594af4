// The account and certificate store on disk: layout, formats, modes, messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "acme_fixtures.h"
#include "vantor/acme/storage.h"

namespace zelta::vantor::acme {
namespace {

using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AcmeStorage, SanitizedDomain) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.example.com", "a.example.com"},       {"*.example.com", "_.example.com"},
      {"example.com:8443", "example.com-8443"}, {"bücher.example", "xn--bcher-kva.example"},
      {"*.例え.jp", "_.xn--r8jz45g.jp"},        {"\xff\xfe.example", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(sanitizedDomain(in), out) << in;
}

TEST(AcmeStorage, AccountsLayoutFromDirectoryUrl) {
  ClientConfig c;
  c.directoryUrl = "https://127.0.0.1:14000/dir";
  auto s = AccountsStorage::NewAccountsStorage("admin@example.com", c, "/r/web/");
  ASSERT_TRUE(s.ok()) << s.err();
  EXPECT_EQ(s->rootPath(), "/r/web/accounts");
  EXPECT_EQ(s->rootUserPath(), "/r/web/accounts/127.0.0.1_14000/admin@example.com");
  EXPECT_EQ(s->keysPath(), "/r/web/accounts/127.0.0.1_14000/admin@example.com/keys");
  EXPECT_EQ(s->accountFilePath(), "/r/web/accounts/127.0.0.1_14000/admin@example.com/account.json");
  c.directoryUrl = "no url";
  EXPECT_FALSE(AccountsStorage::NewAccountsStorage("admin@example.com", c, "/r/web/").ok());
}

TEST(AcmeStorage, AccountKeyIsCreatedOnceAndReloaded) {
  TempDir dir;
  ClientConfig c;
  c.directoryUrl = "https://acme.test/directory";
  auto s = AccountsStorage::NewAccountsStorage("admin@example.com", c, dir.path() + "/web/");
  ASSERT_TRUE(s.ok());
  auto first = s->GetPrivateKey("P256");
  ASSERT_TRUE(first.ok()) << first.err();
  const std::string keyFile = s->keysPath() + "/admin@example.com.key";
  std::string pem = slurp(keyFile);
  EXPECT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << pem;
  EXPECT_EQ(modeOf(s->keysPath()), 0700u);
  auto again = s->GetPrivateKey("P256");
  ASSERT_TRUE(again.ok()) << again.err();
  EXPECT_EQ(EVP_PKEY_eq(first->get(), again->get()), 1);
  EXPECT_EQ(slurp(keyFile), pem);
}

TEST(AcmeStorage, ForeignKeyFilesAreRefused) {
  TempDir dir;
  ClientConfig c;
  c.directoryUrl = "https://acme.test/directory";
  auto s = AccountsStorage::NewAccountsStorage("admin@example.com", c, dir.path() + "/web/");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(createNonExistingFolder(s->keysPath()).ok());
  const std::string keyFile = s->keysPath() + "/admin@example.com.key";
  auto ec = generateEcP256();
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, ec->get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string pkcs8(p, static_cast<size_t>(n));
  BIO_free(bio);
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  for (const std::string& content : {pkcs8, std::string("not a key at all\n")}) {
    ASSERT_TRUE(writeFile(keyFile, content, 0600).ok());
    auto key = s->GetPrivateKey("P256");
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.err(),
              "Could not load RSA private key from file " + keyFile + ": unknown private key type");
  }
  auto rsa = generatePrivateKey(keyFile, "2048");
  ASSERT_TRUE(rsa.ok());
  EXPECT_EQ(slurp(keyFile).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(loadPrivateKey(keyFile).ok());
}

TEST(AcmeStorage, AccountFileIsTabIndentedAndRoundTrips) {
  Account a;
  a.Email = "admin@example.com";
  EXPECT_EQ(encodeAccount(a),
            "{\n\t\"email\": \"admin@example.com\",\n\t\"registration\": null\n}");
  RegistrationResource reg;
  reg.body.status = "valid";
  reg.body.contact = {"mailto:admin@example.com"};
  reg.body.orders = "https://ca/orders?a=1&b=<2>";
  reg.uri = "https://ca/acct/1";
  a.Registration = reg;
  const std::string text = encodeAccount(a);
  EXPECT_EQ(
      text,
      "{\n\t\"email\": \"admin@example.com\",\n\t\"registration\": {\n\t\t\"body\": {\n"
      "\t\t\t\"status\": \"valid\",\n\t\t\t\"contact\": [\n\t\t\t\t\"mailto:admin@example.com\"\n"
      "\t\t\t],\n\t\t\t\"orders\": \"https://ca/orders?a=1\\u0026b=\\u003c2\\u003e\"\n\t\t},\n"
      "\t\t\"uri\": \"https://ca/acct/1\"\n\t}\n}");
  auto back = decodeAccount(text);
  ASSERT_TRUE(back.ok()) << back.err();
  EXPECT_EQ(back->Email, a.Email);
  ASSERT_TRUE(back->Registration.has_value());
  EXPECT_EQ(back->Registration->uri, reg.uri);
  EXPECT_EQ(back->Registration->body.orders, reg.body.orders);
  EXPECT_EQ(back->Registration->body.contact, reg.body.contact);
  EXPECT_FALSE(decodeAccount("{\"email\": 5}").ok());
  EXPECT_FALSE(decodeAccount("{").ok());
}

TEST(AcmeStorage, LoadAccountMessages) {
  TempDir dir;
  ClientConfig c;
  c.directoryUrl = "http://127.0.0.1:1/directory";  // nothing listens: recovery fails
  auto s = AccountsStorage::NewAccountsStorage("admin@example.com", c, dir.path() + "/web/");
  ASSERT_TRUE(s.ok());
  auto missing = s->LoadAccount(nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().rfind("Could not load file for account admin@example.com: open ", 0), 0u)
      << missing.err();
  ASSERT_TRUE(createNonExistingFolder(s->rootUserPath()).ok());
  ASSERT_TRUE(writeFile(s->accountFilePath(), "{oops", 0600).ok());
  auto broken = s->LoadAccount(nullptr);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.err().rfind("Could not parse file for account admin@example.com: ", 0), 0u);
  auto key = generateEcP256();
  std::shared_ptr<EVP_PKEY> shared(key->release(), EVP_PKEY_free);
  ASSERT_TRUE(writeFile(s->accountFilePath(),
                        "{\"email\":\"admin@example.com\",\"registration\":null}", 0600)
                  .ok());
  auto unrecovered = s->LoadAccount(shared);
  ASSERT_FALSE(unrecovered.ok());
  EXPECT_EQ(unrecovered.err().rfind(
                "Could not load account for admin@example.com. Registration is nil: ", 0),
            0u)
      << unrecovered.err();
  EXPECT_NE(unrecovered.err().find("get directory at 'http://127.0.0.1:1/directory'"),
            std::string::npos);
}

Resource sampleResource(const std::string& domain) {
  auto key = generateEcP256();
  Resource r;
  r.domain = domain;
  r.certUrl = "https://ca/cert/1";
  r.certStableUrl = "https://ca/cert/1";
  r.certificate = testing::selfSigned(key->get(), domain, 0, 4000000000);
  r.issuerCertificate = testing::selfSigned(key->get(), "issuer", 0, 4000000000);
  r.privateKey = *privateKeyPem(key->get());
  return r;
}

TEST(AcmeStorage, ResourceFilesOrderModesAndReading) {
  TempDir dir;
  CertificatesStorage certs(dir.path() + "/web/");
  ASSERT_TRUE(certs.CreateRootFolder().ok());
  EXPECT_EQ(modeOf(certs.rootPath()), 0700u);
  Resource r = sampleResource("a.example.com");
  ASSERT_TRUE(certs.SaveResource(r).ok());
  const std::string base = certs.rootPath() + "/a.example.com";
  for (const char* ext : {".crt", ".issuer.crt", ".key", ".pem", ".json"})
    EXPECT_EQ(modeOf(base + ext), 0600u) << ext;
  EXPECT_EQ(slurp(base + ".pem"), r.certificate + r.privateKey);
  EXPECT_EQ(slurp(base + ".json"),
            "{\n\t\"domain\": \"a.example.com\",\n\t\"certUrl\": \"https://ca/cert/1\",\n"
            "\t\"certStableUrl\": \"https://ca/cert/1\"\n}");
  auto back = certs.ReadResource("a.example.com");
  ASSERT_TRUE(back.ok()) << back.err();
  EXPECT_EQ(back->certificate, r.certificate);
  EXPECT_EQ(back->issuerCertificate, r.issuerCertificate);
  EXPECT_EQ(back->privateKey, r.privateKey);
  EXPECT_EQ(back->certUrl, r.certUrl);

  struct Case {
    const char* removed;
    const char* message;
  };
  const Case cases[] = {
      {".key", "Error while reading private key for domain a.example.com\n\topen "},
      {".issuer.crt", "Error while reading IssuerCertificate for domain a.example.com\n\topen "},
      {".crt", "Error while reading certificate for domain a.example.com\n\topen "},
      {".json", "Error while loading the meta data for domain a.example.com\n\topen "},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::unlink((base + c.removed).c_str()), 0);
    auto r2 = certs.ReadResource("a.example.com");
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.err().rfind(c.message, 0), 0u) << r2.err();
  }
}

TEST(AcmeStorage, SaveResourceMessages) {
  TempDir dir;
  CertificatesStorage certs(dir.path() + "/web/");
  Resource r = sampleResource("b.example.com");
  auto noFolder = certs.SaveResource(r);
  ASSERT_FALSE(noFolder.ok());
  EXPECT_EQ(noFolder.err().rfind("Unable to save Certificate for domain b.example.com\n\topen ", 0),
            0u);
  ASSERT_TRUE(certs.CreateRootFolder().ok());
  r.privateKey.clear();
  auto noKey = certs.SaveResource(r);
  ASSERT_FALSE(noKey.ok());
  EXPECT_EQ(noKey.err(),
            "Unable to save PEM or PFX without private key for domain b.example.com. Are you "
            "using a CSR?");
  ASSERT_TRUE(certs.WriteFile("b.example.com", ".json", "[1,").ok());
  auto meta = certs.ReadResource("b.example.com");
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(
      meta.err().rfind("Error while marshaling the meta data for domain b.example.com\n\t", 0), 0u);
}

}  // namespace
}  // namespace zelta::vantor::acme
