#pragma once
// Certificate choice at TLS handshakes: the cache by name and wildcard, defaults and
// fallbacks, the TLS-ALPN-01 answer, external managers, and on-demand issuance
// (one issuance per name however many handshakes wait for it).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/logger/logger.h"
#include "vantle/certificates.h"
#include "zorvex/acme/order.h"

namespace vantle {

class Config;

// Trimmed and lower-cased.
std::string NormalizedName(std::string_view name);

// The challenges this process is solving, by identifier (host part).
void SetActiveChallenge(const std::string& identifier, const zorvex::acme::Challenge& chal);
void ClearActiveChallenge(const std::string& identifier);
std::optional<zorvex::acme::Challenge> GetACMEChallenge(const std::string& identifier);

// "no certificate available": the handshake found nothing to present.
const Error& ErrNoCertificate();

// Chooses among candidates: one is taken as is; else the last one the client can use,
// preferring one valid now; else the first.
Result<Certificate> DefaultCertificateSelector(const tls::ClientHelloInfo& hello,
                                               const std::vector<Certificate>& choices, const timeutil::Time& now);

// Renews cert now (forced), reloads it into the cache and gives the new record.
Result<Certificate> forceRenew(const context::Context& ctx, const logger::Logger& l, Config& cfg,
                               const Certificate& cert);
// Fetches the renewal information of cert again and stores it; gives the updated record.
Result<Certificate> updateARI(const context::Context& ctx, Config& cfg, const Certificate& cert,
                              const logger::Logger& l);

}  // namespace vantle
