#pragma once
// Typed records for the common record types. Each converts to its generic form
// with ToRR(), and RR::Parse() gives it back; ProviderData is a provider's own
// value and never travels through a conversion.

#include <any>
#include <cstdint>
#include <string>

#include "platform/net/netip.h"
#include "platform/timeutil/duration.h"
#include "zonely/record.h"
#include "zonely/svc_params.h"

namespace zonely {

// A and AAAA.
struct Address final : Record {
  std::string Name;
  timeutil::Duration TTL;
  net::IPAddr IP;    // unset: an A record with no data
  std::string Zone;  // IPv6 scope zone ("fe80::1%eth0"), else empty
  std::any ProviderData;

  // "A" for IPv4 or no address, else "AAAA" (IPv4-mapped IPv6 included).
  RR ToRR() const override;
};

struct CAA final : Record {
  std::string Name;
  timeutil::Duration TTL;
  uint8_t Flags = 0;
  std::string Tag;
  std::string Value;  // unquoted
  std::any ProviderData;

  RR ToRR() const override;
};

struct CNAME final : Record {
  std::string Name;
  timeutil::Duration TTL;
  std::string Target;
  std::any ProviderData;

  RR ToRR() const override;
};

struct MX final : Record {
  std::string Name;
  timeutil::Duration TTL;
  uint16_t Preference = 0;
  std::string Target;
  std::any ProviderData;

  RR ToRR() const override;
};

struct NS final : Record {
  std::string Name;
  timeutil::Duration TTL;
  std::string Target;
  std::any ProviderData;

  RR ToRR() const override;
};

// The owner name "_service._transport.name"; Name alone, "@" at the apex.
struct SRV final : Record {
  std::string Service;    // without its leading "_"
  std::string Transport;  // without its leading "_"
  std::string Name;
  timeutil::Duration TTL;
  uint16_t Priority = 0, Weight = 0, Port = 0;
  std::string Target;
  std::any ProviderData;

  RR ToRR() const override;
};

// SVCB and HTTPS. Schemes https, http, wss and ws make an HTTPS record named
// Name, or "_port._https.Name" for a port other than 443 and 80; any other
// scheme an SVCB record named "_scheme.Name" or "_port._scheme.Name".
struct ServiceBinding final : Record {
  std::string Scheme;
  uint16_t URLSchemePort = 0;  // 0: none
  std::string Name;
  timeutil::Duration TTL;
  uint16_t Priority = 0;  // 0: alias mode (parameters are not written)
  std::string Target;
  SvcParams Params;
  std::any ProviderData;

  RR ToRR() const override;
};

struct TXT final : Record {
  std::string Name;
  timeutil::Duration TTL;
  std::string Text;  // unquoted
  std::any ProviderData;

  RR ToRR() const override;
};

}  // namespace zonely
