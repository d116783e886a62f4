#pragma once
// Sources of IP ranges (namespace http.ip_sources): where a server's trusted_proxies
// come from. "static" is a fixed list given in the configuration.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "platform/http/request.h"
#include "platform/net/netip.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace quarnhttp {

// Gives, per request, the ranges to trust. The list stays valid until the source is
// cleaned up (a source that refreshes its ranges keeps earlier lists until then), so
// callers read it without copying. Called concurrently by many requests.
class IPRangeSource {
 public:
  virtual ~IPRangeSource() = default;
  virtual std::span<const net::IPPrefix> GetIPRanges(const http::Request& r) = 0;
};

// The private and loopback ranges, in the order the "private_ranges" shorthand adds them.
std::span<const std::string_view> PrivateRangesCIDR();

// One range text as a prefix: an address (any zone dropped) is the prefix of its full
// length; "addr/bits" a CIDR prefix. No placeholders, no zones on prefixes.
Result<net::IPPrefix> CIDRExpressionToPrefix(std::string_view expr);

// http.ip_sources.static: a fixed list of ranges.
class StaticIPRange final : public quarn::Module,
                            public quarn::Provisioner,
                            public IPRangeSource,
                            public quarnfile::Unmarshaler {
 public:
  // Addresses or CIDR ranges.
  std::vector<std::string> Ranges;

  QUARN_JSON_FIELDS(StaticIPRange, QUARN_FIELD(Ranges, "ranges", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.StaticIPRange"; }

  // Parses every range; the first bad one is the error.
  Error Provision(quarn::Context ctx) override;
  std::span<const net::IPPrefix> GetIPRanges(const http::Request& r) override;

  //   static <ranges...>
  // "private_ranges" adds the private and loopback ranges; later lines and blocks are
  // not read.
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 private:
  std::vector<net::IPPrefix> ranges_;
};

}  // namespace quarnhttp
