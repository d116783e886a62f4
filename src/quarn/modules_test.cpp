/*
 * Checks ID splitting, tag parsing, the registry and the JSON helpers, mostly through tables of
 * input and expected result or error text. The registry is shared by the whole process and nothing
 * removes an entry, so the fixture IDs start with "modtest." and are registered once, by whichever
 * test needs them first. Registrations that must be fatal run in death tests, where a child
 * process takes the exit and the parent's registry stays as it was.
 */
#include "quarn/modules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace quarn {
namespace {

// The ID belongs to the instance, not the type, so this one class can fill the registry with many
// different modules.
class ModTestPlain : public Module {
 public:
  std::string id_for_test;
  QUARN_JSON_FIELDS(ModTestPlain)
  explicit ModTestPlain(std::string id = "modtest.plain") : id_for_test(std::move(id)) {}
  ModuleInfo QuarnModule() const override {
    // The factory captures a copy of the ID instead of this: the instance given to RegisterModule
    // is a temporary, long gone when a looked-up New is called.
    std::string id = id_for_test;
    return {id, [id] { return std::make_shared<ModTestPlain>(id); }};
  }
};

// A null New makes an empty std::function, which fails the first factory check without being
// called.
class ModTestNoNew : public Module {
 public:
  QUARN_JSON_FIELDS(ModTestNoNew)
  ModuleInfo QuarnModule() const override { return {"modtest.no_new", nullptr}; }
};

// This factory can be called but returns null, so it passes the first factory check and fails the
// one on its result.
class ModTestNullNew : public Module {
 public:
  QUARN_JSON_FIELDS(ModTestNullNew)
  ModuleInfo QuarnModule() const override {
    return {"modtest.null_new", [] { return std::shared_ptr<Module>(); }};
  }
};

// Registers the scoping fixture once per process.
void RegisterScopeModules() {
  // Registering an ID twice is fatal, and more than one test calls this function, hence the flag.
  static std::once_flag once;
  std::call_once(once, [] {
    // The IDs are out of order on purpose, so a sorted result cannot come from insertion order.
    for (const char* id : {"modtest.scope.b", "modtest.scope.a", "modtest.scope.a.deep", "modtest.scope",
                           "modtest.scopex.c", "modtest.scope.Z"}) {
      RegisterModule(ModTestPlain(id));
    }
  });
}

TEST(ModuleID, NameAndNamespace) {
  struct Case {
    std::string id, ns, name;
  } cases[] = {
      {"http.handlers.file_server", "http.handlers", "file_server"},
      {"http", "", "http"},
      {"", "", ""},
      {"quarn.logging.writers.stderr", "quarn.logging.writers", "stderr"},
  };
  for (const auto& c : cases) {
    ModuleID id(c.id);
    EXPECT_EQ(id.Namespace(), c.ns) << c.id;
    EXPECT_EQ(id.Name(), c.name) << c.id;
  }
  // A record formats as its bare ID. The null factory does no harm because nothing calls it.
  ModuleInfo info{"a.b", nullptr};
  EXPECT_EQ(text::Sprintf("%v", info), "a.b");
}

TEST(ParseStructTag, Pairs) {
  struct Case {
    std::string tag;
    std::map<std::string, std::string> want;
    std::string err;
  } cases[] = {
      {"namespace=http.handlers inline_key=handler", {{"namespace", "http.handlers"}, {"inline_key", "handler"}}, ""},
      {"namespace=", {{"namespace", ""}}, ""},
      {"namespace=a  inline_key=b", {{"namespace", "a"}, {"inline_key", "b"}}, ""},
      {"inline_key=x=y", {{"inline_key", "x=y"}}, ""},
      {"namespace=a namespace=b", {{"namespace", "b"}}, ""},
      {"", {}, ""},
      {"namespace", {}, "missing key in 'namespace' (pair 0)"},
      {"namespace=a  oops", {}, "missing key in 'oops' (pair 2)"},
  };
  // A case with a non-empty err must fail with exactly that text; the others must succeed and give
  // want. In "namespace=a  oops" the doubled space makes an empty pair 1, so the fault is reported
  // for pair 2.
  for (const auto& c : cases) {
    auto r = ParseStructTag(c.tag);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.tag;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.tag << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.tag;
  }
}

TEST(Registry, LookupsAndScopes) {
  RegisterScopeModules();
  auto info = GetModule("modtest.scope.a");
  // ASSERT stops the test here, since the next lines dereference the result.
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->ID.String(), "modtest.scope.a");
  ASSERT_TRUE(info->New);
  // Both instances live until the end of the statement, so the second cannot reuse the first one's
  // address and compare equal by chance.
  EXPECT_NE(info->New(), info->New());  // a new instance each time

  auto missing = GetModule("modtest.nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "module not registered: modtest.nope");

  std::vector<std::string> ids;
  for (const auto& m : GetModules("modtest.scope")) ids.push_back(m.ID.String());
  // Only direct children, in byte order (upper case first); not the scope, not deeper IDs,
  // not a sibling namespace sharing the prefix.
  EXPECT_EQ(ids, (std::vector<std::string>{"modtest.scope.Z", "modtest.scope.a", "modtest.scope.b"}));

  ids.clear();
  // "modtest.scope" is listed because it was registered itself. "modtest.scopex" was not, and
  // having a child does not make it appear.
  for (const auto& m : GetModules("modtest")) ids.push_back(m.ID.String());
  EXPECT_EQ(ids, (std::vector<std::string>{"modtest.scope"}));

  // Other modules may be registered in the same process, so this tests a property of each entry
  // instead of an exact list.
  for (const auto& m : GetModules("")) {
    EXPECT_EQ(m.ID.String().find('.'), std::string::npos) << m.ID.String();
  }

  auto all = Modules();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  for (const char* id : {"modtest.scope", "modtest.scope.a.deep", "modtest.scopex.c"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), id), all.end()) << id;
  }
  // The name comes from the object itself, so this module need not be registered.
  EXPECT_EQ(GetModuleName(ModTestPlain("x.y.file_server")), "file_server");
  EXPECT_EQ(GetModuleName(std::string("nope")), "");
}

TEST(RegistryDeathTest, FatalRegistrationFaults) {
  // The "threadsafe" style starts the test program again for each death check and runs this test
  // up to that point. The fixture call below therefore also runs in the child, which the
  // duplicate-ID case depends on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RegisterScopeModules();
  struct Case {
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      {[] { RegisterModule(ModTestPlain("admin")); }, "module ID 'admin' is reserved"},
      {[] { RegisterModule(ModTestPlain("quarn")); }, "module ID 'quarn' is reserved"},
      {[] { RegisterModule(ModTestPlain("")); }, "module ID missing"},
      {[] { RegisterModule(ModTestNoNew()); }, "missing ModuleInfo.New"},
      {[] { RegisterModule(ModTestNullNew()); }, "ModuleInfo.New must return a non-nil module instance"},
      {[] { RegisterModule(ModTestPlain("modtest.scope.a")); }, "module already registered: modtest.scope.a"},
  };
  for (const auto& c : cases) {
    // want is a regular expression searched for in the child's error output, so it need not match
    // the whole text.
    EXPECT_EXIT(c.fn(), testing::ExitedWithCode(1), c.want);
  }
  // Reserved names are whole-ID matches only.
  EXPECT_EXIT(
      {
        RegisterModule(ModTestPlain("admin.api.modtest"));
        RegisterModule(ModTestPlain("quarn.storage.modtest"));
        std::exit(GetModule("admin.api.modtest").ok() && GetModule("quarn.storage.modtest").ok() ? 7 : 8);
      },
      testing::ExitedWithCode(7), "");
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through double would return a
// number ending in 992. The value of "u" is the largest unsigned 64-bit integer, too big for a
// signed one.
TEST(GetModuleNameInline, ExtractsNameAndKeepsTheRest) {
  struct Case {
    std::string raw, name, rest, err;
  } cases[] = {
      {R"({"handler":"file_server","root":"/srv"})", "file_server", R"({"root":"/srv"})", ""},
      {R"({"handler":"x"})", "x", "{}", ""},
      // Integers keep every digit through the round trip.
      {R"({"handler":"x","n":9007199254740993,"m":-9223372036854775807,"u":18446744073709551615})", "x",
       R"({"m":-9223372036854775807,"n":9007199254740993,"u":18446744073709551615})", ""},
      // Other numbers take the encoder's float form.
      {R"({"handler":"x","f":1.50,"e":1e21,"s":1e-7})", "x", R"({"e":1e+21,"f":1.5,"s":1e-7})", ""},
      {R"({"handler":"","root":"/srv"})", "", "", "module name not specified with key 'handler' in map[handler: root:/srv]"},
      {R"({"handler":5,"root":"/srv"})", "", "", "module name not specified with key 'handler' in map[handler:5 root:/srv]"},
      {R"({"root":"/srv","sub":{"a":[1,true]}})", "", "",
       "module name not specified with key 'handler' in map[root:/srv sub:map[a:[1 true]]]"},
      {"null", "", "", "module name not specified with key 'handler' in map[]"},
      {"[1]", "", "", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"", "", "", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = getModuleNameInline("handler", json::Raw(c.raw));
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.raw;
      EXPECT_EQ(r.error().Message(), c.err) << c.raw;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error().Message();
    EXPECT_EQ(r->name, c.name);
    // The comparison is by exact bytes, so member order counts: the rest is encoded from a sorted
    // map, and n, m, u come back as m, n, u.
    EXPECT_EQ(r->rest.bytes(), c.rest);
  }
}

// The type's name is part of an expected message below ("StrictDest.n"), so renaming it breaks
// that case.
struct StrictDest {
  std::string root;
  int64_t n = 0;
  QUARN_JSON_FIELDS(StrictDest, QUARN_FIELD(root, "root"), QUARN_FIELD(n, "n"))
};

// In {"root":} the stray brace is the ninth byte, which gives offset 9. Input that merely ends too
// early is no SyntaxError and gets no offset.
TEST(StrictUnmarshalJSON, Errors) {
  struct Case {
    std::string in, err;
    bool syntax;
  } cases[] = {
      {R"({"root":"/a","extra":1})", R"(json: unknown field "extra")", false},
      {R"({"root":})", "invalid character '}' looking for beginning of value, at offset 9", true},
      {R"({"root":"/a")", "unexpected EOF", false},
      {"", "EOF", false},
      {R"({"n":"1"})", "json: cannot unmarshal string into Go struct field StrictDest.n of type int64", false},
  };
  for (const auto& c : cases) {
    StrictDest d;
    Error err = StrictUnmarshalJSON(c.in, d);
    EXPECT_EQ(err.Message(), c.err) << c.in;
    // The search has to look through the wrapper that added the offset.
    const auto* se = errors::As<json::SyntaxError>(err);
    EXPECT_EQ(se != nullptr, c.syntax) << c.in;
  }
  // Only the first value is read.
  StrictDest d;
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"root":"/a","n":9007199254740993} trailing {)", d));
  EXPECT_EQ(d.root, "/a");
  EXPECT_EQ(d.n, 9007199254740993LL);
}

// ModuleMap is an alias, so the first two assertions test one type. The trait looks at the map's
// value type; whatever does not match its specialization falls back to false.
static_assert(IsModuleMapType<ModuleMap>);
static_assert(IsModuleMapType<std::map<std::string, json::Raw>>);
static_assert(!IsModuleMapType<std::map<std::string, std::string>>);
static_assert(!IsModuleMapType<std::vector<json::Raw>>);

}  // namespace
}  // namespace quarn
