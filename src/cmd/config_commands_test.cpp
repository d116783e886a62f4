/*
 * Exercises the adapt handler end to end and the line format of fmt's diff. The fixture registers
 * an adapter that returns its input as JSON, writes each document to a temporary file, parses real
 * command-line arguments and captures stdout around cmdAdaptConfig. What is checked is therefore
 * the handler's own work: exit codes, error prefixes, output order and indentation.
 */
#include "cmd/config_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "quarnconfig/quarnconfig.h"
#include "platform/testsupport/temp_dir.h"

namespace quarncmd {
namespace {

// Gives the body back as the JSON document, so tests choose what adapt validates.
class IdentityAdapter final : public quarnconfig::Adapter {
 public:
  quarnconfig::AdaptResult Adapt(std::string_view body, const quarnconfig::Options* options) const override {
    quarnconfig::AdaptResult r;
    r.json = body;
    if (options) {
      if (auto it = options->find("filename"); it != options->end()) {
        // Echoes the file name as a warning, so each run also passes through the handler's warning
        // loop. any_cast throws if the handler ever stores "filename" as something other than
        // std::string.
        r.warnings.push_back({std::any_cast<std::string>(it->second), 1, "", "seen"});
      }
    }
    return r;
  }
};

class AdaptCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs for each test, but the adapter registry outlives the fixture, so the registration
    // must happen once per process.
    static std::once_flag once;
    std::call_once(once, [] {
      ASSERT_FALSE(quarnconfig::TryRegisterAdapter("cmdidentity", std::make_shared<IdentityAdapter>()));
    });
    ASSERT_FALSE(dir_.empty());
  }

  // Runs adapt over a file holding doc; gives the exit code, the error text and stdout.
  std::tuple<int, std::string, std::string> Adapt(const std::string& doc, bool validate, bool pretty = false) {
    const std::string file = (dir_ / "in.conf").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the handler reads it.
    std::ofstream(file) << doc;
    cli::FlagSet set("adapt");
    set.String("config", "c", "", "");
    set.String("adapter", "a", "quarnfile", "");
    set.Bool("pretty", "p", false, "");
    set.Bool("validate", "", false, "");
    // Needed even though no test passes it, because handleEnvFileFlag looks the flag up.
    set.StringList("envfile", "", {}, "");
    std::vector<std::string> args = {"--config", file, "--adapter", "cmdidentity"};
    if (validate) args.push_back("--validate");
    if (pretty) args.push_back("--pretty");
    EXPECT_FALSE(set.Parse(args));
    ::testing::internal::CaptureStdout();
    auto [code, err] = cmdAdaptConfig(Flags(&set));
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, err ? err.Message() : "", out};
  }

  // Must be declared before dir_, whose initialiser reads it; members are initialised in
  // declaration order.
  testsupport::TempDir tmp_{"adapt_cmd"};
  std::filesystem::path dir_ = tmp_.path();
};

// The "bogus" document passes without --validate because nothing decodes it, and fails with it. An
// unknown app gets through decoding and fails only in provisioning, hence the other prefix.
TEST_F(AdaptCommand, ValidateRemovesIdMembersFirst) {
  struct Case {
    const char* name;
    const char* doc;
    bool validate;
    int want_code;
    const char* want_err_prefix;
  } cases[] = {
      {"no validation", R"({"bogus":1})", false, 0, ""},
      {"valid", R"({"admin":{"disabled":true}})", true, 0, ""},
      {"@id is no field but is allowed", R"({"admin":{"disabled":true,"@id":"adm"}})", true, 0, ""},
      {"unknown member", R"({"admin":{"disabled":true},"bogus":1})", true, 1, "decoding config: "},
      {"unknown app", R"({"apps":{"no_such_app_for_adapt":{}}})", true, 1, "validation: "},
  };
  for (const Case& c : cases) {
    auto [code, err, out] = Adapt(c.doc, c.validate);
    EXPECT_EQ(code, c.want_code) << c.name << ": " << err;
    EXPECT_TRUE(err.starts_with(c.want_err_prefix)) << c.name << ": " << err;
    // The adapted JSON is printed before validation, even when validation fails.
    EXPECT_EQ(out, std::string(c.doc) + "\n") << c.name;
  }
}

TEST_F(AdaptCommand, PrettyIndentsWithTabs) {
  auto [code, err, out] = Adapt(R"({"a":{"b":1}})", false, true);
  EXPECT_EQ(code, 0) << err;
  // One tab per nesting level, so "b" has two. The final newline comes from the handler, not from
  // the indentation.
  EXPECT_EQ(out, "{\n\t\"a\": {\n\t\t\"b\": 1\n\t}\n}\n");
}

TEST(FmtDiff, PrefixesLines) {
  // A changed line appears as a deletion followed by an addition. The closing "  \n" is the empty
  // piece after the last newline.
  EXPECT_EQ(FormatLineDiff("a {\nb\n}\n", "a {\n\tb\n}\n"), "  a {\n- b\n+ \tb\n  }\n  \n");
  EXPECT_EQ(FormatLineDiff("x\n", "x\n"), "  x\n  \n");
}

}  // namespace
}  // namespace quarncmd
