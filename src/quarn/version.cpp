/*
 * Derives a short and a long version text from macros the build may define. CurrentBuildInfo turns
 * the macros into a BuildInfo, VersionFrom builds both texts from it, preferring a core version
 * over the VCS revision, and Version keeps the result for the life of the process. VersionFrom
 * reads no macros itself, so it gives the same answer for the same arguments in every build.
 */
#include "quarn/version.h"

#include "platform/text/format.h"
#include "platform/timeutil/time.h"

#ifndef QUARN_VERSION
#define QUARN_VERSION ""
#endif
#ifndef QUARN_VERSION_SUM
#define QUARN_VERSION_SUM ""
#endif
#ifndef QUARN_GIT_REVISION
#define QUARN_GIT_REVISION ""
#endif
#ifndef QUARN_GIT_MODIFIED
#define QUARN_GIT_MODIFIED 0
#endif
#ifndef QUARN_GIT_TIME
#define QUARN_GIT_TIME ""
#endif
#ifndef QUARN_CUSTOM_VERSION
#define QUARN_CUSTOM_VERSION ""
#endif

namespace quarn {

namespace {

bool IsHexEven(const std::string& s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

BuildInfo CurrentBuildInfo() {
  BuildInfo info;
  info.present = true;
  std::string v = QUARN_VERSION;
  // A development build of the core itself carries no release version.
  if (!v.empty() && v != "(devel)") {
    info.core_found = true;
    info.core_version = v;
    info.core_sum = QUARN_VERSION_SUM;
  }
  info.vcs_revision = QUARN_GIT_REVISION;
  info.vcs_modified = QUARN_GIT_MODIFIED != 0;
  info.vcs_time = QUARN_GIT_TIME;
  return info;
}

VersionTexts VersionFrom(const BuildInfo& info, const std::string& custom) {
  const std::string fallback = custom.empty() ? "unknown" : custom;
  if (!info.present) return {fallback, fallback};
  VersionTexts v;
  if (info.core_found) {
    v.full = info.core_version;
    if (!info.core_sum.empty()) v.full += " " + info.core_sum;
    v.simple = info.core_version;
    // A replacement that has a version takes over the simple text, v1.2.4 giving "v1.2.4_custom";
    // one without, such as a directory, leaves the core version there.
    if (info.replaced) {
      v.full += " => " + info.replace_path;
      if (!info.replace_version.empty()) {
        v.simple = info.replace_version + "_custom";
        v.full += "@" + info.replace_version;
      }
      if (!info.replace_sum.empty()) v.full += " " + info.replace_sum;
    }
  }
  if (v.full.empty() && !info.vcs_revision.empty()) {
    timeutil::Time t;
    bool have_time = false;
    if (!info.vcs_time.empty()) {
      auto parsed = timeutil::Parse(timeutil::RFC3339, info.vcs_time);
      if (parsed.ok()) {
        t = *parsed;
        have_time = true;
      }
    }
    std::string rev = info.vcs_revision;
    // An even number of hex digits is treated as a commit hash and cut to 8; anything else, such
    // as 11 digits, stays whole.
    if (IsHexEven(rev) && rev.size() > 8) rev.resize(8);
    // Without a parsed time, t is still the zero time and prints as "01 Jan 01 00:00 UTC"; the
    // simple text leaves the date out instead.
    v.full = text::Sprintf("%s%s (%s)", rev, info.vcs_modified ? "+modified" : "", t.Format(timeutil::RFC822));
    v.simple = rev;
    if (have_time) v.simple += "-" + t.Format("20060102");
  }
  if (!v.full.empty()) {
    if (!custom.empty()) v.full = custom + " " + v.full;
  } else {
    v.full = fallback;
  }
  // The full text keeps "(devel)"; only the simple one swaps it for the fallback.
  if (v.simple.empty() || v.simple == "(devel)") v.simple = fallback;
  return v;
}

VersionTexts Version() {
  // Computed on the first call, which C++ makes thread-safe; callers get copies.
  static const VersionTexts v = VersionFrom(CurrentBuildInfo(), QUARN_CUSTOM_VERSION);
  return v;
}

}  // namespace quarn
