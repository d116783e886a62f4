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
  b.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                 (!path.empty() && path[0] != '\0' ? 1 : 0));
  return b;
}

TEST(FormatSockaddr, Table) {
  unsigned lo = if_nametoindex("lo");
  struct Case {
    const char* name;
    Built addr;
    std::string want;
  } cases[] = {
      {"ipv4", V4("192.0.2.1", 8080), "192.0.2.1:8080"},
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
  other.ss_family = AF_PACKET;
  EXPECT_EQ(FormatSockaddr(other, sizeof other), "");
}

}  // namespace
}  // namespace net
