/*
 * Tests the classification and both listings against one hand-made build record, and then the
 * build record itself. TestRecord supplies the components, and Classify turns a map of package
 * paths into the look-up that classifyModules calls, so an ID missing from the map becomes an
 * unknown module. The formatter tests take their input from Classify too, which means a
 * classification error can also show up there. The last test alone reads the record of the running
 * test binary.
 */
#include "cmd/list_modules.h"

#include <gtest/gtest.h>

#include <map>

#include "cmd/build_info.h"
#include "platform/errors/errorf.h"

namespace quarncmd {
namespace {

// A build of the core plus one outside package (replaced at build time) and an
// unrelated library whose path is a prefix of the core's without a "/".
BuildRecord TestRecord() {
  BuildRecord r;
  r.Main = {"quarn", "v2.0.0", "", nullptr};
  // The shorter plugin path stands before the longer one, so a search that stopped at the first
  // match would pick the wrong component and fail the test.
  r.Deps = {
      {"example.com/plugins", "v0.3.0", "h1:abc", nullptr},
      {"example.com/plugins/dns", "v1.1.0", "",
       std::make_shared<Dependency>(Dependency{"../dns-fork", "", "", nullptr})},
      {"quarnx", "v9", "", nullptr},
  };
  return r;
}

// The look-up holds packages by reference and is used only until classifyModules returns. IDs keep
// the order given here within their group, so the callers pass them sorted, as the header asks.
ModuleLists Classify(const std::map<std::string, std::string>& packages,
                     const std::vector<std::string>& ids) {
  return classifyModules(
      ids,
      [&](const std::string& id) -> Result<std::string> {
        auto it = packages.find(id);
        if (it == packages.end()) return Errorf("module not registered: %s", id);
        return it->second;
      },
      TestRecord());
}

TEST(ClassifyModules, StandardNonStandardAndUnknown) {
  // The seven IDs split into 2, 4 and 1: "http" and "tls" lie in "quarn", "ghost" has no map
  // entry, and the other four have paths outside the core. "tls" covers a package path equal to
  // the core path itself.
  ModuleLists lists = Classify(
      {
          {"http", "quarn/modules/quarnhttp"},
          {"tls", "quarn"},
          {"dns.providers.x", "example.com/plugins/dns/x"},
          {"http.handlers.y", "example.com/plugins/y"},
          {"other.z", "quarnx/z"},
          {"lone.w", "nowhere.org/w"},
      },
      {"dns.providers.x", "ghost", "http", "http.handlers.y", "lone.w", "other.z", "tls"});

  // ASSERT stops the test on a wrong count, because the indexing below could then read past the
  // end of the vector.
  ASSERT_EQ(lists.standard.size(), 2u);
  EXPECT_EQ(lists.standard[0].quarnModuleID, "http");
  EXPECT_EQ(lists.standard[0].dependency->Path, "quarn");
  EXPECT_EQ(lists.standard[1].quarnModuleID, "tls");

  ASSERT_EQ(lists.nonstandard.size(), 4u);
  // The longest matching path wins.
  EXPECT_EQ(lists.nonstandard[0].quarnModuleID, "dns.providers.x");
  EXPECT_EQ(lists.nonstandard[0].dependency->Path, "example.com/plugins/dns");
  EXPECT_EQ(lists.nonstandard[1].dependency->Path, "example.com/plugins");
  // No component provides it.
  EXPECT_EQ(lists.nonstandard[2].quarnModuleID, "lone.w");
  EXPECT_FALSE(lists.nonstandard[2].dependency.has_value());
  // "quarnx/z" is not below "quarn".
  EXPECT_EQ(lists.nonstandard[3].quarnModuleID, "other.z");
  EXPECT_EQ(lists.nonstandard[3].dependency->Path, "quarnx");

  ASSERT_EQ(lists.unknown.size(), 1u);
  EXPECT_EQ(lists.unknown[0].quarnModuleID, "ghost");
  EXPECT_EQ(lists.unknown[0].err.Message(), "module not registered: ghost");
}

TEST(FormatModuleList, TextListing) {
  ModuleLists only_standard =
      Classify({{"a", "quarn/a"}, {"b", "quarn/b"}}, {"a", "b"});
  ModuleLists mixed = Classify(
      {{"a", "quarn/a"}, {"p", "example.com/plugins/p"}, {"d", "example.com/plugins/dns/d"}},
      {"a", "d", "ghost", "p"});
  // Neither ID is standard: "ghost" fails the look-up and "p" comes from the plugins component.
  ModuleLists no_standard = Classify({{"p", "example.com/plugins/p"}}, {"ghost", "p"});
  ModuleLists empty;

  struct Case {
    const char* name;
    // A reference to one of the lists above, which must outlive the table.
    const ModuleLists& lists;
    bool packages, versions, skip_standard;
    std::string want;
  } cases[] = {
      {"standard only", only_standard, false, false, false,
       "a\nb\n\n  Standard modules: 2\n"},
      {"standard skipped", only_standard, false, false, true, ""},
      {"nothing registered", empty, false, false, false, "\n  Standard modules: 0\n"},
      {"versions", only_standard, false, true, false,
       "a v2.0.0\nb v2.0.0\n\n  Standard modules: 2\n"},
      {"packages", only_standard, true, false, false,
       "a quarn\nb quarn\n\n  Standard modules: 2\n"},
      {"mixed", mixed, false, false, false,
       "a\n\n  Standard modules: 1\n"
       "\nd\np\n\n  Non-standard modules: 2\n"
       "\nghost [module not registered: ghost]\n\n  Unknown modules: 1\n"},
      {"mixed with versions and packages", mixed, true, true, false,
       "a v2.0.0 quarn\n\n  Standard modules: 1\n"
       "\nd v1.1.0 example.com/plugins/dns => ../dns-fork\np v0.3.0 example.com/plugins\n"
       "\n  Non-standard modules: 2\n"
       "\nghost [module not registered: ghost]\n\n  Unknown modules: 1\n"},
      {"mixed, standard skipped", mixed, false, false, true,
       "d\np\n\n  Non-standard modules: 2\n"
       "\nghost [module not registered: ghost]\n\n  Unknown modules: 1\n"},
      // With no standard module printed, no empty line separates the next group.
      {"no standard modules", no_standard, false, false, false,
       "\n  Standard modules: 0\n"
       "p\n\n  Non-standard modules: 1\n"
       "\nghost [module not registered: ghost]\n\n  Unknown modules: 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatModuleList(c.lists, c.packages, c.versions, c.skip_standard), c.want)
        << c.name;
  }
}

TEST(FormatModuleList, JSONListing) {
  ModuleLists mixed = Classify(
      {{"a", "quarn/a"}, {"l", "nowhere.org/l"}, {"q<&>", "example.com/plugins/q"}},
      {"a", "ghost", "l", "q<&>"});
  EXPECT_EQ(*formatModuleListJSON(mixed, false),
            "[\n"
            "  {\n"
            "    \"module_name\": \"a\",\n"
            "    \"module_type\": \"standard\",\n"
            "    \"version\": \"v2.0.0\",\n"
            "    \"package_url\": \"quarn\"\n"
            "  },\n"
            "  {\n"
            "    \"module_name\": \"l\",\n"
            "    \"module_type\": \"non-standard\"\n"
            "  },\n"
            "  {\n"
            "    \"module_name\": \"q\\u003c\\u0026\\u003e\",\n"
            "    \"module_type\": \"non-standard\",\n"
            "    \"version\": \"v0.3.0\",\n"
            "    \"package_url\": \"example.com/plugins\"\n"
            "  },\n"
            "  {\n"
            "    \"module_name\": \"ghost\",\n"
            "    \"module_type\": \"unknown\"\n"
            "  }\n"
            "]");
  // The only module is filtered out, so the list is empty and must print as brackets, not as null.
  ModuleLists only_standard = Classify({{"a", "quarn/a"}}, {"a"});
  EXPECT_EQ(*formatModuleListJSON(only_standard, true), "[]");
  EXPECT_EQ(*formatModuleListJSON(ModuleLists{}, false), "[]");
}

TEST(BuildRecord, TextForm) {
  BuildRecord r = TestRecord();
  r.Toolchain = "gcc 12";
  r.Path = "quarn";
  r.Settings = {{"os", "linux"}, {"arch", "amd64"}};
  // Tabs separate the fields. An empty third member of a component adds no trailing tab, while a
  // replacement gets a line of its own and keeps the tab before its empty version.
  EXPECT_EQ(r.String(),
            "compiler\tgcc 12\n"
            "path\tquarn\n"
            "mod\tquarn\tv2.0.0\n"
            "dep\texample.com/plugins\tv0.3.0\th1:abc\n"
            "dep\texample.com/plugins/dns\tv1.1.0\n"
            "=>\t../dns-fork\t\n"
            "dep\tquarnx\tv9\n"
            "build\tos=linux\n"
            "build\tarch=amd64\n");
}

// Each listed library must appear with a version that starts with a digit. Boost and OpenSSL must
// also be on major versions 1 and 3, so moving to another major version means changing this test.
TEST(BuildRecord, ThisBuildKnowsItsLibraries) {
  std::optional<BuildRecord> r = ReadBuildInfo();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Main.Path, "quarn");
  EXPECT_FALSE(r->Main.Version.empty());
  std::map<std::string, std::string> deps;
  for (const auto& d : r->Deps) deps[d.Path] = d.Version;
  for (const char* lib : {"openssl", "boost", "nghttp2", "zlib", "zstd", "brotli"}) {
    // Checked before deps[lib] is read, because operator[] would add an empty entry for a missing
    // name.
    ASSERT_TRUE(deps.count(lib)) << lib;
    EXPECT_TRUE(!deps[lib].empty() && isdigit(static_cast<unsigned char>(deps[lib][0])))
        << lib << " " << deps[lib];
  }
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(deps["boost"].rfind("1.", 0), 0u);
  EXPECT_EQ(deps["openssl"].rfind("3.", 0), 0u);
}

}  // namespace
}  // namespace quarncmd
