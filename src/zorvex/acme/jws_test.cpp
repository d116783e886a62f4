/*
 * Checks the JWS and JWK encoders from the receiving side: Split takes a finished request body
 * apart, and Verify rebuilds the signing input and hands the signature to OpenSSL's own verifier.
 * Decoded headers and JWK prefixes are compared as literal text, because a thumbprint hashes the
 * JWK text and so depends on member order and spacing. Keys that cannot sign must give
 * ErrUnsupportedKey, and the HMAC of the external account binding is recomputed here and compared
 * byte for byte.
 */
#include "zorvex/acme/jws.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include "platform/errors/errorf.h"
#include "platform/text/base64.h"
#include "zorvex/acme/problem.h"

namespace zorvex::acme {
namespace {

// The two _b64 members stay encoded because the signature covers the encoded text, not the decoded
// bytes; signature and header are held decoded.
struct JWS {
  std::string protected_b64, payload_b64, signature;
  std::string header;
};

// Cuts each value out by text search instead of parsing JSON, which works because base64url text
// contains no quotes or backslashes. The body must hold all three members, written without spaces:
// "payload":"e30" yields e30, and an empty value yields an empty string.
JWS Split(const std::string& body) {
  auto field = [&](const std::string& name) {
    std::string key = "\"" + name + "\":\"";
    size_t at = body.find(key) + key.size();
    return body.substr(at, body.find('"', at) - at);
  };
  JWS j{field("protected"), field("payload"), *text::Base64RawURLDecode(field("signature")), ""};
  j.header = *text::Base64RawURLDecode(j.protected_b64);
  return j;
}

// Verifies a JWS signature the way a CA does (r||s turned back into DER for ECDSA).
bool Verify(const PrivateKey& key, const JWS& j, const char* md) {
  std::string sig = j.signature;
  if (EVP_PKEY_is_a(key.get(), "EC")) {
    // The fixed-width form carries no lengths, so r is the first half and s the second: 64 bytes
    // for P-256 split into 32 and 32.
    size_t half = sig.size() / 2;
    ECDSA_SIG* es = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free below releases them and
    // they must not be freed separately.
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(half), nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data() + half), static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    // A null der makes OpenSSL allocate the output buffer, hence the OPENSSL_free once sig holds a
    // copy.
    int n = i2d_ECDSA_SIG(es, &der);
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
  }
  std::string input = j.protected_b64 + "." + j.payload_b64;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify hashes the input itself, so a signature made over another digest or other
  // text fails here.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_get_digestbyname(md), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The widths are the curve's field size rounded up to whole bytes: 521 bits need 66 bytes, so an
// ES512 signature has 132. The 512 in ES512 names the hash, not the curve.
TEST(JWS, ECDSASignaturesAreFixedWidthAndVerify) {
  struct Case {
    int bits;
    std::string alg, md;
    size_t sig_len, coord_len;
  } cases[] = {{256, "ES256", "SHA256", 64, 32}, {384, "ES384", "SHA384", 96, 48}, {521, "ES512", "SHA512", 132, 66}};
  for (const auto& c : cases) {
    auto key = *PrivateKey::GenerateECDSA(c.bits);
    EXPECT_EQ(JWSHasher(key).alg, c.alg);
    // Many signatures, so some have r or s with leading zero bytes.
    for (int i = 0; i < 40; i++) {
      auto body = JWSEncodeJSON(std::string(R"({"i":)" + std::to_string(i) + "}"), key, "https://ca/acct/1",
                                "nonce-1", "https://ca/x");
      ASSERT_TRUE(body.ok()) << body.error().Message();
      JWS j = Split(*body);
      ASSERT_EQ(j.signature.size(), c.sig_len) << c.alg;
      ASSERT_TRUE(Verify(key, j, c.md.c_str())) << c.alg;
    }
    auto jwk = *JWKEncode(key);
    auto x_at = jwk.find("\"x\":\"") + 5;
    // Coordinates are padded as well, so x must decode to the full field width, such as 48 bytes
    // for P-384, even when its leading byte is zero.
    EXPECT_EQ(text::Base64RawURLDecode(jwk.substr(x_at, jwk.find('"', x_at) - x_at))->size(), c.coord_len);
    EXPECT_EQ(jwk.rfind("{\"crv\":\"P-" + std::to_string(c.bits) + "\",\"kty\":\"EC\",\"x\":\"", 0), 0u) << jwk;
  }
}

TEST(JWS, RS256AndHeaders) {
  auto key = *PrivateKey::GenerateRSA(2048);
  auto body = JWSEncodeJSON(std::string("{}"), key, "", "n1", "https://ca/new-acct");
  ASSERT_TRUE(body.ok());
  JWS j = Split(*body);
  EXPECT_TRUE(Verify(key, j, "SHA256"));
  // The empty kid puts the JWK in the header. Comparing the whole header pins the member order
  // along with the values.
  EXPECT_EQ(j.header, R"({"alg":"RS256","jwk":)" + *JWKEncode(key) + R"(,"nonce":"n1","url":"https://ca/new-acct"})");
  // AQAB is the usual RSA exponent 65537, the bytes 01 00 01, in base64url.
  EXPECT_EQ(JWKEncode(key)->rfind(R"({"e":"AQAB","kty":"RSA","n":")", 0), 0u);
  EXPECT_EQ(body->rfind(R"({"protected":")", 0), 0u);

  // With a key ID: no jwk; no nonce: no nonce member; POST-as-GET: empty payload.
  auto get = JWSEncodeJSON(std::nullopt, key, "https://ca/acct/1", "", "https://ca/order/1");
  JWS g = Split(*get);
  EXPECT_EQ(g.header, R"({"alg":"RS256","kid":"https://ca/acct/1","url":"https://ca/order/1"})");
  EXPECT_EQ(g.payload_b64, "");
  EXPECT_TRUE(Verify(key, g, "SHA256"));
}

// RFC 7638 §3.1.
TEST(JWK, ThumbprintKnownAnswer) {
  auto n = *text::Base64RawURLDecode(
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknj"
      "hMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQ"
      "vRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzK"
      "nqDKgw");
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_new();
  BN_set_word(bn_e, 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  // The builder refers to bn_n and bn_e until this call copies them into params, so they may be
  // freed only afterwards.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  // pub takes over the reference to pkey, so there is no EVP_PKEY_free here. The key has no
  // private part, which a thumbprint does not need.
  PrivateKey pub(pkey);
  EXPECT_EQ(*JWKThumbprint(pub), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(JWS, UnsupportedKeys) {
  auto ed = *PrivateKey::GenerateEd25519();
  auto r = JWSEncodeJSON(std::string("{}"), ed, "k", "n", "u");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == ErrUnsupportedKey());
  EXPECT_TRUE(JWKEncode(ed).error() == ErrUnsupportedKey());
  EXPECT_TRUE(JWSHasher(ed).alg.empty());

  // Another ECDSA curve has a JWK and a thumbprint but cannot sign requests.
  PrivateKey p224(EVP_EC_gen("P-224"));
  auto jwk = JWKEncode(p224);
  ASSERT_TRUE(jwk.ok()) << jwk.error().Message();
  EXPECT_EQ(jwk->rfind(R"({"crv":"P-224","kty":"EC")", 0), 0u) << *jwk;
  // A SHA-256 digest has 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(JWKThumbprint(p224)->size(), 43u);
  EXPECT_TRUE(JWSEncodeJSON(std::nullopt, p224, "k", "n", "u").error() == ErrUnsupportedKey());
}

TEST(JWS, ExternalAccountBinding) {
  auto key = *PrivateKey::GenerateECDSA(256);
  const std::string mac = "secret-mac-key";
  auto eab = JWSEncodeEAB(key, mac, "kid-1", "https://ca/new-acct");
  ASSERT_TRUE(eab.ok());
  JWS j = Split(*eab);
  EXPECT_EQ(j.header, R"({"alg":"HS256","kid":"kid-1","url":"https://ca/new-acct"})");
  // The payload is the account key's JWK itself, which ties the CA's external account to this key.
  EXPECT_EQ(*text::Base64RawURLDecode(j.payload_b64), *JWKEncode(key));
  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string input = j.protected_b64 + "." + j.payload_b64;
  // The MAC covers the same dot-joined encoded text as an ordinary JWS signature.
  HMAC(EVP_sha256(), mac.data(), static_cast<int>(mac.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), want, &len);
  EXPECT_EQ(j.signature, std::string(reinterpret_cast<char*>(want), len));
}

}  // namespace
}  // namespace zorvex::acme
