/*
 * Checks name extraction and PEM wrapping against requests built and signed on the spot by
 * MakeCSR, so no fixture files are needed. Keys are fresh on each call, so the DER differs from
 * run to run; expectations rest on names, messages and round trips, and fixed base64 is compared
 * only for short hand-picked inputs.
 */
#include "ostrel/csr.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "ostrel/csr_test_util.h"

namespace ostrel {
namespace {

TEST(OstrelIdentifiersFromCSR, OrderAndRepeats) {
  struct Case {
    std::string cn, sans;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // SANs come grouped by kind, whatever their order in the request.
      {"a.example", "IP:192.0.2.1,DNS:a.example,email:x@y.example,DNS:b.example,URI:https://u.example/,IP:2001:db8::1",
       {"a.example", "a.example", "b.example", "x@y.example", "192.0.2.1", "2001:db8::1", "https://u.example/"}},
      {"", "DNS:only.example", {"only.example"}},
      {"cn.example", "", {"cn.example"}},
      {"", "IP:::ffff:192.0.2.9", {"192.0.2.9"}},
  };
  for (const Case& c : cases) {
    const std::string der = testutil::MakeCSR(c.cn, c.sans);
    // MakeCSR returns an empty string when it cannot sign; stopping here keeps that from looking
    // like a parser failure.
    ASSERT_FALSE(der.empty());
    auto got = IdentifiersFromCSR(der);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.cn << " " << c.sans;
  }
}

// Half a request fails in the parser, because its outer length promises more bytes than follow.
// One byte too many parses well and is caught only by the end-of-input check, hence the other
// message.
TEST(OstrelIdentifiersFromCSR, RejectsWhatIsNoCSR) {
  const std::string der = testutil::MakeCSR("a.example", "DNS:a.example");
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "parsing CSR: not a DER certificate request"},
      {"not der", "parsing CSR: not a DER certificate request"},
      {der.substr(0, der.size() / 2), "parsing CSR: not a DER certificate request"},
      {der + "x", "parsing CSR: trailing data after the certificate request"},
  };
  for (const Case& c : cases) {
    auto got = IdentifiersFromCSR(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(OstrelCSRToPEM, OneLineOfBase64WithoutFinalNewline) {
  EXPECT_EQ(CSRToPEM(""), "-----BEGIN CERTIFICATE REQUEST-----\n\n-----END CERTIFICATE REQUEST-----");
  // The explicit length keeps the leading NUL byte. The bits of 00 ff 10 split into 0, 15, 60 and
  // 16, which are A, P, 8 and Q.
  EXPECT_EQ(CSRToPEM(std::string("\x00\xff\x10", 3)),
            "-----BEGIN CERTIFICATE REQUEST-----\nAP8Q\n-----END CERTIFICATE REQUEST-----");
  EXPECT_EQ(CSRToPEM("ab"), "-----BEGIN CERTIFICATE REQUEST-----\nYWI=\n-----END CERTIFICATE REQUEST-----");
  // A real request is longer than one 64-column line and still is not wrapped.
  const std::string der = testutil::MakeCSR("a.example", "DNS:a.example,DNS:b.example");
  const std::string pem = CSRToPEM(der);
  // The BEGIN line with its newline is 36 characters, and the newline with the END line is 34;
  // what lies between is the base64.
  const std::string body = pem.substr(36, pem.size() - 36 - 34);
  EXPECT_GT(body.size(), 64u);
  EXPECT_EQ(body.find('\n'), std::string::npos);
  // OpenSSL reads it back to the same request.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(req, nullptr);
  // With a null out pointer, i2d_X509_REQ allocates the buffer itself, so the test has to free it.
  unsigned char* out = nullptr;
  const int n = i2d_X509_REQ(req, &out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)), der);
  OPENSSL_free(out);
  X509_REQ_free(req);
  BIO_free(bio);
}

}  // namespace
}  // namespace ostrel
