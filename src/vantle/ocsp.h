#pragma once
// OCSP stapling: a certificate's OCSP response, fetched from its responder or read
// from storage under ocsp/, bound to the certificate (CertID and signature checked
// against its issuer) before it is stapled.

#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "platform/timeutil/time.h"
#include "vantle/certificates.h"
#include "vantle/storage.h"

namespace vantle {

class Config;

enum class OCSPStatus { kGood, kRevoked, kUnknown };

struct OCSPResponse {
  OCSPStatus status = OCSPStatus::kUnknown;
  timeutil::Time this_update, next_update, revoked_at;
  std::string der;
};

// "no OCSP server specified in certificate"
const Error& ErrNoOCSPServer();

// Parses a DER response and checks that it answers for leaf (CertID under issuer)
// and is signed by issuer or a responder it delegated to.
Result<OCSPResponse> ParseOCSPResponse(std::string_view der, const X509Ptr& leaf, const X509Ptr& issuer);

// Staples a fresh response (from storage when still fresh, else from the responder)
// into cert; pem is the chain in PEM when the caller has it (else it is rebuilt).
Error stapleOCSP(const context::Context& ctx, const Config& cfg, const std::shared_ptr<Storage>& storage,
                 Certificate& cert, std::string_view pem);

// The next-update time of a DER response (zero when it has none), without checking
// whom it answers for; an error when it does not parse.
Result<timeutil::Time> OCSPNextUpdate(std::string_view der);

// Whether a staple should be fetched again at now (past half its validity).
bool freshOCSP(const OCSPResponse& resp, const timeutil::Time& now);

}  // namespace vantle
