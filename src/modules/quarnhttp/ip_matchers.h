#pragma once
// http.matchers.remote_ip (the connection's peer) and http.matchers.client_ip (the
// client address the road determined, trusted proxies considered): the address against
// ranges, each optionally with an IPv6 zone. Requests in TLS early data get a 425.

#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/routes.h"
#include "platform/logger/logger.h"
#include "platform/net/netip.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace quarnhttp {

// Provisioned ranges: one prefix and one zone ("" for none) per configured range.
struct IPRanges {
  std::vector<net::IPPrefix> prefixes;
  std::vector<std::string> zones;

  // Placeholders (no request ones) are expanded once; "addr", "addr/bits", each with an
  // optional "%zone".
  static Result<IPRanges> Provision(const std::vector<std::string>& ranges);

  struct Outcome {
    bool matched = false;
    bool zone_failed = false;  // some prefix held the address but wanted another zone
  };
  Outcome Match(const net::IPAddr& addr, std::string_view zone) const;
};

// An address with an optional port and zone: "1.2.3.4", "[fe80::1%eth0]:80", ...
struct ParsedIPZone {
  net::IPAddr addr;
  std::string_view zone;
};
Result<ParsedIPZone> ParseIPZoneFromString(std::string_view text);

class MatchRemoteIP final : public quarn::Module,
                            public quarn::Provisioner,
                            public RequestMatcherWithError,
                            public RequestMatcher,
                            public quarnfile::Unmarshaler {
 public:
  std::vector<std::string> Ranges;

  QUARN_JSON_FIELDS(MatchRemoteIP, QUARN_FIELD(Ranges, "ranges", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchRemoteIP"; }

  Error Provision(quarn::Context ctx) override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   remote_ip <ranges...>|private_ranges
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 private:
  IPRanges ranges_;
  logger::Logger logger_;
};

class MatchClientIP final : public quarn::Module,
                            public quarn::Provisioner,
                            public RequestMatcherWithError,
                            public RequestMatcher,
                            public quarnfile::Unmarshaler {
 public:
  std::vector<std::string> Ranges;

  QUARN_JSON_FIELDS(MatchClientIP, QUARN_FIELD(Ranges, "ranges", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchClientIP"; }

  Error Provision(quarn::Context ctx) override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   client_ip <ranges...>|private_ranges
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 private:
  IPRanges ranges_;
  logger::Logger logger_;
};

// "the 'forwarded' option is no longer supported; use the 'client_ip' matcher instead"
const char* ForwardedOptionMessage();

}  // namespace quarnhttp
