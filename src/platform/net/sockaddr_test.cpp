/*
 * Builds socket addresses by hand and compares their text with fixed strings, then sweeps IPv4
 * octets and ports against inet_ntop. The small builders return the storage together with the
 * length a system call would report, because the formatter needs that length for unix sockets. No
 * socket is opened; only the loopback interface's name is looked up on the machine.
 */
#include "platform/net/sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace net {
namespace {

struct Built {
  // Zeroed, so a copied unix path is followed by a NUL without writing one.
  sockaddr_storage ss{};
  socklen_t len = 0;
};

Built V4(const char* ip, uint16_t port) {
  Built b;
  auto* sin = reinterpret_cast<sockaddr_in*>(&b.ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin->sin_addr);
  b.len = sizeof(sockaddr_in);
  return b;
}

Built V6(const char* ip, uint16_t port, uint32_t scope = 0) {
  Built b;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&b.ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_scope_id = scope;
  inet_pton(AF_INET6, ip, &sin6->sin6_addr);
  b.len = sizeof(sockaddr_in6);
  return b;
}

// path as the kernel reports it: abstract names start with a NUL byte.
Built Unix(std::string_view path) {
  Built b;
  auto* sun = reinterpret_cast<sockaddr_un*>(&b.ss);
  sun->sun_family = AF_UNIX;
  std::memcpy(sun->sun_path, path.data(), path.size());
  // A file path counts its terminator: "/run/quarn.sock" adds 15 + 1 to the offset. Abstract and
  // empty names add none, so the unnamed case has exactly the offset as its length.
  b.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                 (!path.empty() && path[0] != '\0' ? 1 : 0));
  return b;
}

// The numeric zone row relies on the machine having no interface with index 4000000.
TEST(FormatSockaddr, Table) {
  // The index differs between machines and is 0 where no interface is called lo; the named-zone
  // check is then skipped.
  unsigned lo = if_nametoindex("lo");
  struct Case {
    const char* name;
    Built addr;
    std::string want;
  } cases[] = {
      {"ipv4", V4("192.0.2.1", 8080), "192.0.2.1:8080"},
      {"ipv4 zeros", V4("0.0.0.0", 0), "0.0.0.0:0"},
      {"ipv4 widest", V4("255.255.255.255", 65535), "255.255.255.255:65535"},
      {"ipv4 mixed widths", V4("10.100.7.250", 10000), "10.100.7.250:10000"},
      {"ipv6", V6("2001:db8::1", 443), "[2001:db8::1]:443"},
      {"ipv4 in ipv6", V6("::ffff:192.0.2.7", 80), "192.0.2.7:80"},
      {"zone by number", V6("fe80::1", 53, 4000000), "[fe80::1%4000000]:53"},
      {"unix path", Unix("/run/quarn.sock"), "/run/quarn.sock"},
      {"abstract", Unix(std::string_view("\0quarn", 6)), "@quarn"},
      {"unnamed", Unix(""), "@"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(FormatSockaddr(tc.addr.ss, tc.addr.len), tc.want);
  }
  if (lo != 0) {
    EXPECT_EQ(FormatSockaddr(V6("fe80::1", 53, lo).ss, sizeof(sockaddr_in6)), "[fe80::1%lo]:53");
  }
  sockaddr_storage other{};
  // A family the formatter has no branch for must give empty text.
  other.ss_family = AF_PACKET;
  EXPECT_EQ(FormatSockaddr(other, sizeof other), "");
}

// IPv4 text is written without inet_ntop: every octet and port width reads as
// inet_ntop and a decimal port have it.
TEST(FormatSockaddr, IPv4AsInetNtopWritesIt) {
  for (unsigned octet = 0; octet < 256; octet++) {
    // The ports include both sides of a width change, 999 and 1000, 9999 and 10000, where a wrong
    // digit test would show.
    for (uint16_t port : {0, 7, 80, 443, 999, 1000, 9999, 10000, 65535}) {
      const unsigned char bytes[4] = {static_cast<unsigned char>(octet), static_cast<unsigned char>(255 - octet), 0,
                                      static_cast<unsigned char>(octet / 3)};
      Built b;
      auto* sin = reinterpret_cast<sockaddr_in*>(&b.ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      std::memcpy(&sin->sin_addr, bytes, 4);
      char text[INET_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text), nullptr);
      // Asserts rather than expects, so a formatter bug stops at the first mismatch instead of
      // reporting up to 2304 of them.
      ASSERT_EQ(FormatSockaddr(b.ss, sizeof(sockaddr_in)), std::string(text) + ":" + std::to_string(port));
    }
  }
}

}  // namespace
}  // namespace net
