#include "vantor/api/cert_inspect.h"

#include <gtest/gtest.h>

namespace zelta::vantor::api {
namespace {

TEST(PemBlocks, ReadsWellFormedBlocksAndSkipsTheRest) {
  struct Case {
    const char* text;
    std::vector<std::string> types;
    std::vector<std::string> ders;
  };
  const Case cases[] = {
      {"-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n", {"CERTIFICATE"}, {"abc"}},
      // Text around and CRLF line ends.
      {"junk\r\n-----BEGIN A-----\r\nYW\r\nJj\r\n-----END A-----\r\ntrailer", {"A"}, {"abc"}},
      // Two blocks; the first one's body is not base64, so only the second.
      {"-----BEGIN X-----\n%%%\n-----END X-----\n-----BEGIN Y-----\nYQ==\n-----END Y-----\n",
       {"Y"},
       {"a"}},
      // END of another type never closes a block.
      {"-----BEGIN X-----\nYQ==\n-----END Y-----\n", {}, {}},
      // BEGIN not at the start of a line.
      {"x-----BEGIN X-----\nYQ==\n-----END X-----\n", {}, {}},
      // Headers before a blank line.
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES,00\n\nYQ==\n"
       "-----END RSA PRIVATE KEY-----\n",
       {"RSA PRIVATE KEY"},
       {"a"}},
      {"", {}, {}},
      // A BEGIN line cut short (found by the fuzzer).
      {"--zz\n-----BEGIN \nYQ==\n", {}, {}},
  };
  for (const auto& c : cases) {
    auto blocks = pemBlocks(c.text);
    ASSERT_EQ(blocks.size(), c.types.size()) << c.text;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].type, c.types[i]) << c.text;
      EXPECT_EQ(blocks[i].der, c.ders[i]) << c.text;
    }
  }
  EXPECT_TRUE(pemBlocks(cases[5].text)[0].hasHeaders);
  EXPECT_FALSE(pemBlocks(cases[0].text)[0].hasHeaders);
}

TEST(InspectCert, RefusesTextWithoutCertificate) {
  EXPECT_EQ(inspectCert("plain", "").err(), "ErrSSLCertificateResolution");
  EXPECT_EQ(inspectCert("-----BEGIN PRIVATE KEY-----\nYQ==\n-----END PRIVATE KEY-----\n", "").err(),
            "tls: failed to find certificate PEM data in certificate input, but did find a "
            "private key; PEM inputs may have been switched");
  EXPECT_EQ(inspectCert("-----BEGIN CERTIFICATE-----\nYQ==\n-----END CERTIFICATE-----\n", "").err(),
            "tls: failed to find any PEM data in key input");
}

}  // namespace
}  // namespace zelta::vantor::api
