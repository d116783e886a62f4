#pragma once
// Parse: Quarnfile text to server blocks (addresses and directive segments).

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "quarnconfig/quarnfile/dispenser.h"
#include "quarnconfig/quarnfile/token.h"

namespace quarnfile {

// One directive: its name, its arguments and, when it has one, its whole block.
struct Segment : std::vector<Token> {
  using std::vector<Token>::vector;
  std::string Directive() const { return empty() ? std::string() : front().Text; }
};

struct ServerBlock {
  bool HasBraces = false;
  std::vector<Token> Keys;
  std::vector<Segment> Segments;
  bool IsNamedRoute = false;

  std::vector<std::string> GetKeysText() const;
  // All segments of one directive, joined, behind a fresh dispenser.
  Dispenser DispenseDirective(std::string_view name) const;
};

// Parses one Quarnfile (and everything it imports).
Result<std::vector<ServerBlock>> Parse(std::string_view filename, std::string_view input);

// Environment placeholders ("{$NAME}" or "{$NAME:default}") replaced in raw text.
std::string replaceEnvVars(std::string_view input);

// replaceEnvVars, then Tokenize.
Result<std::vector<Token>> allTokens(std::string_view filename, std::string_view input);

}  // namespace quarnfile
