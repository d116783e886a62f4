/*
 * Checks VersionFrom against a table of hand-made BuildInfo values, then checks Version on the
 * macros this binary was compiled with. The table needs no build flags, while the second test
 * passes only if the build defines a release version or a revision.
 */
#include "quarn/version.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(Version, FromBuildInfo) {
  auto core = [](std::string v, std::string sum) {
    BuildInfo b;
    b.present = true;
    b.core_found = true;
    b.core_version = std::move(v);
    b.core_sum = std::move(sum);
    return b;
  };
  auto vcs = [](std::string rev, bool mod, std::string time) {
    BuildInfo b;
    b.present = true;
    b.vcs_revision = std::move(rev);
    b.vcs_modified = mod;
    b.vcs_time = std::move(time);
    return b;
  };
  BuildInfo replaced_mod = core("v1.2.3", "h1:X");
  replaced_mod.replaced = true;
  replaced_mod.replace_path = "P";
  replaced_mod.replace_version = "v1.2.4";
  BuildInfo replaced_dir = core("v1.2.3", "h1:X");
  replaced_dir.replaced = true;
  replaced_dir.replace_path = "D";
  // Copied once the path and version are set, so it differs from replaced_mod only by the sum.
  BuildInfo replaced_sum = replaced_mod;
  replaced_sum.replace_sum = "h1:Y";
  // CurrentBuildInfo never pairs core_found with "(devel)", so this row covers VersionFrom's own
  // handling of that text.
  BuildInfo devel = core("(devel)", "");

  // In the "vcs" row 16 hex digits are cut to 01234567 and the parsed time adds "-20250305";
  // "yesterday" does not parse, so that row's simple text has no date.
  struct Case {
    const char* name;
    BuildInfo info;
    std::string custom, simple, full;
  } cases[] = {
      {"no info", BuildInfo{}, "", "unknown", "unknown"},
      {"no info custom", BuildInfo{}, "mine", "mine", "mine"},
      {"core", core("v1.2.3", "h1:X"), "", "v1.2.3", "v1.2.3 h1:X"},
      {"core custom", core("v1.2.3", "h1:X"), "mine", "v1.2.3", "mine v1.2.3 h1:X"},
      {"replaced by module", replaced_mod, "", "v1.2.4_custom", "v1.2.3 h1:X => P@v1.2.4"},
      {"replaced with sum", replaced_sum, "", "v1.2.4_custom", "v1.2.3 h1:X => P@v1.2.4 h1:Y"},
      {"replaced by dir", replaced_dir, "", "v1.2.3", "v1.2.3 h1:X => D"},
      {"devel", devel, "", "unknown", "(devel)"},
      {"vcs", vcs("0123456789abcdef", true, "2025-03-05T14:02:11Z"), "", "01234567-20250305",
       "01234567+modified (05 Mar 25 14:02 UTC)"},
      {"vcs bad time", vcs("abc", false, "yesterday"), "", "abc", "abc (01 Jan 01 00:00 UTC)"},
      {"vcs odd hex kept whole", vcs("0123456789a", false, ""), "c", "0123456789a", "c 0123456789a (01 Jan 01 00:00 UTC)"},
      {"nothing known", vcs("", false, ""), "", "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    VersionTexts v = VersionFrom(c.info, c.custom);
    // EXPECT does not stop the loop, so the row name tells which cases failed.
    EXPECT_EQ(v.simple, c.simple) << c.name;
    EXPECT_EQ(v.full, c.full) << c.name;
  }
}

TEST(Version, ThisBuildHasAVersion) {
  VersionTexts v = Version();
  EXPECT_FALSE(v.simple.empty());
  // The custom text enters the simple one only as a fallback, so dropping it must change nothing
  // here.
  EXPECT_EQ(v.simple, VersionFrom(CurrentBuildInfo(), "").simple);
  EXPECT_NE(v.simple, "unknown");  // the build always passes QUARN_VERSION
}

}  // namespace
}  // namespace quarn
