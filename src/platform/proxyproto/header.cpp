/*
 * Recognizes, reads and writes PROXY protocol headers in both the text (v1) and binary (v2) forms.
 * Parse looks at the first bytes of a connection, picks the version by its signature and hands the
 * whole input to that version's parser. No state is kept between calls: after kNeedMore the caller
 * appends bytes and passes everything again from the start. A result carries a consumed length
 * only with kDone, so the caller knows where the payload begins. Encode goes the other way,
 * turning a Header into bytes that Parse accepts.
 */
#include <cstring>

#include "platform/errors/errorf.h"
#include "platform/net/netip.h"
#include "platform/proxyproto/proxyproto.h"

namespace proxyproto {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
// The explicit length is needed because the fifth byte is NUL: built from the bare literal, the
// view would end after four bytes.
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// Whether data begins sig, or is a (shorter) beginning of it.
bool BeginsWith(std::string_view data, std::string_view sig) {
  // Only the shared length is compared, so "PRO" matches "PROXY " while "PROXX" does not. Empty
  // data matches any signature, which is why Parse handles it first.
  size_t n = std::min(data.size(), sig.size());
  return data.substr(0, n) == sig.substr(0, n);
}

ParseResult Invalid(std::string msg) {
  ParseResult r;
  r.status = ParseStatus::kInvalid;
  r.err = errors::New("proxyproto: " + msg);
  return r;
}

// An IPv6 address gets brackets so that its own colons stay apart from the one before the port, as
// in "[::1]:80". SplitHostPort takes them off again.
std::string HostPort(const net::IPAddr& ip, uint16_t port) {
  std::string out;
  if (ip.Is6()) out += '[';
  ip.AppendTo(out);
  if (ip.Is6()) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

// A decimal port: 1 to 5 digits, no leading zero (except "0"), at most 65535.
bool ParsePort(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Five digits reach at most 99999, so v cannot overflow before the range check below.
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

ParseResult ParseV1(std::string_view data) {
  // The line ends at its first LF, which must follow a CR.
  size_t lf = data.find('\n');
  // Without an LF the line may still be arriving, but only below the limit: a 107-byte line has
  // its LF as the last byte, so 107 bytes without one can no longer become a valid header.
  if (lf == std::string_view::npos) {
    if (data.size() >= kMaxV1Length) return Invalid("v1 header longer than 107 bytes");
    return ParseResult{};
  }
  if (lf == 0 || data[lf - 1] != '\r') return Invalid("v1 header line does not end in CRLF");
  size_t end = lf - 1;
  if (end + 2 > kMaxV1Length) return Invalid("v1 header longer than 107 bytes");
  // The subtraction cannot wrap: the prefix holds neither CR nor LF, so the CR at end lies at or
  // behind the prefix's last byte.
  std::string_view line = data.substr(kV1Prefix.size(), end - kV1Prefix.size());
  ParseResult r;
  r.status = ParseStatus::kDone;
  r.consumed = end + 2;
  r.header.version = 1;
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) {
    r.header.local = true;  // whatever follows UNKNOWN is ignored
    return r;
  }
  std::string_view parts[5];
  size_t n = 0;
  while (n < 5) {
    size_t sp = line.find(' ');
    parts[n++] = line.substr(0, sp);
    if (sp == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(sp + 1);
  }
  if (n != 5 || !line.empty()) return Invalid("malformed v1 header");
  const bool v4 = parts[0] == "TCP4";
  if (!v4 && parts[0] != "TCP6") return Invalid("unsupported v1 protocol");
  std::optional<net::IPAddr> src = net::IPAddr::Parse(parts[1]);
  std::optional<net::IPAddr> dst = net::IPAddr::Parse(parts[2]);
  // Both addresses must be of the family the protocol field names: TCP4 with an IPv6 address is
  // refused, and so is a mixed pair.
  if (!src || !dst || src->Is4() != v4 || dst->Is4() != v4) return Invalid("invalid v1 address");
  uint16_t sport = 0, dport = 0;
  if (!ParsePort(parts[3], sport) || !ParsePort(parts[4], dport)) return Invalid("invalid v1 port");
  r.header.has_addresses = true;
  r.header.source = net::Addr{"tcp", HostPort(*src, sport)};
  r.header.destination = net::Addr{"tcp", HostPort(*dst, dport)};
  return r;
}

uint16_t BE16(const char* p) {
  // The bytes go through uint8_t because char may be signed, and 0xbb would otherwise spread its
  // sign bit over the high byte. 0x01 0xbb gives 443.
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

// TLVs must each fit: type (1), length (2), value.
bool WellFormedTLVs(std::string_view t) {
  // Each round removes at least the 3 bytes of type and length, so the loop ends. For 04 00 02 'x'
  // 'y', len is 2 and all 5 bytes go; with a length of 9, 12 bytes would be needed and the check
  // fails.
  while (!t.empty()) {
    if (t.size() < 3) return false;
    size_t len = BE16(t.data() + 1);
    if (t.size() < 3 + len) return false;
    t.remove_prefix(3 + len);
  }
  return true;
}

std::string UnixPath(std::string_view raw) {
  // A field without a NUL gives npos, and substr then keeps all of its bytes.
  size_t nul = raw.find('\0');
  return std::string(raw.substr(0, nul));
}

ParseResult ParseV2(std::string_view data) {
  // Bytes 12 to 15, right behind the signature, hold version and command, family and transport,
  // and the length. None of them is read until all 16 are there.
  if (data.size() < kV2FixedLength) return ParseResult{};
  const uint8_t ver_cmd = static_cast<uint8_t>(data[12]);
  const uint8_t fam = static_cast<uint8_t>(data[13]);
  const size_t len = BE16(data.data() + 14);
  // Version, command and family are checked before the body is awaited, so a bad header fails at
  // 16 bytes, whatever length it announces.
  if ((ver_cmd >> 4) != 2) return Invalid("unsupported v2 version");
  const uint8_t cmd = ver_cmd & 0x0f;
  if (cmd > 1) return Invalid("unsupported v2 command");
  const uint8_t family = fam >> 4, transport = fam & 0x0f;
  if (family > 3 || transport > 2) return Invalid("unsupported v2 address family or transport");
  if (data.size() < kV2FixedLength + len) return ParseResult{};
  std::string_view body = data.substr(kV2FixedLength, len);

  ParseResult r;
  r.status = ParseStatus::kDone;
  r.consumed = kV2FixedLength + len;
  r.header.version = 2;
  r.header.local = cmd == 0;
  size_t addr_len = 0;
  // Two addresses and two ports: 4+4+2+2 is 12 and 16+16+2+2 is 36. A unix header has two 108-byte
  // paths and no ports.
  if (family == 1) addr_len = 12;
  if (family == 2) addr_len = 36;
  if (family == 3) addr_len = 216;
  // LOCAL (a proxy's own health check) and unspecified addresses carry nothing the
  // connection uses: the rest of the header is skipped unread.
  if (r.header.local || family == 0 || transport == 0) return r;
  // The announced length may exceed the address block, and the surplus is TLVs; it may not fall
  // short, or the copies below would run past the body.
  if (body.size() < addr_len) return Invalid("v2 header too short for its addresses");
  std::string_view tlvs = body.substr(addr_len);
  if (!WellFormedTLVs(tlvs)) return Invalid("malformed v2 TLV");
  r.header.tlvs = std::string(tlvs);

  const char* a = body.data();
  if (family == 1 || family == 2) {
    const size_t ip_len = family == 1 ? 4 : 16;
    uint8_t src[16], dst[16];
    std::memcpy(src, a, ip_len);
    std::memcpy(dst, a + ip_len, ip_len);
    net::IPAddr s = family == 1 ? net::IPAddr::V4(src) : net::IPAddr::V6(src);
    net::IPAddr d = family == 1 ? net::IPAddr::V4(dst) : net::IPAddr::V6(dst);
    const std::string network = transport == 1 ? "tcp" : "udp";
    // The ports follow both addresses: at offsets 8 and 10 for IPv4, 32 and 34 for IPv6.
    r.header.source = net::Addr{network, HostPort(s, BE16(a + 2 * ip_len))};
    r.header.destination = net::Addr{network, HostPort(d, BE16(a + 2 * ip_len + 2))};
  } else {
    const std::string network = transport == 1 ? "unix" : "unixgram";
    r.header.source = net::Addr{network, UnixPath(body.substr(0, 108))};
    r.header.destination = net::Addr{network, UnixPath(body.substr(108, 108))};
  }
  r.header.has_addresses = true;
  return r;
}

void PutBE16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Splits "host:port" / "[v6]:port" into an address and a port.
bool SplitHostPort(std::string_view s, net::IPAddr& ip, uint16_t& port) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[2001:db8::1]:1"
  // splits into "[2001:db8::1]" and "1".
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::optional<net::IPAddr> a = net::IPAddr::Parse(host);
  if (!a) return false;
  ip = *a;
  return ParsePort(s.substr(colon + 1), port);
}

}  // namespace

ParseResult Parse(std::string_view data) {
  if (data.empty()) return ParseResult{};
  // The signatures differ in their first byte, so at most one matches. A partial match asks for
  // more; the version parsers rely on a whole signature being present.
  if (BeginsWith(data, kV1Prefix)) {
    if (data.size() < kV1Prefix.size()) return ParseResult{};
    return ParseV1(data);
  }
  if (BeginsWith(data, kV2Signature)) {
    if (data.size() < kV2Signature.size()) return ParseResult{};
    return ParseV2(data);
  }
  ParseResult r;
  r.status = ParseStatus::kNotProxy;
  return r;
}

// IP addresses are checked before the version is looked at, so malformed ones fail even where v1
// would write UNKNOWN.
Result<std::string> Encode(const Header& h) {
  net::IPAddr sip, dip;
  uint16_t sport = 0, dport = 0;
  const bool unix_addrs = h.has_addresses && h.source.network.starts_with("unix");
  if (h.has_addresses && !unix_addrs) {
    if (!SplitHostPort(h.source.address, sip, sport) || !SplitHostPort(h.destination.address, dip, dport)) {
      return errors::New("proxyproto: addresses must be ip:port");
    }
    if (sip.Is4() != dip.Is4()) return errors::New("proxyproto: source and destination of different families");
  }
  if (h.version == 1) {
    if (!h.has_addresses || h.local) return std::string("PROXY UNKNOWN\r\n");
    if (unix_addrs) return errors::New("proxyproto: v1 cannot carry unix addresses");
    return std::string("PROXY ") + (sip.Is4() ? "TCP4 " : "TCP6 ") + sip.String() + " " + dip.String() + " " +
           std::to_string(sport) + " " + std::to_string(dport) + "\r\n";
  }
  if (h.version != 2) return errors::New("proxyproto: version must be 1 or 2");
  std::string out(kV2Signature);
  out.push_back(static_cast<char>(h.local ? 0x20 : 0x21));
  std::string body;
  if (!h.has_addresses) {
    out.push_back(0x00);
  } else if (unix_addrs) {
    out.push_back(0x31);
    std::string s(108, '\0'), d(108, '\0');
    // At most 107 bytes are copied, so the field keeps a closing NUL for UnixPath to find; a
    // longer path is cut.
    std::memcpy(s.data(), h.source.address.data(), std::min<size_t>(107, h.source.address.size()));
    std::memcpy(d.data(), h.destination.address.data(), std::min<size_t>(107, h.destination.address.size()));
    body = s + d;
  } else {
    out.push_back(sip.Is4() ? 0x11 : 0x21);
    const size_t n = sip.Is4() ? 4 : 16;
    body.append(reinterpret_cast<const char*>(sip.Bytes()), n);
    body.append(reinterpret_cast<const char*>(dip.Bytes()), n);
    PutBE16(body, sport);
    PutBE16(body, dport);
  }
  body += h.tlvs;
  // The length field has 16 bits. Checking before the cast keeps a longer body from being written
  // with a wrapped length.
  if (body.size() > 65535) return errors::New("proxyproto: v2 header too long");
  PutBE16(out, static_cast<uint16_t>(body.size()));
  return out + body;
}

const Error& ErrNoProxyProtocol() {
  // Built on the first call and shared from then on, so callers can match an error against it with
  // errors::Is.
  static const Error e = errors::New("proxyproto: PROXY protocol signature not present");
  return e;
}

const Error& ErrHeaderNotAllowed() {
  static const Error e = errors::New("proxyproto: PROXY header sent by a peer that is not allowed to send one");
  return e;
}

}  // namespace proxyproto
