/*
 * Converts each typed record into a generic RR holding owner name, TTL, type and the data as text.
 * The conversions share no state and call none of each other. Most copy their name through, while
 * SRV and ServiceBinding may put labels in front of it with Prefixed. Where the data is made of
 * several fields, it stays empty as long as all of them are unset.
 */
#include "zonely/rrtypes.h"

#include <string_view>

#include "platform/text/format.h"

namespace zonely {

namespace {

// Leading labels in front of a name; at the apex ("@") they stand alone
// ("_sip._tcp"). Only the apex is dropped, so that any other name reads back.
std::string Prefixed(std::string_view labels, std::string_view name) {
  std::string out(labels);
  if (name != "@") out.append(".").append(name);
  return out;
}

bool IsHTTPScheme(std::string_view s) { return s == "https" || s == "http" || s == "wss" || s == "ws"; }

}  // namespace

RR Address::ToRR() const {
  RR rr(Name, TTL, IP.Valid() && !IP.Is4() ? "AAAA" : "A", "");
  if (IP.Valid()) {
    IP.AppendTo(rr.Data);
    if (!Zone.empty()) rr.Data.append("%").append(Zone);
  }
  return rr;
}

RR CAA::ToRR() const {
  RR rr(Name, TTL, "CAA", "");
  // Without this test an unset CAA would be written as a zero flag and an empty quoted value
  // instead of no data.
  if (Flags != 0 || !Tag.empty() || !Value.empty()) rr.Data = text::Sprintf("%d %s %q", Flags, Tag, Value);
  return rr;
}

RR CNAME::ToRR() const { return RR(Name, TTL, "CNAME", Target); }

RR MX::ToRR() const {
  RR rr(Name, TTL, "MX", "");
  if (Preference != 0 || !Target.empty()) rr.Data = text::Sprintf("%d %s", Preference, Target);
  return rr;
}

RR NS::ToRR() const { return RR(Name, TTL, "NS", Target); }

RR SRV::ToRR() const {
  RR rr(Name, TTL, "SRV", "");
  // Service "sip" and Transport "tcp" on "example" give "_sip._tcp.example"; with both empty, Name
  // stays as it is.
  if (!Service.empty() || !Transport.empty()) rr.Name = Prefixed(text::Sprintf("_%s._%s", Service, Transport), Name);
  if (Priority != 0 || Weight != 0 || Port != 0 || !Target.empty()) {
    rr.Data = text::Sprintf("%d %d %d %s", Priority, Weight, Port, Target);
  }
  return rr;
}

RR ServiceBinding::ToRR() const {
  RR rr(Name, TTL, "", "");
  uint16_t port = URLSchemePort;
  if (IsHTTPScheme(Scheme)) {
    rr.Type = "HTTPS";
    // 443 and 80 count as no port, so they add no labels; wss on 8443 under "www" becomes
    // "_8443._https.www".
    if (port == 443 || port == 80) port = 0;
    // An HTTPS record for another port keeps its "_https" label (RFC 9460 §2.3).
    if (port != 0) rr.Name = Prefixed(text::Sprintf("_%d._https", port), Name);
  } else {
    rr.Type = "SVCB";
    rr.Name = Prefixed(port != 0 ? text::Sprintf("_%d._%s", port, Scheme) : "_" + Scheme, Name);
  }
  // Parameters are dropped before the emptiness test, so priority 0 with parameters but no target
  // yields no data.
  const std::string params = Priority == 0 ? std::string() : Params.String();
  if (Priority != 0 || !Target.empty() || !params.empty()) {
    rr.Data = text::Sprintf("%d %s %s", Priority, Target, params);
  }
  return rr;
}

RR TXT::ToRR() const { return RR(Name, TTL, "TXT", Text); }

}  // namespace zonely
