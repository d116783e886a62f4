#pragma once
// Building the http app's servers from the listener pairings.

#include <map>
#include <string>
#include <vector>

#include "modules/quarnhttp/server.h"
#include "quarnconfig/httpquarnfile/listeners.h"

namespace httpquarnfile {

using ServerMap = std::map<std::string, quarnhttp::Server>;

Result<ServerMap> serversFromPairings(std::vector<sbAddrAssociation>& pairings, const Options& options,
                                      Warnings* warnings, const counter& groups);

Error detectConflictingSchemes(const quarnhttp::Server& srv, const std::vector<serverBlock>& blocks,
                               const Options& options);

// Length of a host or path, less wildcards and placeholders.
int specificity(std::string_view s);

}  // namespace httpquarnfile
