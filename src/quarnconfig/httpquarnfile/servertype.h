#pragma once
// The HTTP server type of the Quarnfile adapter: Setup turns parsed server blocks into
// the JSON configuration document.

#include <vector>

#include "quarnconfig/httpquarnfile/listeners.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace httpquarnfile {

class ServerType final : public quarnfile::ServerType {
 public:
  quarnfile::SetupResult Setup(const std::vector<quarnfile::ServerBlock>& blocks, Options& options) override;
};

// The global options block evaluated into options; gives the blocks without it.
Result<std::vector<serverBlock>> evaluateGlobalOptionsBlock(std::vector<serverBlock> blocks, Options& options);

// Takes the named-route blocks out of blocks and stores the routes in options.
Result<std::vector<serverBlock>> extractNamedRoutes(std::vector<serverBlock> blocks, Options& options,
                                                    Warnings* warnings);

}  // namespace httpquarnfile
