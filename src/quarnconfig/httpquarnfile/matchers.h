#pragma once
// Named request matchers: definitions ("@name ...") turned into matcher sets, matcher
// tokens resolved to sets, and the host and path sets that stand for a site's keys.

#include <optional>
#include <string>
#include <vector>

#include "quarnconfig/httpquarnfile/directives.h"

namespace httpquarnfile {

struct serverBlock;

// Reads one definition segment into defs.
Error parseMatcherDefinitions(quarnfile::Dispenser& d, MatcherDefs& defs);

struct MatcherTokenSet {
  std::optional<quarn::ModuleMap> set;
  bool isMatcher = false;
};
Result<MatcherTokenSet> matcherSetFromMatcherToken(const quarnfile::Token& tkn, const MatcherDefs& defs,
                                                   Warnings* warnings);

// The host and path matcher sets of a site's parsed keys; empty: every request.
Result<std::vector<quarn::ModuleMap>> compileEncodedMatcherSets(const serverBlock& sb);

// A path matcher of one path as JSON.
std::string pathMatcherJSON(const std::vector<std::string>& paths);

}  // namespace httpquarnfile
