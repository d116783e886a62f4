/*
 * Turns address text such as "tcp/localhost:8080-8082" into NetworkAddress values and back.
 * SplitNetworkAddress cuts off the network and leaves the rest to SplitHostPort;
 * ParseNetworkAddressWithDefaults then fills in a missing network or port and checks the range.
 * For networks starting with "unix" or "fd", all text after the slash is the host and no port is
 * parsed. JoinNetworkAddress does the reverse for String. The functions share no mutable state,
 * and malformed text comes back as an error.
 */
#include "quarn/network_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/errors/errorf.h"
#include "platform/text/format.h"

namespace quarn {
namespace {

constexpr size_t kMaxPortTextLen = 11;  // "65535-65535"
constexpr uint64_t kMaxPortRange = 65535;

Error AddrError(std::string_view addr, std::string_view why) {
  return errors::New(text::Sprintf("address %s: %s", addr, why));
}

// The casts to unsigned char matter here and in ToLower: passing a negative char to these C
// functions is undefined.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// strconv.ParseUint with the messages callers expect ("strconv.ParseUint: parsing
// \"x\": invalid syntax" / "value out of range").
Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  auto fail = [&](std::string_view why) {
    return errors::New(text::Sprintf("strconv.ParseUint: parsing %s: %s", text::Quote(s), why));
  };
  if (s.empty()) return fail("invalid syntax");
  // Shifting a 64-bit value by 64 is undefined, so that width is handled apart. 16 bits give
  // 65535.
  uint64_t max = bits >= 64 ? UINT64_MAX : ((uint64_t{1} << bits) - 1);
  uint64_t v = 0;
  // Overflow is only noted and the scan goes on, so a bad character later in the text still wins:
  // "99999x" is invalid syntax, not out of range.
  bool range = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else {
      return fail("invalid syntax");
    }
    // Rejects 8 and 9 in octal text.
    if (d >= base) return fail("invalid syntax");
    if (range) continue;
    // The test is rearranged so that nothing can wrap. With base 10 and max 65535, v = 6553 takes
    // a digit 5, as (65535 - 5) / 10 = 6553, but not a 6, which gives 6552.
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (range) return fail("value out of range");
  return v;
}

// Parses an IP literal (IPv6 may carry a zone). Returns 4 or 16 bytes, empty when
// the text is no IP address.
struct ParsedIP {
  int family = 0;  // 0: not an IP
  // In network byte order; IPv4 fills the first four bytes.
  unsigned char bytes[16] = {};
  bool zoned = false;
};

ParsedIP ParseIP(std::string_view host) {
  ParsedIP ip;
  if (host.empty() || host.size() > 100) return ip;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr a4;
  if (h.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
      ip.family = AF_INET;
      std::memcpy(ip.bytes, &a4, 4);
    }
    return ip;
  }
  size_t pct = h.find('%');
  if (pct != std::string::npos) {
    if (pct + 1 == h.size()) return ip;  // empty zone
    // inet_pton takes no zone, so it is cut off and only remembered: "fe80::1%eth0" is parsed as
    // "fe80::1". The flag may be set although the address then fails to parse, so check family
    // first.
    ip.zoned = true;
    h.resize(pct);
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    ip.family = AF_INET6;
    std::memcpy(ip.bytes, &a6, 16);
  }
  return ip;
}

bool IsV4Mapped(const ParsedIP& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.family == AF_INET6 && std::memcmp(ip.bytes, prefix, 12) == 0;
}

}  // namespace

// A prefix test, so "unixgram" counts too. It is case-sensitive; SplitNetworkAddress lowers the
// network before asking.
bool IsUnixNetwork(std::string_view network) { return network.starts_with("unix"); }
bool IsFdNetwork(std::string_view network) { return network.starts_with("fd"); }

// The quarn:: prefix is needed because the member hides the free function of the same name.
bool NetworkAddress::IsUnixNetwork() const { return quarn::IsUnixNetwork(Network); }
bool NetworkAddress::IsFdNetwork() const { return quarn::IsFdNetwork(Network); }

// Both ends are included, so 8080-8082 is 3. A socket counts as 1, which makes Expand return it
// once. The reversed range must be caught first because the unsigned subtraction would wrap.
uint64_t NetworkAddress::PortRangeSize() const {
  if (IsUnixNetwork() || IsFdNetwork()) return 1;
  if (EndPort < StartPort) return 0;
  return EndPort - StartPort + 1;
}

// offset counts from StartPort: 0 is the first port and PortRangeSize() - 1 the last.
std::string NetworkAddress::JoinHostPort(uint64_t offset) const {
  if (IsUnixNetwork() || IsFdNetwork()) return Host;
  return quarn::JoinHostPort(Host, std::to_string(StartPort + offset));
}

NetworkAddress NetworkAddress::At(uint64_t offset) const {
  NetworkAddress a = *this;
  a.StartPort = StartPort + offset;
  a.EndPort = a.StartPort;
  return a;
}

std::vector<NetworkAddress> NetworkAddress::Expand() const {
  std::vector<NetworkAddress> out;
  uint64_t n = PortRangeSize();
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    NetworkAddress a = *this;
    a.StartPort = StartPort + i;
    a.EndPort = a.StartPort;
    out.push_back(std::move(a));
  }
  return out;
}

std::string NetworkAddress::port() const {
  if (StartPort == EndPort) return std::to_string(StartPort);
  return text::Sprintf("%d-%d", StartPort, EndPort);
}

// "tcp" is left out because ParseNetworkAddress puts it back as the default.
std::string NetworkAddress::String() const {
  if (Network == "tcp") return JoinNetworkAddress("", Host, port());
  return JoinNetworkAddress(Network, Host, port());
}

bool NetworkAddress::isLoopback() const {
  if (IsUnixNetwork() || IsFdNetwork()) return true;
  if (Host == "localhost") return true;
  ParsedIP ip = ParseIP(Host);
  if (ip.family == AF_INET || IsV4Mapped(ip)) {
    return ip.bytes[ip.family == AF_INET ? 0 : 12] == 127;
  }
  if (ip.family == AF_INET6) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ip.bytes, loop6, 16) == 0;
  }
  return false;
}

bool NetworkAddress::isWildcardInterface() const {
  if (Host.empty()) return true;
  ParsedIP ip = ParseIP(Host);
  if (ip.family == AF_INET) return std::all_of(ip.bytes, ip.bytes + 4, [](unsigned char b) { return b == 0; });
  // A zone ties the address to one interface, so "::%eth0" does not mean all of them.
  if (ip.family == AF_INET6 && !ip.zoned) {
    return std::all_of(ip.bytes, ip.bytes + 16, [](unsigned char b) { return b == 0; });
  }
  return false;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  HostPort out;
  size_t j = 0, k = 0;
  // Index 0 exists, since a colon was found.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // The last colon must directly follow the bracket. In "[::1]:80" the bracket is at 4 and the
    // colon at 5, giving host "::1".
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    // j and k are where the searches for stray brackets begin, just past the legitimate opening
    // and closing ones. Without brackets both stay 0, so any bracket is refused.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  // The port may be empty: "host:" is no error here, and the caller's default port then applies.
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  // Without the brackets, the colons of an IPv6 host could not be told from the one before the
  // port.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

Result<SplitAddress> SplitNetworkAddress(std::string_view a) {
  SplitAddress out;
  // The first slash splits, so "unix//run/a.sock" keeps the path "/run/a.sock".
  size_t slash = a.find('/');
  if (slash != std::string_view::npos) {
    out.network = ToLower(TrimSpace(a.substr(0, slash)));
    a = a.substr(slash + 1);
    // Returns before the host and port split, because a socket path may contain colons.
    if (IsUnixNetwork(out.network) || IsFdNetwork(out.network)) {
      out.host = std::string(a);
      return out;
    }
  }
  auto first = SplitHostPort(a);
  if (first.ok()) {
    out.host = std::move(first->host);
    out.port = std::move(first->port);
    return out;
  }
  // No port (as a rule): retry with a dummy port and keep only the host.
  size_t b = 0, e = a.size();
  while (b < e && (a[b] == '[' || a[b] == ']')) ++b;
  while (e > b && (a[e - 1] == '[' || a[e - 1] == ']')) --e;
  // For "::1" the first try fails with too many colons; this one reads "[::1]:0" and succeeds.
  // Outer brackets were stripped above because JoinHostPort adds its own. out.port stays empty, so
  // the dummy never reaches the caller.
  auto second = SplitHostPort(JoinHostPort(a.substr(b, e - b), "0"));
  if (!second.ok()) return errors::Join({first.error(), second.error()});
  out.host = std::move(second->host);
  return out;
}

std::string JoinNetworkAddress(std::string_view network, std::string_view host,
                               std::string_view port) {
  std::string a;
  if (!network.empty()) {
    a += network;
    a += '/';
  }
  // A host without a port is written bare, as JoinHostPort would leave a trailing colon.
  if ((!host.empty() && port.empty()) || IsUnixNetwork(network) || IsFdNetwork(network)) {
    a += host;
    return a;
  }
  if (port.empty()) return a;
  a += JoinHostPort(host, port);
  return a;
}

Result<NetworkAddress> ParseNetworkAddress(std::string_view addr) {
  return ParseNetworkAddressWithDefaults(addr, "tcp", 0);
}

Result<NetworkAddress> ParseNetworkAddressWithDefaults(std::string_view addr,
                                                       std::string_view default_network,
                                                       uint64_t default_port) {
  auto split = SplitNetworkAddress(addr);
  if (!split.ok()) return split.error();
  NetworkAddress na;
  na.Network = split->network.empty() ? std::string(default_network) : std::move(split->network);
  na.Host = std::move(split->host);
  if (na.IsUnixNetwork()) {
    // The bits are only checked here. Host keeps its "|0222" suffix, so whoever needs the path or
    // mode must split it again.
    auto bits = internal::SplitUnixSocketPermissionsBits(na.Host);
    if (!bits.ok()) return bits.error();
    return na;
  }
  if (na.IsFdNetwork()) return na;
  const std::string& port = split->port;
  if (port.empty()) {
    na.StartPort = na.EndPort = default_port;
    return na;
  }
  if (port.size() > kMaxPortTextLen) {
    return Errorf("invalid port: longer than %d characters", kMaxPortTextLen);
  }
  // A single port serves as both ends of the range.
  std::string_view start_text = port, end_text = port;
  // Splits at the first dash; "1-2-3" leaves "2-3" as the end, which ParseUint refuses.
  if (size_t dash = port.find('-'); dash != std::string::npos) {
    start_text = std::string_view(port).substr(0, dash);
    end_text = std::string_view(port).substr(dash + 1);
  }
  auto start = ParseUint(start_text, 10, 16);
  if (!start.ok()) return Errorf("invalid start port: %v", start.error());
  auto end = ParseUint(end_text, 10, 16);
  if (!end.ok()) return Errorf("invalid end port: %v", end.error());
  if (*end < *start) return errors::New("end port must not be less than start port");
  // Both ends fit in 16 bits, so the sum cannot overflow. Only 0-65535, with 65536 ports, is
  // refused.
  if (*end - *start + 1 > kMaxPortRange) return Errorf("port range exceeds %d ports", kMaxPortRange);
  na.StartPort = *start;
  na.EndPort = *end;
  return na;
}

// The letters stand for bits 31 down to 19, one for each bit set, or a single '-' when none is.
// The nine permission bits follow, so octal 0222 gives "--w--w--w-".
std::string FileModeString(uint32_t mode) {
  static constexpr std::string_view kTypes = "dalTLDpSugct?";
  std::string out;
  for (size_t i = 0; i < kTypes.size(); ++i) {
    if (mode & (uint32_t{1} << (31 - i))) out += kTypes[i];
  }
  if (out.empty()) out += '-';
  static constexpr std::string_view kRwx = "rwxrwxrwx";
  for (size_t i = 0; i < 9; ++i) out += (mode & (uint32_t{1} << (8 - i))) ? kRwx[i] : '-';
  return out;
}

namespace internal {

Result<UnixSocketPath> SplitUnixSocketPermissionsBits(std::string_view addr) {
  UnixSocketPath out;
  // Without a bar the whole text is the path and mode keeps its default.
  size_t bar = addr.find('|');
  if (bar == std::string_view::npos) {
    out.path = std::string(addr);
    return out;
  }
  auto bits = ParseUint(addr.substr(bar + 1), 8, 32);
  if (!bits.ok()) {
    return Errorf("could not parse octal permission bits in %s: %v", addr, bits.error());
  }
  uint32_t mode = static_cast<uint32_t>(*bits);
  std::string perm = FileModeString(mode);
  // In "--w--w--w-" index 0 is the type and 1 to 3 are the owner's bits, so index 2 is the owner's
  // write bit. Octal 0444 gives "-r--r--r--" and is refused, with "r--" in the message.
  if (perm.size() < 4 || perm[2] != 'w') {
    return Errorf(
        "owner of the socket requires '-w-' (write, octal: '2') permissions at least; got '%s' in %s",
        perm.substr(1, 3), addr);
  }
  out.path = std::string(addr.substr(0, bar));
  out.mode = mode;
  return out;
}

}  // namespace internal
}  // namespace quarn
