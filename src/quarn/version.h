#pragma once
// The program's version texts. The build passes QUARN_VERSION (the core's release version)
// and optionally QUARN_VERSION_SUM, QUARN_GIT_REVISION, QUARN_GIT_MODIFIED (0/1),
// QUARN_GIT_TIME (RFC 3339) and QUARN_CUSTOM_VERSION.

#include <string>

namespace quarn {

// What the build recorded about itself.
struct BuildInfo {
  bool present = false;        // no information at all: both texts are the custom text
  bool core_found = false;     // the core module's version is known
  std::string core_version;
  std::string core_sum;
  bool replaced = false;       // the core was replaced at build time
  std::string replace_path;
  std::string replace_version;
  std::string replace_sum;
  std::string vcs_revision;
  bool vcs_modified = false;
  std::string vcs_time;        // RFC 3339; malformed counts as absent
};

struct VersionTexts {
  std::string simple;
  std::string full;
};

// The simple and the full version of this build.
VersionTexts Version();

// The version texts for the given build information and custom version text.
VersionTexts VersionFrom(const BuildInfo& info, const std::string& custom);

// The build information compiled into this program.
BuildInfo CurrentBuildInfo();

}  // namespace quarn
