#pragma once

#include <string>
#include <vector>

#include "cmd/command.h"
#include "platform/json/json.h"

namespace reverseproxy {

// The configuration the reverse-proxy command builds from its flags, with what it
// logs once the configuration runs.
struct ProxyCommandConfig {
  json::Value Document;
  std::string From;             // the site address, printed back
  std::vector<std::string> To;  // the dial addresses of the --to values, ranges unexpanded
  size_t Upstreams = 0;         // upstreams in the handler, one per port of a range
};

// Reads the reverse-proxy command's flags; an invalid value is an error.
Result<ProxyCommandConfig> ReverseProxyConfig(quarncmd::Flags flags);

// Declares the reverse-proxy command's flags on fs.
void DefineReverseProxyFlags(cli::FlagSet& fs);

// Registers the reverse-proxy command.
void RegisterReverseProxyCommand();

}  // namespace reverseproxy
