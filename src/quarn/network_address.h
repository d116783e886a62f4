#pragma once
// Network address texts: "[network/]host[:port[-port]]", with unix socket paths
// (optionally "|mode") and inherited descriptors ("fd/3").

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"

#include "platform/net/conn.h"

namespace quarn {

class ListenerValue;

// Options handed to the platform's listen call unchanged: the shared socket is made
// with the first caller's options; an explicit keep-alive period (above zero) is
// applied by each wrapper to the connections it accepts.
using ListenConfig = net::ListenConfig;

struct NetworkAddress {
  std::string Network;
  std::string Host;
  uint64_t StartPort = 0;
  uint64_t EndPort = 0;

  std::string String() const;
  bool IsUnixNetwork() const;
  bool IsFdNetwork() const;
  uint64_t PortRangeSize() const;
  std::string JoinHostPort(uint64_t offset) const;
  NetworkAddress At(uint64_t offset) const;
  std::vector<NetworkAddress> Expand() const;

  // The port text: "8080" or "8000-8010".
  std::string port() const;
  bool isLoopback() const;
  bool isWildcardInterface() const;

  // Opens (or shares) the socket for StartPort+offset. See listeners.h.
  Result<std::shared_ptr<ListenerValue>> Listen(const context::Context& ctx, uint64_t offset,
                                                const ListenConfig& config) const;
  // One listener per port of the range, in port order; on failure nothing stays open.
  Result<std::vector<std::shared_ptr<ListenerValue>>> ListenAll(const context::Context& ctx,
                                                                const ListenConfig& config) const;

  bool operator==(const NetworkAddress&) const = default;
};

bool IsUnixNetwork(std::string_view network);
bool IsFdNetwork(std::string_view network);

Result<NetworkAddress> ParseNetworkAddress(std::string_view addr);
Result<NetworkAddress> ParseNetworkAddressWithDefaults(std::string_view addr,
                                                       std::string_view default_network,
                                                       uint64_t default_port);

struct SplitAddress {
  std::string network, host, port;
};
Result<SplitAddress> SplitNetworkAddress(std::string_view addr);
std::string JoinNetworkAddress(std::string_view network, std::string_view host,
                               std::string_view port);

// Host:port helpers with the standard rules and messages ("address x: missing port in
// address", ...).
struct HostPort {
  std::string host, port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

// "-rw-r--r--" style text of a file mode (type letters for the high bits).
std::string FileModeString(uint32_t mode);

namespace internal {

struct UnixSocketPath {
  std::string path;
  uint32_t mode = 0200;
};
// Splits "path|0222" into the path and its permission bits (0200 without a suffix).
Result<UnixSocketPath> SplitUnixSocketPermissionsBits(std::string_view addr);

}  // namespace internal
}  // namespace quarn
