/*
 * Converts IP addresses and prefixes between text and bytes, and masks and matches prefixes. An
 * address is a family, 4 or 6, plus bytes in network order, with IPv4 in the first four. Parsing
 * relies on inet_pton, while printing is done by hand. IPPrefix::Parse keeps host bits and Masked
 * clears them. IsCanonicalIPv4 stands apart: it scans text without building an address and
 * remembers its last hit per thread.
 */
#include "platform/net/netip.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/errors/errorf.h"

namespace net {

namespace {

constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Digits come out lowest first and are then reversed; the do-while makes 0 print as "0".
void AppendDec(std::string& out, unsigned v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

void AppendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    AppendDec(out, b[i]);
  }
}

void AppendHex16(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Leading zeros are skipped, so 0x0db8 gives "db8"; the shift == 0 test still prints one digit
    // for zero.
    if (d != 0 || started || shift == 0) {
      out += kHex[d];
      started = true;
    }
  }
}

}  // namespace

IPAddr IPAddr::V4(const uint8_t b[4]) {
  IPAddr a;
  std::memcpy(a.b_.data(), b, 4);
  a.family_ = 4;
  return a;
}

IPAddr IPAddr::V6(const uint8_t b[16]) {
  IPAddr a;
  std::memcpy(a.b_.data(), b, 16);
  a.family_ = 6;
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view s) {
  // The longest IPv6 text with an embedded IPv4 address is 45 bytes.
  char buf[64];
  // The strict bound leaves room for the terminator inet_pton needs.
  if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  uint8_t b[16];
  if (s.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, b) == 1) return V4(b);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, buf, b) == 1) return V6(b);
  return std::nullopt;
}

bool IPAddr::Is4In6() const { return family_ == 6 && std::memcmp(b_.data(), kMapped, 12) == 0; }

void IPAddr::AppendTo(std::string& out) const {
  if (family_ == 4) {
    AppendV4(out, b_.data());
    return;
  }
  if (family_ != 6) {
    out += "invalid IP";
    return;
  }
  if (Is4In6()) {
    out += "::ffff:";
    AppendV4(out, b_.data() + 12);
    return;
  }
  // The first longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (b_[2 * i] != 0 || b_[2 * i + 1] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && b_[2 * j] == 0 && b_[2 * j + 1] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs; a lone zero group stays "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // The group after "::" adds no colon of its own: 2001:db8:0:0:1:0:0:1 has best 2 and best_len
    // 2, so group 4 follows directly, giving 2001:db8::1:0:0:1.
    if (i > 0 && i != best + best_len) out += ':';
    AppendHex16(out, (static_cast<unsigned>(b_[2 * i]) << 8) | b_[2 * i + 1]);
  }
}

std::string IPAddr::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

namespace {

bool IsCanonicalIPv4Uncached(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
    const size_t len = i - start;
    // At most three digits are read, so v stays below 1000. "01" fails for its leading zero, while
    // "0" passes.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    if (++parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
  return false;
}

}  // namespace

bool IsCanonicalIPv4(std::string_view s) {
  // The last address found canonical on this thread: every request of a connection
  // (and most connections of a client) asks about the same peer address.
  thread_local char last[16];
  thread_local size_t last_len = 0;
  // The non-zero size test keeps empty input from matching the initial last_len.
  if (s.size() == last_len && s.size() != 0 && std::memcmp(s.data(), last, s.size()) == 0) return true;
  if (!IsCanonicalIPv4Uncached(s)) return false;
  if (s.size() <= sizeof last) {
    std::memcpy(last, s.data(), s.size());
    last_len = s.size();
  }
  return true;
}

Result<IPAddr> ParseIPAddr(std::string_view s) {
  if (auto a = IPAddr::Parse(s)) return *a;
  return Errorf("ParseAddr(%q): unable to parse IP", s);
}

Result<IPPrefix> IPPrefix::Parse(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return Errorf("ParsePrefix(%q): no '/'", s);
  std::string_view addr_text = s.substr(0, slash);
  std::string_view bits_text = s.substr(slash + 1);
  if (addr_text.find('%') != std::string_view::npos) {
    return Errorf("ParsePrefix(%q): IPv6 zones cannot be present in a prefix", s);
  }
  Result<IPAddr> addr = ParseIPAddr(addr_text);
  if (!addr.ok()) return Errorf("ParsePrefix(%q): %v", s, addr.error());
  int bits = 0;
  // Allows one to three digits with no leading zero: "/0" passes, "/08" fails. The length limit
  // also keeps bits from overflowing.
  bool ok = !bits_text.empty() && bits_text.size() <= 3 && !(bits_text.size() > 1 && bits_text[0] == '0');
  for (char c : bits_text) {
    if (c < '0' || c > '9') ok = false;
    if (ok) bits = bits * 10 + (c - '0');
  }
  if (!ok) return Errorf("ParsePrefix(%q): bad bits after slash: %q", s, bits_text);
  if (bits > addr->BitLen()) return Errorf("ParsePrefix(%q): prefix length out of range", s);
  return IPPrefix(*addr, bits);
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  // Lengths must agree, so an IPv4 prefix does not match an IPv4-mapped IPv6 address.
  if (!Valid() || !ip.Valid() || ip.BitLen() != addr_.BitLen()) return false;
  const uint8_t* a = addr_.Bytes();
  const uint8_t* b = ip.Bytes();
  int full = bits_ / 8;
  if (std::memcmp(a, b, static_cast<size_t>(full)) != 0) return false;
  int rest = bits_ % 8;
  // Needed before the masked compare: for a /128 prefix a[full] would be index 16, past the
  // address.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

IPPrefix IPPrefix::Masked() const {
  if (!Valid()) return *this;
  uint8_t b[16] = {};
  const int len = addr_.BitLen() / 8;
  std::memcpy(b, addr_.Bytes(), static_cast<size_t>(len));
  for (int i = 0; i < len; ++i) {
    int keep = bits_ - 8 * i;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  return IPPrefix(addr_.Is4() ? IPAddr::V4(b) : IPAddr::V6(b), bits_);
}

std::string IPPrefix::String() const {
  if (!Valid()) return "invalid Prefix";
  std::string out;
  addr_.AppendTo(out);
  out += '/';
  AppendDec(out, static_cast<unsigned>(bits_));
  return out;
}

}  // namespace net
