#pragma once
// The client's IP address and whether the peer is a trusted proxy: the peer's own
// address, unless the peer lies in the server's trusted_proxies ranges (or is a Unix
// socket peer with trusted_proxies_unix), in which case the client-IP headers it sent
// are believed: the left-most valid address, or in strict mode the right-most address
// that is not itself trusted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request.h"
#include "platform/net/netip.h"

namespace quarnhttp {

class IPRangeSource;
class Server;

// The server settings the client IP depends on (views: cheap to make per request).
struct ClientIPSettings {
  IPRangeSource* trusted_proxies = nullptr;  // nullptr: no peer is trusted
  // Headers carrying the client address, in order (any letter case); empty means
  // X-Forwarded-For.
  std::span<const std::string> client_ip_headers;
  int64_t trusted_proxies_strict = 0;  // above 0: right-most untrusted address
  bool trusted_proxies_unix = false;
};

// (trusted peer, client IP text) for r. Without settings: (false, ""). A remote
// address that is no "ip:port" gives (false, "").
std::pair<bool, std::string> DetermineTrustedProxy(const http::Request& r, const ClientIPSettings* s);

// The same with the settings of server s (trusted_proxies, client_ip_headers,
// trusted_proxies_strict, trusted_proxies_unix); the road's RequestState::client_ip_func.
std::pair<bool, std::string> DetermineTrustedProxyOfServer(const http::Request& r, const Server* s);

// The left-most valid address over all values of the headers (in their order), or
// fallback when none is.
std::string TrustedRealClientIP(const http::Request& r, std::span<const std::string> headers,
                                std::string_view fallback);

// Header by header, the right-most valid address that lies in none of the trusted
// ranges, or fallback when no header has one.
std::string StrictUntrustedClientIP(const http::Request& r, std::span<const std::string> headers,
                                    std::span<const net::IPPrefix> trusted, std::string_view fallback);

// One entry of a client-IP header: an address, optionally with a port ("ip:port",
// "[v6]:port"), a zone (dropped) or brackets around an IPv6 address, and white space
// around it. nullopt when it is no address.
std::optional<net::IPAddr> ParseClientIPEntry(std::string_view entry);

}  // namespace quarnhttp
