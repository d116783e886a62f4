/*
 * Exercises the path from text through a stub server type to JSON and warnings, and the hand-over
 * of a directive to a module. The stub records what Setup receives, so tests can look at both ends
 * of a call. Two small modules, one that reads Quarnfile syntax and one that does not, cover the
 * outcomes of UnmarshalModule. They must be registered before a lookup by id can find them.
 */
#include "quarnconfig/quarnfile/adapter.h"

#include <gtest/gtest.h>

#include <mutex>

namespace quarnfile {
namespace {

// A server type for the tests: one app per site block, named by its first key, whose
// JSON lists the directive names.
class TestServerType : public ServerType {
 public:
  Error fail;
  std::vector<ServerBlock> seen;
  Options seen_options;

  SetupResult Setup(const std::vector<ServerBlock>& blocks, Options& options) override {
    seen = blocks;
    seen_options = options;
    SetupResult r;
    r.warnings.push_back({"Quarnfile", 1, "site", "from setup"});
    // The warning above is already in r, which lets a test check that warnings outlive an error.
    if (fail) {
      r.err = fail;
      return r;
    }
    for (const auto& b : blocks) {
      std::string list = "[";
      // A length above 1 means a name already follows the "[", so a comma is due.
      for (const auto& seg : b.Segments) list += (list.size() > 1 ? "," : "") + std::string("\"") + seg.Directive() + "\"";
      // A block without keys is filed under "global"; of two blocks with the same first key, the
      // later one replaces the earlier.
      r.config.AppsRaw[b.Keys.empty() ? "global" : b.Keys[0].Text] = json::Raw(list + "]");
    }
    return r;
  }
};

TEST(AdapterTest, Adapt) {
  auto st = std::make_shared<TestServerType>();
  Adapter a{st};
  AdaptResult r = a.Adapt("a<b {\n\tx\n\ty\n}\n", nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.json, R"({"apps":{"a\u003cb":["x","y"]}})");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].Message, "from setup");
  EXPECT_TRUE(st->seen_options.empty());

  // Not formatted: the warning comes after the server type's.
  r = a.Adapt("a {\n  x\n}\n", nullptr);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[1], (warning::Warning{"Quarnfile", 2, "",
                                             "Quarnfile input is not formatted; run 'quarn fmt --overwrite' to fix "
                                             "inconsistencies"}));
}

TEST(AdapterTest, FileNameOption) {
  auto st = std::make_shared<TestServerType>();
  Adapter a{st};
  // An empty string or a value of another type, such as 42, counts as no name at all and falls
  // back to the default.
  const std::pair<Options, std::string> cases[] = {
      {{{"filename", std::string("site.conf")}}, "site.conf"},
      {{{"filename", std::string("")}}, "Quarnfile"},
      {{{"filename", 42}}, "Quarnfile"},
      {{}, "Quarnfile"},
  };
  for (const auto& [opts, want] : cases) {
    SCOPED_TRACE(want);
    // The block is never closed, so parsing fails and the error carries the file name. Setup is
    // not reached, which is why no warnings are expected.
    AdaptResult r = a.Adapt("a {\n", &opts);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), "syntax error: unexpected token '{', expecting '}', at " + want + ":1 import chain: ['']");
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_TRUE(r.json.empty());
  }
}

TEST(AdapterTest, Failures) {
  // The null server type is reported before the text is parsed.
  Adapter none;
  EXPECT_EQ(none.Adapt("a", nullptr).err.Message(), "no server type");

  auto st = std::make_shared<TestServerType>();
  st->fail = errors::New("setup broke");
  Adapter a{st};
  AdaptResult r = a.Adapt("a {\n}\n", nullptr);
  EXPECT_EQ(r.err, st->fail);
  EXPECT_EQ(r.warnings.size(), 1u);
  EXPECT_TRUE(r.json.empty());
}

TEST(AdapterTest, FormattingDifference) {
  const std::string msg = "Quarnfile input is not formatted; run 'quarn fmt --overwrite' to fix inconsistencies";
  struct Case {
    std::string text;
    int line;  // 0: formatted
  };
  const Case cases[] = {
      {"a {\n\tb\n}\n", 0},
      {"a {\r\n\tb\r\n}\r\n", 0},  // CRLF but otherwise canonical
      {"a {\n\tb\n}", 3},          // only the final line feed missing
      {"a {\n\tb\n}\n\n", 4},
      {"a {\n\n\n\n\tb\n}\n", 2},
      {"a   b\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto w = FormattingDifference("F", c.text);
    if (c.line == 0) {
      EXPECT_FALSE(w.has_value());
    } else {
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ(*w, (warning::Warning{"F", c.line, "", msg}));
    }
  }
}

class UnmTestModule : public quarn::Module, public Unmarshaler {
 public:
  std::vector<std::string> args;
  std::vector<std::string> inner;
  QUARN_JSON_FIELDS(UnmTestModule)
  quarn::ModuleInfo QuarnModule() const override {
    return {"quarnfile_test.unm", [] { return std::make_shared<UnmTestModule>(); }};
  }
  // Arguments must be read before the block, since NextBlock opens a block only when its brace
  // comes next on the same line.
  Error UnmarshalQuarnfile(Dispenser& d) override {
    d.Next();  // the directive name
    args = d.RemainingArgs();
    // The level is taken once, before the block opens, and the loop ends when nesting falls back
    // to it. For "{ x 1 }" spread over lines it yields "x" and "1".
    for (int level = d.Nesting(); d.NextBlock(level);) inner.push_back(d.Val());
    if (args.empty()) return d.ArgErr();
    return {};
  }
};

class PlainTestModule : public quarn::Module {
 public:
  QUARN_JSON_FIELDS(PlainTestModule)
  quarn::ModuleInfo QuarnModule() const override {
    return {"quarnfile_test.plain", [] { return std::make_shared<PlainTestModule>(); }};
  }
};

void registerTestModules() {
  // Several tests may call this function, yet each module is registered a single time.
  static std::once_flag once;
  std::call_once(once, [] {
    quarn::RegisterModule(UnmTestModule());
    quarn::RegisterModule(PlainTestModule());
  });
}

TEST(AdapterTest, UnmarshalModule) {
  registerTestModules();
  auto tokens = Tokenize("unm a b {\n\tx 1\n}\nnext\n", "Quarnfile");
  ASSERT_TRUE(tokens.ok());
  Dispenser d(*tokens);
  // The segment starts at the current token, so d must already stand on the directive name.
  d.Next();
  auto mod = UnmarshalModule(d, "quarnfile_test.unm");
  ASSERT_TRUE(mod.ok()) << mod.error().Message();
  auto* unm = dynamic_cast<UnmTestModule*>(mod->get());
  ASSERT_NE(unm, nullptr);
  EXPECT_EQ(unm->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(unm->inner, (std::vector<std::string>{"x", "1"}));
  EXPECT_EQ(d.Val(), "}");  // the outer cursor ends on the segment's last token

  auto bad = Tokenize("unm\n", "Quarnfile");
  Dispenser b(*bad);
  b.Next();
  auto err = UnmarshalModule(b, "quarnfile_test.unm");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "wrong argument count or unexpected line ending after 'unm', at Quarnfile:1");

  Dispenser p(*tokens);
  p.Next();
  auto plain = UnmarshalModule(p, "quarnfile_test.plain");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(),
            "module quarnfile_test.plain is not a Quarnfile unmarshaler; is PlainTestModule, at Quarnfile:1");

  auto missing = UnmarshalModule(p, "quarnfile_test.nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "getting module named 'quarnfile_test.nope': module not registered: quarnfile_test.nope, at Quarnfile:1");
}

}  // namespace
}  // namespace quarnfile
