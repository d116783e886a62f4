#pragma once
// Upstream addresses as users write them: URLs (https://app:8443, h2c://app:9000)
// or network addresses (localhost:8080, unix//run/app.sock, unix+h2c//run/app.sock).

#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace reverseproxy {

struct parsedAddr {
  std::string network, scheme, host, port;
  bool valid = false;
  // The dial text for an upstream.
  std::string dialAddr() const;
  bool replaceablePort() const {
    return port.find('{') != std::string::npos && port.find('}') != std::string::npos;
  }
};

Result<parsedAddr> parseUpstreamDialAddress(std::string_view upstreamAddr);

}  // namespace reverseproxy
