/*
 * Turns a generic record into a typed one. RR::Parse chooses a parser by Type; the parser splits
 * Data, and for SRV, HTTPS and SVCB the name too, into views of the record's own strings, checks
 * the pieces and fills a new shared record. Numbers are checked against the field's range before
 * they are narrowed, and the first check that fails ends the parse with an error and no record.
 */
#include "zonely/record.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/text/unquote.h"
#include "zonely/rrtypes.h"

namespace zonely {

namespace {

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A decimal field of record data, no larger than max; the causes read as the
// number parser's elsewhere in the system.
Result<uint64_t> ParseDecimal(std::string_view s, uint64_t max) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // On overflow from_chars still consumes all the digits, so the end check tells the two errors
  // apart: twenty nines are out of range, but twenty nines and an "x" are a syntax error. A sign
  // is no digit for an unsigned value, so "-1" fails here as well.
  if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range || v > max) {
    return Errorf("strconv.ParseUint: parsing %q: value out of range", s);
  }
  return v;
}

// Splits at each sep, the last part taking the rest once there are n parts.
std::vector<std::string_view> SplitN(std::string_view s, char sep, std::size_t n) {
  // There is always at least one part, even for empty input, so callers may read the first without
  // a check. Neighbouring separators give an empty part: "0  x" with n = 3 becomes "0", "" and
  // "x", which is how the callers notice a missing field.
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

// The fields between runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // White space at the end leaves i equal to start, and no empty field is added for it.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool CutUnderscore(std::string_view& label) {
  // A lone "_" is cut to an empty label and still gives true, so the caller has to test for
  // emptiness itself. Without an underscore the label is left as it was.
  if (label.empty() || label.front() != '_') return false;
  label.remove_prefix(1);
  return true;
}

Result<RecordPtr> ParseAddress(const RR& rr) {
  const std::string_view data = rr.Data;
  const std::size_t pct = data.find('%');
  // Without a "%" pct is npos, and substr then takes the whole text. The record's Type is not
  // consulted, so an "A" record may hold an IPv6 address.
  auto ip = net::ParseIPAddr(data.substr(0, pct));
  if (!ip.ok()) return Errorf("invalid IP address %q: %v", rr.Data, ip.error());
  auto rec = std::make_shared<Address>();
  if (pct != std::string_view::npos) {
    const std::string_view zone = data.substr(pct + 1);
    if (ip->Is4()) return Errorf("invalid IP address %q: an IPv4 address cannot have a zone", rr.Data);
    if (zone.empty()) return Errorf("invalid IP address %q: empty zone", rr.Data);
    rec->Zone = zone;
  }
  rec->Name = rr.Name;
  rec->TTL = rr.TTL;
  rec->IP = *ip;
  return RecordPtr(std::move(rec));
}

Result<RecordPtr> ParseCAA(const RR& rr) {
  // Stopping at three parts keeps the spaces inside the value: "0 issue a b" has the value "a b".
  const auto parts = SplitN(rr.Data, ' ', 3);
  if (parts.size() != 3 || parts[1].empty()) {  // a CAA record always has a tag
    return Errorf("malformed CAA value; expected %d fields in the form 'flags tag \"value\"'", 3);
  }
  auto flags = ParseDecimal(parts[0], 255);
  if (!flags.ok()) return Errorf("invalid flags %s: %v", parts[0], flags.error());
  auto rec = std::make_shared<CAA>();
  rec->Name = rr.Name;
  rec->TTL = rr.TTL;
  rec->Flags = static_cast<uint8_t>(*flags);
  rec->Tag = parts[1];
  auto value = text::Unquote(parts[2]);
  // Text that does not unquote is no error; it becomes the value as it stands, with any quote
  // marks it has.
  rec->Value = value.ok() ? std::move(*value) : std::string(parts[2]);
  return RecordPtr(std::move(rec));
}

Result<RecordPtr> ParseMX(const RR& rr) {
  // Unlike the CAA split, this takes tabs and runs of white space as one separator and ignores
  // them at both ends.
  const auto fields = Fields(rr.Data);
  if (fields.size() != 2) {
    return Errorf("malformed MX value; expected %d fields in the form 'preference target'", 2);
  }
  auto pref = ParseDecimal(fields[0], 65535);
  if (!pref.ok()) return Errorf("invalid priority %s: %v", fields[0], pref.error());
  auto rec = std::make_shared<MX>();
  rec->Name = rr.Name;
  rec->TTL = rr.TTL;
  rec->Preference = static_cast<uint16_t>(*pref);
  rec->Target = fields[1];
  return RecordPtr(std::move(rec));
}

Result<RecordPtr> ParseSRV(const RR& rr) {
  const auto fields = Fields(rr.Data);
  if (fields.size() != 4) {
    return Errorf("malformed SRV value; expected %d fields in the form 'priority weight port target'", 4);
  }
  static constexpr const char* kWhat[] = {"priority", "weight", "port"};
  uint16_t nums[3];
  // The index ties each field to its name in kWhat and its slot in nums, so the three must keep
  // the same order.
  for (int i = 0; i < 3; ++i) {
    auto v = ParseDecimal(fields[i], 65535);
    if (!v.ok()) return Errorf("invalid %s %s: %v", kWhat[i], fields[i], v.error());
    nums[i] = static_cast<uint16_t>(*v);
  }
  // The third part keeps its dots: "_sip._udp.a.b" gives "_sip", "_udp" and "a.b". The size test
  // below comes first because it guards the access to labels[1].
  auto labels = SplitN(rr.Name, '.', 3);
  // Both leading labels must be there with their underscore, or the name would
  // change on the way back.
  if (labels.size() < 2 || !CutUnderscore(labels[0]) || !CutUnderscore(labels[1]) || labels[0].empty() ||
      labels[1].empty()) {
    return Errorf(
        "name %v does not contain enough fields; expected format: '_service._proto.name' or '_service._proto'",
        rr.Name);
  }
  auto rec = std::make_shared<SRV>();
  rec->Service = labels[0];
  rec->Transport = labels[1];
  rec->Name = labels.size() == 3 ? labels[2] : "@";
  rec->TTL = rr.TTL;
  rec->Priority = nums[0];
  rec->Weight = nums[1];
  rec->Port = nums[2];
  rec->Target = fields[3];
  return RecordPtr(std::move(rec));
}

Result<RecordPtr> ParseServiceBinding(const RR& rr) {
  const auto parts = SplitN(rr.Data, ' ', 3);
  // An empty target (two spaces) is a missing field too: the record would not read back.
  if (parts.size() < 2 || parts[1].empty()) {
    return Errorf("malformed %s value; expected at least %d fields in the form 'priority target [SvcParams]'",
                  rr.Type, 2);
  }
  // Only spaces split the data, so a tab may still cling to the number: "7\t . " has "7\t" as its
  // first part.
  auto priority = ParseDecimal(TrimSpace(parts[0]), 65535);
  if (!priority.ok()) return Errorf("invalid priority %s: %v", parts[0], priority.error());
  auto rec = std::make_shared<ServiceBinding>();
  if (parts.size() == 3) {
    auto params = ParseSvcParams(parts[2]);
    // %w keeps the cause reachable through Unwrap, which %v in the other errors is not used for.
    if (!params.ok()) return Errorf("invalid SvcParams: %w", params.error());
    rec->Params = std::move(*params);
  }

  // "_port._scheme.name", "_scheme.name" or "name"; leading labels alone
  // stand for the apex.
  const auto labels = SplitN(rr.Name, '.', 3);
  std::string_view scheme;
  uint64_t port = 0;
  // Counts the leading labels used up by port and scheme; the labels from this index on form the
  // record's name.
  std::size_t rest = 0;
  if (labels.size() >= 2 && labels[0].starts_with('_') && labels[1].starts_with('_')) {
    const std::string_view port_text = labels[0].substr(1);
    auto p = ParseDecimal(port_text, 65535);
    if (!p.ok()) return Errorf("invalid port %s: %v", port_text, p.error());
    port = *p;
    scheme = labels[1].substr(1);
    rest = 2;
  } else if (labels[0].starts_with('_')) {
    scheme = labels[0].substr(1);
    rest = 1;
  }
  const bool https = rr.Type == "HTTPS";
  // This has to come before the default below, or "_.api" of type HTTPS would pass as plain
  // "https".
  if (rest > 0 && scheme.empty()) {  // a bare "_" names no scheme
    return Errorf("invalid name %q; expected format: '_port._proto.name' or '_proto.name'", rr.Name);
  }
  // HTTPS takes either no prefix or a nonzero port with "_https", so "_https.api" is refused for
  // its port of 0. SVCB takes any scheme but needs one.
  if (scheme.empty() && https) {
    scheme = "https";
  } else if (!(port != 0 && scheme == "https" && https) && !(!scheme.empty() && rr.Type == "SVCB")) {
    return Errorf("invalid name %q; expected format: '_port._proto.name' or '_proto.name'", rr.Name);
  }
  // Joins what the split took apart: "_foo.svc.example" has rest = 1, and "svc" and "example"
  // become "svc.example" again.
  for (std::size_t i = rest; i < labels.size(); ++i) {
    if (i > rest) rec->Name += '.';
    rec->Name += labels[i];
  }
  if (rest == labels.size()) rec->Name = "@";
  rec->Scheme = scheme;
  rec->URLSchemePort = static_cast<uint16_t>(port);
  rec->TTL = rr.TTL;
  rec->Priority = static_cast<uint16_t>(*priority);
  rec->Target = parts[1];
  return RecordPtr(std::move(rec));
}

// For types whose data is one string, stored unchanged in the member that Field points to. Nothing
// is checked, so it cannot report an error.
template <typename T, auto Field>
RecordPtr WithData(const RR& rr) {
  auto rec = std::make_shared<T>();
  rec->Name = rr.Name;
  rec->TTL = rr.TTL;
  (*rec).*Field = rr.Data;
  return rec;
}

}  // namespace

Result<RecordPtr> RR::Parse() const {
  // Types are matched exactly, so "txt" in lower case falls through to the generic copy at the
  // end.
  if (Type == "A" || Type == "AAAA") return ParseAddress(*this);
  if (Type == "CAA") return ParseCAA(*this);
  if (Type == "CNAME") return WithData<CNAME, &CNAME::Target>(*this);
  if (Type == "MX") return ParseMX(*this);
  if (Type == "NS") return WithData<NS, &NS::Target>(*this);
  if (Type == "SRV") return ParseSRV(*this);
  if (Type == "HTTPS" || Type == "SVCB") return ParseServiceBinding(*this);
  if (Type == "TXT") return WithData<TXT, &TXT::Text>(*this);
  return RecordPtr(std::make_shared<RR>(*this));
}

}  // namespace zonely
