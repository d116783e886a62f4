/*
 * Decides whether an address lies in configured ranges, for the connection's remote address and
 * for the client_ip variable. Configuration text is gathered in Ranges, Provision parses it into
 * parallel lists of prefixes and zones, and requests are compared with those parsed lists, so a
 * matcher has to be provisioned before use. Both matchers take the same path: refuse early data,
 * parse the address text, compare it with the ranges. Address text that does not parse is logged
 * and counts as no match, which leaves early data as the one error MatchWithError returns.
 */
#include "modules/quarnhttp/ip_matchers.h"

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/ip_sources.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/server.h"
#include "platform/errors/errorf.h"
#include "platform/tls/tls.h"
#include "quarn/replacer.h"

namespace quarnhttp {

namespace {

// Splits "range%zone" (the zone ends at a second "%").
std::pair<std::string_view, std::string_view> CutZone(std::string_view s) {
  // Both results are views into s, which has to outlive them. "fe80::1%eth0%x" gives "fe80::1" and
  // "eth0".
  size_t pct = s.find('%');
  if (pct == std::string_view::npos) return {s, {}};
  std::string_view zone = s.substr(pct + 1);
  return {s.substr(0, pct), zone.substr(0, zone.find('%'))};
}

// A request without TLS state does not count as early data.
bool EarlyData(const http::Request& r) { return r.tls != nullptr && !r.tls->handshake_complete; }

Error EarlyDataError() {
  return HTTPError(425, errors::New("TLS handshake not complete, remote IP cannot be verified"));
}

// Reads "<name> <ranges...>" lines; private_ranges adds the private ranges.
Error UnmarshalRanges(quarnfile::Dispenser& d, std::vector<std::string>& ranges, bool remote) {
  const char* block_msg = remote ? "malformed remote_ip matcher: blocks are not supported"
                                 : "malformed client_ip matcher: blocks are not supported";
  // Each occurrence of the matcher adds its ranges to the same list.
  while (d.Next()) {
    while (d.NextArg()) {
      // For client_ip the word is kept as ordinary range text and fails later, in
      // IPRanges::Provision.
      if (remote && d.Val() == "forwarded") return d.Err(ForwardedOptionMessage());
      if (d.Val() == "private_ranges") {
        for (std::string_view r : PrivateRangesCIDR()) ranges.emplace_back(r);
        continue;
      }
      ranges.push_back(d.Val());
    }
    if (d.NextBlock(0)) return d.Err(block_msg);
  }
  return {};
}

Result<bool> MatchAddress(const IPRanges& ranges, std::string_view text, const logger::Logger& log, bool remote) {
  auto parsed = ParseIPZoneFromString(text);
  if (!parsed.ok()) {
    log.Error(remote ? "getting remote " : "getting client IP", logger::Err(parsed.error()));
    return false;
  }
  IPRanges::Outcome res = ranges.Match(parsed->addr, parsed->zone);
  // A zone mismatch is worth a log line only when no other range matched.
  if (!res.matched && res.zone_failed) {
    log.Debug(remote ? "zone ID from remote IP did not match" : "zone ID from client IP did not match",
              logger::String("zone", parsed->zone));
  }
  return res.matched;
}

}  // namespace

const char* ForwardedOptionMessage() {
  return "the 'forwarded' option is no longer supported; use the 'client_ip' matcher instead";
}

Result<IPRanges> IPRanges::Provision(const std::vector<std::string>& ranges) {
  IPRanges out;
  std::shared_ptr<quarn::Replacer> repl = quarn::NewReplacer();
  for (const std::string& text : ranges) {
    // A placeholder without a value becomes empty text, which is then rejected as an address. The
    // views cut below point into expanded, so the zone is stored as a copy.
    std::string expanded = repl->ReplaceAll(text, "");
    auto [range, zone] = CutZone(expanded);
    out.zones.emplace_back(zone);
    if (range.find('/') == std::string_view::npos) {
      auto ip = net::ParseIPAddr(range);
      if (!ip.ok()) return Errorf("invalid IP address: '%s': %v", range, ip.error());
      // A bare address becomes a prefix of its full length, /32 for IPv4 and /128 for IPv6.
      out.prefixes.emplace_back(*ip, ip->BitLen());
    } else {
      auto p = net::IPPrefix::Parse(range);
      if (!p.ok()) return Errorf("parsing CIDR expression '%s': %v", range, p.error());
      out.prefixes.push_back(*p);
    }
  }
  return out;
}

IPRanges::Outcome IPRanges::Match(const net::IPAddr& addr, std::string_view zone) const {
  Outcome res;
  for (size_t i = 0; i < prefixes.size(); i++) {
    // An address with a zone lies in no prefix; the zone is compared separately.
    if (!prefixes[i].Contains(addr)) continue;
    // A range without a zone accepts any zone. On a mismatch the scan goes on, as a later range
    // may still fit: zone eth1 against fe80::/10%eth0 and then fe80::/10 sets zone_failed and
    // still matches.
    if (zones[i].empty() || zones[i] == zone) {
      res.matched = true;
      return res;
    }
    res.zone_failed = true;
  }
  return res;
}

Result<ParsedIPZone> ParseIPZoneFromString(std::string_view text) {
  std::string_view host = HostPart(text);
  // The address is parsed without its zone, because prefixes hold no zoned address. The returned
  // zone is a view, so text has to outlive the result.
  auto [addr, zone] = CutZone(host);
  auto ip = net::ParseIPAddr(addr);
  if (!ip.ok()) return ip.error();
  return ParsedIPZone{*ip, zone};
}

// ---- remote_ip ----

quarn::ModuleInfo MatchRemoteIP::QuarnModule() const {
  return {"http.matchers.remote_ip", [] { return std::make_shared<MatchRemoteIP>(); }};
}

Error MatchRemoteIP::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  auto r = IPRanges::Provision(Ranges);
  if (!r.ok()) return r.error();
  // Reached only when every range parsed; a failed Provision leaves ranges_ untouched.
  ranges_ = *std::move(r);
  return {};
}

Result<bool> MatchRemoteIP::MatchWithError(http::Request& r) {
  if (EarlyData(r)) return EarlyDataError();
  return MatchAddress(ranges_, r.remote_addr, logger_, true);
}

bool MatchRemoteIP::Match(http::Request& r) {
  auto res = MatchWithError(r);
  if (!res.ok()) {
    // The plain bool cannot carry the error, so the variable tells a refused request from a mere
    // mismatch.
    SetVar(r, "matchers.error", res.error());
    return false;
  }
  return *res;
}

Error MatchRemoteIP::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return UnmarshalRanges(d, Ranges, true); }

// ---- client_ip ----

quarn::ModuleInfo MatchClientIP::QuarnModule() const {
  return {"http.matchers.client_ip", [] { return std::make_shared<MatchClientIP>(); }};
}

Error MatchClientIP::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  auto r = IPRanges::Provision(Ranges);
  if (!r.ok()) return r.error();
  ranges_ = *std::move(r);
  return {};
}

Result<bool> MatchClientIP::MatchWithError(http::Request& r) {
  if (EarlyData(r)) return EarlyDataError();
  // The road always sets the variable (as a string).
  const quarn::AnyValue* v = GetVar(r, "client_ip");
  // A missing variable, or one that is not a string, becomes empty text, which fails to parse and
  // so gives no match.
  const std::string* text = v != nullptr ? v->As<std::string>() : nullptr;
  return MatchAddress(ranges_, text != nullptr ? std::string_view(*text) : std::string_view(), logger_, false);
}

bool MatchClientIP::Match(http::Request& r) {
  auto res = MatchWithError(r);
  if (!res.ok()) {
    SetVar(r, "matchers.error", res.error());
    return false;
  }
  return *res;
}

Error MatchClientIP::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return UnmarshalRanges(d, Ranges, false); }

}  // namespace quarnhttp
