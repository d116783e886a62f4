#pragma once
// The Quarnfile config adapter and the contract of modules written in the Quarnfile.

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "quarn/config.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"
#include "quarnconfig/quarnfile/parse.h"
#include "quarnconfig/warning/warning.h"

namespace quarnfile {

using Options = std::map<std::string, std::any>;

// A module that reads its own Quarnfile syntax.
class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Error UnmarshalQuarnfile(Dispenser& d) = 0;
};

// What Setup gives: the document and the warnings, or an error (warnings kept).
struct SetupResult {
  quarn::Config config;
  std::vector<warning::Warning> warnings;
  Error err;
};

// Turns parsed server blocks into a configuration document.
class ServerType {
 public:
  virtual ~ServerType() = default;
  virtual SetupResult Setup(const std::vector<ServerBlock>& blocks, Options& options) = 0;
};

struct AdaptResult {
  std::string json;
  std::vector<warning::Warning> warnings;
  Error err;
};

class Adapter {
 public:
  std::shared_ptr<quarnfile::ServerType> ServerType;

  // options may be null (absent).
  AdaptResult Adapt(std::string_view body, const Options* options) const;
};

// Whether text differs from its canonical layout, and the warning to give when it does.
std::optional<warning::Warning> FormattingDifference(std::string_view filename, std::string_view body);

// Creates the module named by id and lets it read d's current directive with its block.
Result<std::shared_ptr<quarn::Module>> UnmarshalModule(Dispenser& d, std::string_view id);

}  // namespace quarnfile
