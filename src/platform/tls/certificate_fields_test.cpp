/*
 * Generates certificates with the openssl command line tool and checks that ParseCertificateFields
 * reports what was put into them. The fixture makes a temporary directory and a small CA; the
 * first test issues one client certificate per key type from it, loads it through Certificate and
 * parses the leaf's DER. The expected key bytes are also exported by openssl, so they do not
 * depend on the code under test. The second test covers escaping, malformed input and a connection
 * without peer certificates.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testsupport/command.h"
#include "platform/testsupport/temp_dir.h"
#include "platform/tls/tls.h"

namespace tls {
namespace {

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CertificateFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without the tool
    // reports a skip and not a failure.
    if (testsupport::CommandOutput("command -v openssl").empty()) GTEST_SKIP() << "openssl is not installed";
    Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
       "-subj '/C=DE/O=Quarn Test/CN=Test CA' -days 2");
  }
  // Runs in the temporary directory, so commands can use bare file names. Their output is
  // discarded; a failure shows the command itself.
  void Sh(const std::string& cmd) {
    int rc = std::system(("cd " + dir_ + " && " + cmd + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(rc, 0) << cmd;
  }
  std::string Path(const std::string& f) const { return dir_ + "/" + f; }

  // Has to be declared before dir_, which is initialised from its path.
  testsupport::TempDir tmp_{"quarn-cert-fields"};
  std::string dir_ = tmp_.path();
};

TEST_F(CertificateFieldsTest, ClientCertificateMadeByOpenSSL) {
  std::ofstream(Path("client.ext")) << "subjectAltName=DNS:a.example,DNS:b.example,IP:192.0.2.1,IP:2001:db8::1,"
                                       "email:me@example.com,URI:spiffe://example.org/client\n";
  struct Case {
    const char* name;
    std::string newkey;
    std::string algorithm;
    // Makes pub.der, from which want_key takes the key's bytes; empty: no key bytes.
    std::string pub_cmd;
    size_t tail;  // the key is the last tail bytes of pub.der (0: all of it)
  } cases[] = {
      {"ecdsa p-256", "ec -pkeyopt ec_paramgen_curve:P-256", "ECDSA",
       "openssl pkey -in client.key -pubout -outform DER -out pub.der", 65},
      {"ecdsa p-384", "ec -pkeyopt ec_paramgen_curve:P-384", "ECDSA",
       "openssl pkey -in client.key -pubout -outform DER -out pub.der", 97},
      {"rsa", "rsa:2048", "RSA", "openssl rsa -in client.key -RSAPublicKey_out -outform DER -out pub.der", 0},
      {"ed25519", "ed25519", "Ed25519", "openssl pkey -in client.key -pubout -outform DER -out pub.der", 32},
      // No key agreement on this curve: the key has no bytes to show.
      {"ecdsa p-224", "ec -pkeyopt ec_paramgen_curve:P-224", "ECDSA", "", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The backslash stops openssl from taking the plus as a separator between attributes. The
    // e-mail value contains '@', which PrintableString lacks, so its expected hex starts with 0c
    // for UTF8String and 0e for its 14 bytes.
    Sh("openssl req -new -newkey " + tc.newkey + " -nodes -keyout client.key -out client.csr "
       "-subj '/C=US/ST=CA/O=Org, Inc./OU=Eng/OU=Ops/CN=client \\+1/emailAddress=me@example.com'");
    // This serial number exceeds 64 bits, so it exercises the big number conversion.
    Sh("openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -set_serial 123456789012345678901234567890 "
       "-days 2 -extfile client.ext -out client.crt");
    auto cert = Certificate::LoadX509KeyPair(Path("client.crt"), Path("client.key"));
    ASSERT_TRUE(cert.ok()) << cert.error().Message();
    auto f = ParseCertificateFields(cert->Chain()[0]);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    // Most specific first; several values of one attribute together; the e-mail
    // attribute (no short name) as its OID and the DER of a UTF8String.
    EXPECT_EQ(f->subject,
              "CN=client \\+1,OU=Eng+OU=Ops,O=Org\\, Inc.,ST=CA,C=US,"
              "1.2.840.113549.1.9.1=#0c0e6d65406578616d706c652e636f6d");
    EXPECT_EQ(f->issuer, "CN=Test CA,O=Quarn Test,C=DE");
    EXPECT_EQ(f->serial, "123456789012345678901234567890");
    EXPECT_EQ(f->dns_names, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(f->ip_addresses, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    EXPECT_EQ(f->email_addresses, (std::vector<std::string>{"me@example.com"}));
    EXPECT_EQ(f->uris, (std::vector<std::string>{"spiffe://example.org/client"}));
    EXPECT_EQ(f->public_key_algorithm, tc.algorithm);
    std::string want_key;
    if (!tc.pub_cmd.empty()) {
      Sh(tc.pub_cmd);
      std::string pub = Slurp(Path("pub.der"));
      ASSERT_GE(pub.size(), tc.tail);
      // The exported structure ends with the key itself, after a header that varies by algorithm.
      // For P-256 the last 65 bytes are 04, X and Y; the RSA export has no such header and is
      // compared whole.
      want_key = tc.tail ? pub.substr(pub.size() - tc.tail) : pub;
    }
    EXPECT_EQ(f->public_key, want_key);
  }
}

TEST_F(CertificateFieldsTest, EscapesAndBadInput) {
  // CN starts with '#' and ends with a space, and O has a space at both ends, so the rules that
  // depend on position are tested along with the special characters.
  Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.key -out c.crt -days 2 "
     "-subj '/CN=#lead\\; semi <x> \"q\" /O= spaced '");
  auto cert = Certificate::LoadX509KeyPair(Path("c.crt"), Path("k.key"));
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto f = ParseCertificateFields(cert->Chain()[0]);
  ASSERT_TRUE(f.ok());
  // The spaces within CN stay unescaped, while its last one gets a backslash before the comma that
  // separates the attributes.
  EXPECT_EQ(f->subject, "CN=\\#lead\\; semi \\<x\\> \\\"q\\\"\\ ,O=\\ spaced\\ ");
  EXPECT_TRUE(f->dns_names.empty());

  EXPECT_FALSE(ParseCertificateFields("not a certificate").ok());
  // A default ConnectionState has no peer certificates, which must give empty fields and no error.
  ConnectionState none;
  auto empty = none.PeerCertificateFields();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->subject.empty() && empty->serial.empty() && empty->public_key.empty());
}

}  // namespace
}  // namespace tls
