#include "web/key_pair.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"
#include "web/tls_testing.h"

namespace zorlin::web {
namespace {

using testing::Relabel;
using testing::TestKey;

TEST(LoadKeyPair, KeyFormsAndFaults) {
  static const TestKey rsa = TestKey::RSA();
  static const TestKey ec = TestKey::EC();
  static const TestKey other = TestKey::EC();
  const std::string rsa_cert = rsa.Certificate();
  const std::string ec_cert = ec.Certificate();
  const std::string noise = "a note before the key\n";

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;  // empty: loads
  } cases[] = {
      {"RSA PKCS #1", rsa_cert, rsa.Traditional(), ""},
      {"RSA PKCS #8", rsa_cert, rsa.PKCS8(), ""},
      // As the reference deployment ships it: a PKCS #8 RSA body under an EC label.
      {"RSA PKCS #8 labelled EC", rsa_cert,
       Relabel(rsa.PKCS8(), "PRIVATE KEY-----", "EC PRIVATE KEY-----"), ""},
      {"RSA PKCS #1 labelled PRIVATE KEY", rsa_cert,
       Relabel(rsa.Traditional(), "RSA PRIVATE KEY", "PRIVATE KEY"), ""},
      {"EC SEC 1", ec_cert, ec.Traditional(), ""},
      {"EC PKCS #8", ec_cert, ec.PKCS8(), ""},
      {"key after other blocks", ec_cert, noise + ec_cert + ec.Traditional(), ""},
      {"certificate after text", noise + ec_cert, ec.PKCS8(), ""},
      {"chain of two", ec_cert + rsa_cert, ec.PKCS8(), ""},
      {"key of another certificate", ec_cert, other.PKCS8(),
       "tls: private key does not match the certificate: "},
      {"key pair swapped", rsa_cert, ec.PKCS8(),
       "tls: private key does not match the certificate: "},
      {"no key block", ec_cert, ec_cert, "tls: failed to find a PEM block labelled PRIVATE KEY"},
      {"empty key", ec_cert, "", "tls: failed to find a PEM block labelled PRIVATE KEY"},
      {"garbage key body", ec_cert,
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key: not PKCS #1, PKCS #8 or SEC 1"},
      {"no certificate", "", ec.PKCS8(), "tls: failed to find any certificate"},
      {"certificate body broken", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       ec.PKCS8(), "tls: failed to parse certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = LoadKeyPair(c.cert, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(pair.has_value()) << pair.error().message();
      EXPECT_NE(pair->key, nullptr);
      EXPECT_FALSE(pair->chain.empty());
    } else {
      ASSERT_FALSE(pair.has_value());
      EXPECT_EQ(pair.error().message().rfind(c.error, 0), 0u) << pair.error().message();
    }
  }
}

TEST(ReadSettingFile, ReadsRegularFilesOnly) {
  zorlin::testing::TempDir tmp;
  std::ofstream(tmp.path() / "cert.pem") << "pem";
  EXPECT_EQ(ReadSettingFile(tmp.path() / "cert.pem").value_or(""), "pem");
  auto missing = ReadSettingFile(tmp.path() / "none.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + (tmp.path() / "none.pem").string() + ": No such file or directory");
  EXPECT_FALSE(ReadSettingFile(tmp.path()).has_value());
}

}  // namespace
}  // namespace zorlin::web
