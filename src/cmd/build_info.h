#pragma once
// What the executable knows about its own build: the compiler, the program's own
// module and version, the libraries it was built against with their versions,
// and the build settings. `build-info` prints it; `list-modules` uses it to tell
// which build component provides each module.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarncmd {

// One component of the build.
struct Dependency {
  std::string Path;
  std::string Version;
  std::string Sum;  // checksum, when known
  std::shared_ptr<const Dependency> Replace;  // set when replaced at build time
};

struct BuildRecord {
  std::string Toolchain;  // "gcc 12.2.0"
  std::string Path;       // the program
  Dependency Main;        // this program's own module
  std::vector<Dependency> Deps;
  std::vector<std::pair<std::string, std::string>> Settings;

  // One entry a line: a keyword, then tab-separated fields.
  std::string String() const;
};

// The core module's path: modules defined in it or below it are standard.
inline constexpr const char* kCoreModulePath = "quarn";

// The record compiled into this executable; empty when the build carries none.
std::optional<BuildRecord> ReadBuildInfo();

}  // namespace quarncmd
