/*
 * Checks the flag library from the bottom up: first the two text parsers, then whole argument
 * lists run through a FlagSet, then its error texts, typed reads, name normalization, help block,
 * sharing and fatal redefinition. The larger tests are tables whose loops print the input or
 * expected message on failure. Parsing changes a FlagSet for good, so the table loops call MakeSet
 * again for each case. Error messages are compared in full, which makes their exact wording part
 * of what these tests protect.
 */
#include "platform/cli/flag.h"

#include <gtest/gtest.h>

#include <limits>

namespace cli {
namespace {

// All twelve accepted spellings are listed, followed by near misses: another word, mixed case,
// empty text and a leading space.
TEST(ParseBool, AcceptsExactlyTheBooleanWords) {
  struct Case {
    const char* in;
    bool ok;
    bool value;
  } cases[] = {
      {"1", true, true},     {"t", true, true},      {"T", true, true},
      {"TRUE", true, true},  {"true", true, true},   {"True", true, true},
      {"0", true, false},    {"f", true, false},     {"F", true, false},
      {"FALSE", true, false}, {"false", true, false}, {"False", true, false},
      {"yes", false, false}, {"tRUE", false, false}, {"", false, false},
      {" true", false, false},
  };
  for (const Case& c : cases) {
    auto r = ParseBool(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // A failed result has no value to read, so the comparison runs only when success was both
    // expected and obtained.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.value) << c.in;
    }
  }
  EXPECT_EQ(ParseBool("yes").error().Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

// The rows pair each limit with its neighbour one step outside: 9223372036854775807 parses, while
// ...808 fails but still yields kMax. The negative side does the same one number further out, at
// ...808 and ...809.
TEST(ParseInt, BaseFromPrefixUnderscoresAndLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* in;
    int64_t value;
    bool ok;
  } cases[] = {
      {"42", 42, true},
      {"+5", 5, true},
      {"-12", -12, true},
      {"0", 0, true},
      {"0x1f", 31, true},
      {"0X1F", 31, true},
      {"0o17", 15, true},
      {"017", 15, true},
      {"0b101", 5, true},
      {"-0x10", -16, true},
      {"1_000", 1000, true},
      {"0x_1f", 31, true},
      {"9223372036854775807", kMax, true},
      {"-9223372036854775808", kMin, true},
      {"9223372036854775808", kMax, false},
      {"-9223372036854775809", kMin, false},
      {"0xffffffffffffffffff", kMax, false},
      {"_1", 0, false},
      {"1__0", 0, false},
      {"1_", 0, false},
      {"08", 0, false},
      {"0x", 0, false},
      {"", 0, false},
      {"-", 0, false},
      {"abc", 0, false},
      {"12a", 0, false},
      {"1.5", 0, false},
      {" 1", 0, false},
  };
  for (const Case& c : cases) {
    ParsedInt p = ParseInt(c.in);
    // The value is checked for failures too: syntax errors must give 0 and out-of-range input the
    // nearest limit.
    EXPECT_EQ(p.value, c.value) << c.in;
    EXPECT_EQ(!p.err, c.ok) << c.in;
  }
  EXPECT_EQ(ParseInt("abc").err.Message(), "strconv.ParseInt: parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseInt("99999999999999999999").err.Message(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

// A flag set with one flag of every kind, as a command would define it.
FlagSet MakeSet() {
  // FlagSet can't be copied, so returning it by value relies on its move constructor or on the
  // move being elided.
  FlagSet fs("test");
  fs.String("config", "c", "", "Configuration file");
  // The only flag here with a default that isn't empty or zero, so it is the one whose default
  // appears in the help block.
  fs.String("adapter", "a", "quarnfile", "Name of config adapter");
  fs.Bool("watch", "w", false, "Watch");
  fs.Bool("resume", "r", false, "Resume");
  fs.Int("num", "n", 0, "A number");
  // Has no letter, which covers the "--timeout" form in messages and the indented form in help.
  fs.Duration("timeout", "", timeutil::Duration(0), "A timeout");
  fs.StringList("envfile", "", {}, "Environment file(s) to load");
  return fs;
}

// The member defaults of Case mirror those in MakeSet, so a row names only what its arguments
// change and the loop still checks every flag. The rows include a value that starts with a dash
// ("-n -3"), a list item with a comma that stays whole, a repeated string flag where the last one
// wins, and dashed words that turn positional after "--".
TEST(FlagSet, ParsesEveryFormOfFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string config = "";
    std::string adapter = "quarnfile";
    bool watch = false;
    bool resume = false;
    int64_t num = 0;
    std::string timeout = "0s";
    std::vector<std::string> envfile = {};
    std::vector<std::string> positional = {};
  } cases[] = {
      {.args = {"--config=a.json"}, .config = "a.json"},
      {.args = {"--config", "a.json"}, .config = "a.json"},
      {.args = {"-c", "a.json"}, .config = "a.json"},
      {.args = {"-ca.json"}, .config = "a.json"},
      {.args = {"-c=a.json"}, .config = "a.json"},
      {.args = {"--config="}, .config = ""},
      {.args = {"--config", "-"}, .config = "-"},
      {.args = {"--watch"}, .watch = true},
      {.args = {"--watch=false"}, .watch = false},
      {.args = {"-w"}, .watch = true},
      {.args = {"-wr"}, .watch = true, .resume = true},
      {.args = {"-wc", "x"}, .config = "x", .watch = true},
      {.args = {"-w=false", "-r"}, .watch = false, .resume = true},
      {.args = {"--num", "0x10"}, .num = 16},
      {.args = {"-n", "-3"}, .num = -3},
      {.args = {"--timeout", "1m30s"}, .timeout = "1m30s"},
      {.args = {"--envfile", "a", "--envfile=b,c"}, .envfile = {"a", "b,c"}},
      {.args = {"--adapter", "json", "--adapter", "yaml"}, .adapter = "yaml"},
      {.args = {"one", "--watch", "two"}, .watch = true, .positional = {"one", "two"}},
      {.args = {"-", "--", "--watch", "-c"}, .positional = {"-", "--watch", "-c"}},
  };
  for (const Case& c : cases) {
    // A new set per row is needed because values, changed marks and positional arguments all
    // survive a Parse.
    FlagSet fs = MakeSet();
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Stops at the first failing row, since the reads below would only report follow-on
    // mismatches.
    ASSERT_FALSE(fs.Parse(c.args)) << joined;
    EXPECT_EQ(*fs.GetString("config"), c.config) << joined;
    EXPECT_EQ(*fs.GetString("adapter"), c.adapter) << joined;
    EXPECT_EQ(*fs.GetBool("watch"), c.watch) << joined;
    EXPECT_EQ(*fs.GetBool("resume"), c.resume) << joined;
    EXPECT_EQ(*fs.GetInt("num"), c.num) << joined;
    // Compared as text, which also covers how a zero duration prints: "0s".
    EXPECT_EQ(fs.GetDuration("timeout")->String(), c.timeout) << joined;
    EXPECT_EQ(*fs.GetStringList("envfile"), c.envfile) << joined;
    EXPECT_EQ(fs.Args(), c.positional) << joined;
  }
}

// The messages differ by form: an unknown long flag is named without its "=1" part, a letter is
// quoted together with the argument it came from, and a rejected value names the flag in both
// forms and ends with the parser's own error.
TEST(FlagSet, ReportsUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-wx"}, "unknown shorthand flag: 'x' in -wx"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"-c"}, "flag needs an argument: 'c' in -c"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--num", "abc"},
       "invalid argument \"abc\" for \"-n, --num\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"--watch=maybe"},
       "invalid argument \"maybe\" for \"-w, --watch\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {{"--timeout", "5"},
       "invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\""},
  };
  for (const Case& c : cases) {
    FlagSet fs = MakeSet();
    Error err = fs.Parse(c.args);
    // Message is worth comparing only if there is an error, so a success ends the test here.
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(FlagSet, ListDefaultIsReplacedByTheFirstOccurrence) {
  FlagSet fs;
  fs.StringList("envfile", "", {".env"}, "Environment file(s) to load");
  EXPECT_EQ(fs.Lookup("envfile")->value->String(), "[.env]");
  // The first --envfile clears ".env" and stores "a"; the second appends "b".
  ASSERT_FALSE(fs.Parse({"--envfile", "a", "--envfile", "b"}));
  EXPECT_EQ(*fs.GetStringList("envfile"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fs.Lookup("envfile")->value->String(), "[a,b]");
  EXPECT_TRUE(fs.Changed("envfile"));
}

TEST(FlagSet, TypedReadsCheckNameAndKind) {
  FlagSet fs = MakeSet();
  EXPECT_EQ(fs.GetString("nope").error().Message(), "flag accessed but not defined: nope");
  // Asking for the wrong kind is an error even though config exists; its text isn't converted to a
  // bool.
  EXPECT_EQ(fs.GetBool("config").error().Message(),
            "trying to get bool value of flag of type string");
  EXPECT_FALSE(fs.Changed("config"));
  // Set takes the same path as the command line, so it marks the flag as changed and, as the last
  // check shows, rejects text that isn't a number.
  EXPECT_FALSE(fs.Set("config", "x"));
  EXPECT_TRUE(fs.Changed("config"));
  EXPECT_TRUE(fs.Set("num", "x"));
}

TEST(FlagSet, NormalizesNamesOnDefinitionAndLookup) {
  FlagSet fs;
  // Installed before the flag is defined, so skip_standard is stored as skip-standard. Both
  // spellings then reach it, because lookups go through the same function.
  fs.SetNormalizeFunc([](std::string_view name) {
    std::string out(name);
    for (char& c : out) {
      if (c == '_') c = '-';
    }
    return out;
  });
  fs.Bool("skip_standard", "s", false, "Skip printing standard modules");
  ASSERT_NE(fs.Lookup("skip-standard"), nullptr);
  ASSERT_FALSE(fs.Parse({"--skip_standard"}));
  EXPECT_TRUE(*fs.GetBool("skip-standard"));
}

TEST(FlagSet, UsagesListFlagsSortedAndAligned) {
  FlagSet fs = MakeSet();
  // Lookup gives a pointer to the live Flag, so this hides resume from the help block while it
  // still parses.
  fs.Lookup("resume")->hidden = true;
  // The lines follow the alphabet, not the order in MakeSet, and the timeout entry, the widest,
  // sets the column. The boolean watch shows no kind.
  EXPECT_EQ(fs.FlagUsages(),
            "  -a, --adapter string     Name of config adapter (default \"quarnfile\")\n"
            "  -c, --config string      Configuration file\n"
            "      --envfile strings    Environment file(s) to load\n"
            "  -n, --num int            A number\n"
            "      --timeout duration   A timeout\n"
            "  -w, --watch              Watch\n");
}

TEST(FlagSet, SharedFlagsKeepTheirDefinitions) {
  FlagSet extra;
  extra.String("region", "", "eu", "Region");
  FlagSet fs = MakeSet();
  // The region flag is now one object in both sets, so the parse below changes its value for extra
  // as well. Its default_value is separate text recorded at definition and stays "eu".
  fs.AddFlagSet(extra);
  ASSERT_FALSE(fs.Parse({"--region", "us"}));
  EXPECT_EQ(*fs.GetString("region"), "us");
  EXPECT_EQ(extra.Lookup("region")->default_value, "eu");
}

TEST(FlagSetDeathTest, RedefinitionIsFatal) {
  // In this style the child process runs the test binary afresh instead of carrying on from a
  // fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so the exit inside Fatal doesn't end the test run. The
  // expected text is a pattern searched for in the child's stderr and may be just part of the
  // message.
  EXPECT_EXIT(
      {
        FlagSet fs("run");
        fs.Bool("watch", "w", false, "");
        fs.Bool("watch", "", false, "");
      },
      ::testing::ExitedWithCode(2), "run flag redefined: watch");
  // Here the long names differ and only the letter clashes, so the name check passes and the
  // shorthand check has to stop it.
  EXPECT_EXIT(
      {
        FlagSet fs("run");
        fs.Bool("watch", "w", false, "");
        fs.Bool("wait", "w", false, "");
      },
      ::testing::ExitedWithCode(2), "unable to redefine \"w\" shorthand");
}

}  // namespace
}  // namespace cli
