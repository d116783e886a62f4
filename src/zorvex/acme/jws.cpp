/*
 * Builds the signed JSON bodies that ACME requests carry. JWSEncodeJSON picks the algorithm from
 * the key, has JWSHead make the encoded header, hashes header and payload, signs the hash and lets
 * JWSFinal join the three parts. JWSEncodeEAB follows the same path but uses an HMAC in place of
 * the account key's signature. JWKEncode supplies the public key for headers, thumbprints and the
 * EAB payload, so its exact text matters to all three.
 */
#include "zorvex/acme/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <memory>

#include "platform/errors/errorf.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "zorvex/acme/problem.h"

namespace zorvex::acme {
namespace {

Error SSLError(std::string_view what) {
  // Takes the oldest queued error and clears the others, so that they are not reported for a
  // later, unrelated call.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return Errorf("%s: %s", what, buf);
}

bool IsEC(const PrivateKey& k) { return k && EVP_PKEY_is_a(k.get(), "EC"); }
bool IsRSA(const PrivateKey& k) { return k && (EVP_PKEY_is_a(k.get(), "RSA") || EVP_PKEY_is_a(k.get(), "RSA-PSS")); }

std::string GroupName(const PrivateKey& k) {
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(k.get(), name, sizeof(name), &len) != 1) return {};
  return std::string(name, len);
}

// The JOSE/NIST name of an EC group ("P-256"), or the OpenSSL name for others.
std::string CurveName(const std::string& group) {
  // OpenSSL may call the group "prime256v1", while JOSE wants "P-256". Both short and long names
  // are tried before the NIST name is looked up.
  int nid = OBJ_sn2nid(group.c_str());
  if (nid == NID_undef) nid = OBJ_ln2nid(group.c_str());
  if (nid != NID_undef) {
    if (const char* n = EC_curve_nid2nist(nid)) return n;
  }
  return group;
}

using BNPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// A positive width pads the number with leading zeros to that many bytes; 0 uses the fewest bytes
// that hold it. A number too big for the width is an error.
Result<std::string> BNParam(const PrivateKey& k, const char* param, int width) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k.get(), param, &bn) != 1) return SSLError("reading public key");
  BNPtr owned(bn, BN_free);
  int n = width > 0 ? width : BN_num_bytes(bn);
  std::string out(static_cast<size_t>(n), '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n) < 0) {
    return SSLError("encoding public key");
  }
  return out;
}

// Rounds up to whole bytes: 256 bits give 32, and 521 bits give 66.
int ECFieldBytes(const PrivateKey& k) { return (EVP_PKEY_get_bits(k.get()) + 7) / 8; }

Result<std::string> Digest(std::string_view name, std::string_view data) {
  const EVP_MD* md = EVP_get_digestbyname(std::string(name).c_str());
  if (md == nullptr) return ErrUnsupportedKey();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return SSLError("digest");
  return std::string(reinterpret_cast<char*>(out), len);
}

// The signature comes in raw and is encoded here, while the other two are already base64url. That
// alphabet needs no JSON escaping, so plain joining is enough.
std::string JWSFinal(std::string_view sig, std::string_view protected_b64, std::string_view payload_b64) {
  std::string out = "{\"protected\":\"";
  out += protected_b64;
  out += "\",\"payload\":\"";
  out += payload_b64;
  out += "\",\"signature\":\"";
  out += text::Base64RawURLEncode(sig);
  out += "\"}";
  return out;
}

}  // namespace

JWSHash JWSHasher(const PrivateKey& key) {
  if (IsRSA(key)) return {"RS256", "SHA256"};
  if (IsEC(key)) {
    std::string crv = CurveName(GroupName(key));
    if (crv == "P-256") return {"ES256", "SHA256"};
    if (crv == "P-384") return {"ES384", "SHA384"};
    if (crv == "P-521") return {"ES512", "SHA512"};
  }
  // An empty alg marks a key that cannot be used; JWSEncodeJSON turns it into ErrUnsupportedKey.
  return {};
}

Result<std::string> JWKEncode(const PrivateKey& key) {
  if (IsEC(key)) {
    // Coordinates keep the full field width. A P-256 x that happens to fit in 31 bytes still needs
    // its leading zero, or the key would be encoded wrongly.
    int size = ECFieldBytes(key);
    auto x = BNParam(key, OSSL_PKEY_PARAM_EC_PUB_X, size);
    if (!x.ok()) return x.error();
    auto y = BNParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, size);
    if (!y.ok()) return y.error();
    // The members stand in alphabetical order without spaces because JWKThumbprint hashes this
    // very text, as RFC 7638 requires. Reordering them would change the thumbprint.
    return text::Sprintf(R"({"crv":"%s","kty":"EC","x":"%s","y":"%s"})", CurveName(GroupName(key)),
                         text::Base64RawURLEncode(*x), text::Base64RawURLEncode(*y));
  }
  if (IsRSA(key)) {
    auto e = BNParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!e.ok()) return e.error();
    auto n = BNParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
    if (!n.ok()) return n.error();
    return text::Sprintf(R"({"e":"%s","kty":"RSA","n":"%s"})", text::Base64RawURLEncode(*e),
                         text::Base64RawURLEncode(*n));
  }
  return ErrUnsupportedKey();
}

Result<std::string> JWKThumbprint(const PrivateKey& key) {
  auto jwk = JWKEncode(key);
  if (!jwk.ok()) return jwk.error();
  auto d = Digest("SHA256", *jwk);
  if (!d.ok()) return d.error();
  return text::Base64RawURLEncode(*d);
}

Result<std::string> JWSHead(std::string_view alg, std::string_view nonce, std::string_view url,
                            std::string_view kid, const PrivateKey& key) {
  std::string head = text::Sprintf("{\"alg\":%q", alg);
  // The header names the key either by kid or by the full public key, never both. Requests made
  // before an account URL is known pass an empty kid.
  if (!kid.empty()) {
    text::Appendf(head, ",\"kid\":%q", kid);
  } else {
    auto jwk = JWKEncode(key);
    if (!jwk.ok()) return jwk.error();
    text::Appendf(head, ",\"jwk\":%s", *jwk);
  }
  if (!nonce.empty()) text::Appendf(head, ",\"nonce\":%q", nonce);
  text::Appendf(head, ",\"url\":%q}", url);
  return text::Base64RawURLEncode(head);
}

// Takes a finished digest and does not hash again. digest_name must be the hash that produced it.
Result<std::string> JWSSign(const PrivateKey& key, std::string_view digest_name, std::string_view digest) {
  if (!key) return ErrUnsupportedKey();
  const EVP_MD* md = EVP_get_digestbyname(std::string(digest_name).c_str());
  if (md == nullptr) return ErrUnsupportedKey();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!pctx || EVP_PKEY_sign_init(pctx.get()) != 1) return SSLError("signing");
  if (IsRSA(key) && EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) != 1) return SSLError("signing");
  if (EVP_PKEY_CTX_set_signature_md(pctx.get(), md) != 1) return SSLError("signing");
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  // With no output buffer this call reports the largest possible length. The second call sets the
  // real one, which can be shorter for a DER-coded ECDSA signature, hence the resize.
  if (EVP_PKEY_sign(pctx.get(), nullptr, &len, in, digest.size()) != 1) return SSLError("signing");
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(pctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, digest.size()) != 1) {
    return SSLError("signing");
  }
  sig.resize(len);
  if (!IsEC(key)) return sig;
  // DER ECDSA-Sig-Value to the fixed-width r||s of RFC 7518 §3.4.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (es == nullptr) return SSLError("decoding ECDSA signature");
  int size = ECFieldBytes(key);
  std::string out(static_cast<size_t>(size) * 2, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // For P-256, r fills bytes 0 to 31 and s bytes 32 to 63. DER drops leading zeros, so both
  // numbers are padded back to the fixed width.
  bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(es), o, size) == size &&
            BN_bn2binpad(ECDSA_SIG_get0_s(es), o + size, size) == size;
  ECDSA_SIG_free(es);
  if (!ok) return Errorf("ECDSA signature does not fit the curve size");
  return out;
}

Result<std::string> JWSEncodeJSON(const std::optional<std::string>& payload_json, const PrivateKey& key,
                                  std::string_view kid, std::string_view nonce, std::string_view url) {
  JWSHash h = JWSHasher(key);
  if (h.alg.empty()) return ErrUnsupportedKey();
  auto phead = JWSHead(h.alg, nonce, url, kid, key);
  if (!phead.ok()) return phead.error();
  // No payload gives an empty string, the POST-as-GET form, whereas "{}" becomes "e30". The two
  // mean different things to the server.
  std::string payload = payload_json ? text::Base64RawURLEncode(*payload_json) : std::string();
  // The bytes hashed are the same encoded strings that JWSFinal sends. Encoding either part anew
  // in another way would break the signature.
  auto digest = Digest(h.digest, *phead + "." + payload);
  if (!digest.ok()) return digest.error();
  auto sig = JWSSign(key, h.digest, *digest);
  if (!sig.ok()) return sig.error();
  return JWSFinal(*sig, *phead, payload);
}

Result<std::string> JWSEncodeEAB(const PrivateKey& account_key, std::string_view hmac_key,
                                 std::string_view kid, std::string_view url) {
  // The nonce is left empty, so the header has none. The kid must not be empty here, or JWSHead
  // would put the account's public key in its place.
  auto phead = JWSHead("HS256", "", url, kid, account_key);
  if (!phead.ok()) return phead.error();
  auto jwk = JWKEncode(account_key);
  if (!jwk.ok()) return jwk.error();
  std::string payload = text::Base64RawURLEncode(*jwk);
  std::string input = *phead + "." + payload;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The HMAC key is used as the bytes given; any base64 decoding has to happen before the call.
  if (HMAC(EVP_sha256(), hmac_key.data(), static_cast<int>(hmac_key.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len) == nullptr) {
    return SSLError("computing HMAC");
  }
  return JWSFinal(std::string_view(reinterpret_cast<char*>(mac), mac_len), *phead, payload);
}

}  // namespace zorvex::acme
