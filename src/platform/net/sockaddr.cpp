/*
 * Turns a socket address into text by its family: IPv4 through a hand-written formatter, IPv6
 * through inet_ntop with brackets and an optional zone, unix sockets from the path bytes. The
 * length given by the caller matters only for unix sockets, where it alone tells unnamed, abstract
 * and path addresses apart.
 */
#include "platform/net/sockaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace net {

namespace {

// "a.b.c.d:port" of four address bytes (network order) and a port in host order,
// as inet_ntop and a decimal port would give (inet_ntop formats through sprintf,
// and dialing formats an address per connection).
std::string FormatIPv4Port(const unsigned char* a, uint16_t port) {
  // Sized for the widest text; the result is built from a length, so no NUL is written.
  char buf[sizeof "255.255.255.255:65535"];
  char* p = buf;
  // Each test drops a leading zero yet keeps inner ones: 105 writes 1, then 0 because 105 >= 10,
  // then 5.
  auto put = [&p](unsigned v) {
    if (v >= 10000) *p++ = static_cast<char>('0' + v / 10000);
    if (v >= 1000) *p++ = static_cast<char>('0' + v / 1000 % 10);
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100 % 10);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  for (int i = 0; i < 4; i++) {
    put(a[i]);
    *p++ = i < 3 ? '.' : ':';
  }
  put(port);
  return std::string(buf, static_cast<size_t>(p - buf));
}

}  // namespace

std::string FormatSockaddr(const sockaddr_storage& ss, socklen_t len) {
  char buf[INET6_ADDRSTRLEN];
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    return FormatIPv4Port(reinterpret_cast<const unsigned char*>(&sin->sin_addr), ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      // The last four of the sixteen bytes hold the IPv4 address.
      return FormatIPv4Port(&sin6->sin6_addr.s6_addr[12], ntohs(sin6->sin6_port));
    }
    inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    std::string host(buf);
    char zone[IF_NAMESIZE];
    if (sin6->sin6_scope_id != 0) {
      host += '%';
      // The number stands in when no interface has that index any more.
      host += if_indextoname(sin6->sin6_scope_id, zone) ? std::string(zone) : std::to_string(sin6->sin6_scope_id);
    }
    return "[" + host + "]:" + std::to_string(ntohs(sin6->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* sun = reinterpret_cast<const sockaddr_un*>(&ss);
    size_t off = offsetof(sockaddr_un, sun_path);
    if (len <= off) return "@";
    size_t n = len - off;
    if (sun->sun_path[0] == '\0') {
      if (n <= 1) return "@";
      // An abstract name is delimited by length, not by a NUL: n = 6 for "\0quarn" gives "@" and
      // five bytes.
      return "@" + std::string(sun->sun_path + 1, n - 1);
    }
    // Bounded by n, since a path filling the whole field may lack a terminator.
    std::string path(sun->sun_path, strnlen(sun->sun_path, n));
    return path.empty() ? "@" : path;
  }
  return "";
}

}  // namespace net
