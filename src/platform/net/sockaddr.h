#pragma once
// Socket addresses as text, the form Addr carries.

#include <sys/socket.h>

#include <string>

namespace net {

// "127.0.0.1:80", "[::1]:443" (an IPv4-mapped IPv6 address as IPv4), a unix
// socket's path, "@name" for an abstract one and "@" for an unnamed one; empty
// for other families.
std::string FormatSockaddr(const sockaddr_storage& ss, socklen_t len);

}  // namespace net
