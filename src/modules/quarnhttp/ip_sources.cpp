/*
 * Turns range texts into prefixes and serves them as a fixed list. Ranges holds the configured
 * text, Provision parses it into ranges_, and GetIPRanges hands out a view of ranges_ without
 * looking at the request, so Provision has to come first.
 */
#include "modules/quarnhttp/ip_sources.h"

#include "platform/errors/errorf.h"
#include "quarn/context.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnhttp {

std::span<const std::string_view> PrivateRangesCIDR() {
  // Static storage keeps the returned span valid after the call.
  static constexpr std::string_view kRanges[] = {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8",
                                                 "127.0.0.1/8",    "fd00::/8",      "::1"};
  return kRanges;
}

Result<net::IPPrefix> CIDRExpressionToPrefix(std::string_view expr) {
  if (expr.find('/') == std::string_view::npos) {
    // Without a "%" the whole text is kept; "fe80::1%eth0" becomes fe80::1/128.
    std::string_view addr = expr.substr(0, expr.find('%'));
    Result<net::IPAddr> ip = net::ParseIPAddr(addr);
    if (!ip.ok()) return Errorf("invalid IP address: '%s': %v", expr, ip.error());
    return net::IPPrefix(*ip, ip->BitLen());
  }
  Result<net::IPPrefix> p = net::IPPrefix::Parse(expr);
  if (!p.ok()) return Errorf("parsing CIDR expression: '%s': %v", expr, p.error());
  return *p;
}

quarn::ModuleInfo StaticIPRange::QuarnModule() const {
  return {"http.ip_sources.static", [] { return std::make_shared<StaticIPRange>(); }};
}

Error StaticIPRange::Provision(quarn::Context) {
  // Clearing keeps a repeated call from adding the ranges twice, but it also invalidates spans
  // handed out earlier.
  ranges_.clear();
  ranges_.reserve(Ranges.size());
  for (const std::string& r : Ranges) {
    Result<net::IPPrefix> p = CIDRExpressionToPrefix(r);
    if (!p.ok()) return p.error();
    ranges_.push_back(*p);
  }
  return {};
}

std::span<const net::IPPrefix> StaticIPRange::GetIPRanges(const http::Request&) { return ranges_; }

Error StaticIPRange::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the source's name
  while (d.NextArg()) {
    if (d.Val() == "private_ranges") {
      for (std::string_view r : PrivateRangesCIDR()) Ranges.emplace_back(r);
      continue;
    }
    Ranges.push_back(d.Val());
  }
  return {};
}

}  // namespace quarnhttp
