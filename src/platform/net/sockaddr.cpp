#include "platform/net/sockaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace net {

std::string FormatSockaddr(const sockaddr_storage& ss, socklen_t len) {
  char buf[INET6_ADDRSTRLEN];
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      in_addr a;
      std::memcpy(&a, &sin6->sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &a, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(sin6->sin6_port));
    }
    inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    std::string host(buf);
    char zone[IF_NAMESIZE];
    if (sin6->sin6_scope_id != 0) {
      host += '%';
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
      return "@" + std::string(sun->sun_path + 1, n - 1);
    }
    std::string path(sun->sun_path, strnlen(sun->sun_path, n));
    return path.empty() ? "@" : path;
  }
  return "";
}

}  // namespace net
