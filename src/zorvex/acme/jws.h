#pragma once
// JWS (RFC 7515, flattened JSON serialisation) and JWK (RFC 7517/7518)
// encoding of ACME requests, JWK thumbprints (RFC 7638), and the external
// account binding (RFC 8555 §7.3.4). Stateless.

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "zorvex/acme/key.h"

namespace zorvex::acme {

// How an ECDSA or RSA key signs: its "alg" and its digest ("SHA256", ...);
// both empty for an unsupported key.
struct JWSHash {
  std::string alg;
  std::string digest;
};
JWSHash JWSHasher(const PrivateKey& key);

// The request body {"protected","payload","signature"}. payload_json is the
// JSON text of the payload; nullopt gives a POST-as-GET (empty payload). An
// empty kid sends the public key as "jwk"; an empty nonce leaves "nonce" out.
Result<std::string> JWSEncodeJSON(const std::optional<std::string>& payload_json, const PrivateKey& key,
                                  std::string_view kid, std::string_view nonce, std::string_view url);

// The external account binding: an HS256 JWS over the account key's JWK.
Result<std::string> JWSEncodeEAB(const PrivateKey& account_key, std::string_view hmac_key,
                                 std::string_view kid, std::string_view url);

// Base64url of the protected header: alg, kid or jwk, nonce, url.
Result<std::string> JWSHead(std::string_view alg, std::string_view nonce, std::string_view url,
                            std::string_view kid, const PrivateKey& key);

// Signs a digest; ECDSA signatures come as fixed-width r||s.
Result<std::string> JWSSign(const PrivateKey& key, std::string_view digest_name, std::string_view digest);

// The JWK of the public key, members in lexicographic order without spaces.
Result<std::string> JWKEncode(const PrivateKey& key);
// Base64url of the SHA-256 of JWKEncode (43 characters).
Result<std::string> JWKThumbprint(const PrivateKey& key);

}  // namespace zorvex::acme
