#pragma once
// IP addresses and address prefixes as values (no allocation, no zones): what trusted
// proxies, IP matchers and placeholders compare and print per request.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace net {

class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(const uint8_t b[4]);
  static IPAddr V6(const uint8_t b[16]);

  // Dotted IPv4 (no leading zeros) or IPv6 text (embedded IPv4 allowed); a zone or
  // anything else gives nullopt.
  static std::optional<IPAddr> Parse(std::string_view s);

  bool Valid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d (it stays IPv6).
  bool Is4In6() const;
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  // The address bytes: 4 for IPv4, 16 for IPv6.
  const uint8_t* Bytes() const { return b_.data(); }

  // Canonical text: dotted IPv4; IPv6 in lower case with the longest run of two or more
  // zero groups as "::" (RFC 5952), ::ffff:a.b.c.d for IPv4-mapped; "invalid IP" when
  // not valid.
  std::string String() const;
  void AppendTo(std::string& out) const;

  bool operator==(const IPAddr&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t family_ = 0;  // 0, 4 or 6
};

// An address with a prefix length, kept as written (host bits are not cleared).
class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, int bits) : addr_(addr), bits_(bits) {}

  // "addr/bits"; bits decimal, from 0 to the address's length.
  static Result<IPPrefix> Parse(std::string_view s);

  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool Valid() const { return addr_.Valid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }

  // Whether ip lies in the prefix; addresses of the other family never do (an
  // IPv4-mapped IPv6 address is not in an IPv4 prefix).
  bool Contains(const IPAddr& ip) const;
  // The same prefix with the host bits cleared.
  IPPrefix Masked() const;

  std::string String() const;
  bool operator==(const IPPrefix&) const = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// Like IPAddr::Parse, with an error: ParseAddr("x"): unable to parse IP.
Result<IPAddr> ParseIPAddr(std::string_view s);

// Whether s is an IPv4 address written as IPAddr::String writes one (four
// decimal parts up to 255, no leading zeros): its text is then s itself, known
// without parsing it.
bool IsCanonicalIPv4(std::string_view s);

}  // namespace net
