/*
 * Actions behind the built-in commands: each collects its data, builds the whole text, then writes
 * and flushes it to stdout in one go. Failures are returned as a code and an error, for the
 * wrapper to log and map to an exit code.
 */
#include "cmd/commandfuncs.h"

#include <cstdio>

#include "cmd/build_info.h"
#include "cmd/list_modules.h"
#include "cmd/module_registry.h"
#include "cmd/version.h"
#include "platform/errors/errorf.h"

namespace quarncmd {
namespace {

void Print(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::pair<int, Error> cmdVersion(Flags) {
  Print(FullVersion() + "\n");
  return {0, {}};
}

std::pair<int, Error> cmdBuildInfo(Flags) {
  std::optional<BuildRecord> record = ReadBuildInfo();
  if (!record) return {1, errors::New("no build information")};
  Print(record->String() + "\n");
  return {0, {}};
}

std::pair<int, Error> cmdListModules(Flags flags) {
  bool packages = flags.Bool("packages");
  bool versions = flags.Bool("versions");
  bool skip_standard = flags.Bool("skip-standard");
  bool json = flags.Bool("json");

  Result<ModuleLists> lists = getModules();
  if (!lists.ok()) {
    // Without a build record the IDs are all there is to show.
    std::string out;
    for (const std::string& id : registeredModuleIDs()) out += id + "\n";
    Print(out);
    return {0, {}};
  }
  if (json) {
    Result<std::string> text = formatModuleListJSON(*lists, skip_standard);
    // A code of 2 or more becomes the process exit code, so a formatting failure exits with 3.
    if (!text.ok()) return {3, text.error()};
    Print(*text + "\n");
    return {0, {}};
  }
  Print(formatModuleList(*lists, packages, versions, skip_standard));
  return {0, {}};
}

std::string BuildUserAgent(std::string_view simple_version, const char* useragent_env) {
  std::string_view v = simple_version;
  if (v.starts_with('v')) v.remove_prefix(1);
  std::string agent = "Quarn/" + std::string(v);
  // A null pointer means unset. With "Acme/7" and "v1.2.3" the result is "Acme/7 Quarn/1.2.3".
  if (useragent_env) agent = std::string(useragent_env) + " " + agent;
  return agent;
}

}  // namespace quarncmd
