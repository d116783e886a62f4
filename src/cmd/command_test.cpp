/*
 * Tests registration, running and exit codes mainly on private tables, whose root writes to
 * strings. TestTable::Run sends an argument list through quarncmd::Run, so parsing, the wrapped
 * action and the mapping to an exit code are checked together, while LogCapture swaps the
 * process-wide log sink to see what a command reports. Faults that end the process run as death
 * tests in a child process. The tests of the start-up values and of the real root read the default
 * table instead, and need RegisterAll to have run first.
 */
#include "cmd/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cmd/commandfuncs.h"
#include "cmd/version.h"
#include "platform/errors/errorf.h"
#include "vantle/defaults.h"

namespace quarncmd {
namespace {

// Records what commands log, for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this, so the capture must stay alive and in place while it is installed.
    // SetLogSink hands back the sink it replaces, which is kept for the destructor.
    previous_ = SetLogSink([this](std::string_view level, std::string_view message) {
      entries.push_back(std::string(level) + ": " + std::string(message));
    });
  }
  // Restoring here also covers a test that leaves early through a failed ASSERT. Nested captures
  // have to end in reverse order, or an outdated sink would be put back.
  ~LogCapture() { SetLogSink(previous_); }
  std::vector<std::string> entries;

 private:
  LogSink previous_;
};

// A table with its own root whose output goes to strings.
struct TestTable {
  // Declared before the table, whose root constructor hands out their addresses: they are built
  // first and destroyed last.
  std::ostringstream out, err;
  // Runs at each Build, so a run gets a fresh root, but all roots of one TestTable write to the
  // same two streams and their text accumulates.
  CommandTable table{[this] {
    auto root = std::make_unique<cli::Command>("quarn");
    root->SetSilenceUsage(true);
    root->SetOut(&out);
    root->SetErr(&err);
    return root;
  }};

  int Run(std::vector<std::string> args) {
    // The program name has to go in before any pointer is taken, since inserting can move the
    // strings. After that args is left alone, so the data() pointers stay valid for the whole run.
    args.insert(args.begin(), "quarn");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream fatal;
    return quarncmd::Run(table, static_cast<int>(argv.size()), argv.data(), fatal);
  }
};

// The smallest record that registration accepts, given a valid name and a function. An empty name
// or a null f makes a record with exactly that one fault, which the death tests use.
Command Simple(std::string name, CommandFunc f) {
  Command c;
  c.Name = std::move(name);
  c.Short = "A command";
  c.Func = std::move(f);
  return c;
}

TEST(CommandTable, ExitCodesFollowTheCommandsResult) {
  // An error with a code below 2 exits with 1, so {-1, "bad"} gives 1. Without an error a code of
  // 1 still counts as success, so {1, nullptr} gives 0, whereas {2, nullptr} gives 2.
  struct Case {
    int code;
    const char* error;  // null for none
    int exit_code;
  } cases[] = {
      {0, nullptr, 0}, {1, nullptr, 0}, {0, "bad", 1},     {1, "bad", 1},
      {2, nullptr, 2}, {2, "bad", 2},   {3, "broken", 3}, {-1, "bad", 1},
  };
  for (const Case& c : cases) {
    // A new table for each case, because registering "go" twice in one table ends the program.
    TestTable t;
    t.table.Register(Simple("go", [&](Flags) -> std::pair<int, Error> {
      return {c.code, c.error ? errors::New(c.error) : Error()};
    }));
    LogCapture log;
    EXPECT_EQ(t.Run({"go"}), c.exit_code) << c.code << " " << (c.error ? c.error : "-");
    // The error is logged once and not printed again by the parser.
    if (c.error) {
      EXPECT_EQ(log.entries, std::vector<std::string>{std::string("error: ") + c.error});
      EXPECT_EQ(t.err.str(), "");
    } else {
      EXPECT_TRUE(log.entries.empty());
      // Nothing was logged, so the parser reports the bare status.
      EXPECT_EQ(t.err.str(), c.exit_code >= 2 ? "Error: exiting with status 2\n" : "");
    }
  }
}

TEST(CommandTable, ErrorsGoToTheDefaultLoggerOnce) {
  TestTable t;
  t.table.Register(Simple("go", [](Flags) -> std::pair<int, Error> {
    return {3, errors::New("storage archive unreadable")};
  }));
  // No LogCapture here: the message has to travel through the default logger to the real stderr.
  // The parser's own output goes to t.err, so the two can be told apart.
  testing::internal::CaptureStderr();
  int code = t.Run({"go"});
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 3);
  std::size_t at = logged.find("storage archive unreadable");
  ASSERT_NE(at, std::string::npos) << logged;
  // Searching again from one past the first hit proves that the message appears just once.
  EXPECT_EQ(logged.find("storage archive unreadable", at + 1), std::string::npos) << logged;
  EXPECT_NE(logged.find("error"), std::string::npos) << logged;
  EXPECT_EQ(t.err.str(), "");
}

TEST(CommandTable, ParserErrorsExitWithOne) {
  TestTable t;
  t.table.Register(Simple("go", [](Flags) -> std::pair<int, Error> { return {0, {}}; }));
  LogCapture log;
  // The parser rejects these lines before the action runs, so nothing passes through the wrapper:
  // the parser prints the error itself and the log stays empty.
  EXPECT_EQ(t.Run({"nope"}), 1);
  EXPECT_EQ(t.err.str(), "Error: unknown command \"nope\" for \"quarn\"\nRun 'quarn --help' for usage.\n");
  EXPECT_EQ(t.Run({"go", "--bogus"}), 1);
  // Only the end is compared, because the stream still holds the text of the first run.
  EXPECT_TRUE(t.err.str().ends_with("Error: unknown flag: --bogus\n"));
  EXPECT_TRUE(log.entries.empty());
}

TEST(CommandTable, NoArgumentsFromTheOSIsFatal) {
  TestTable t;
  std::ostringstream out;
  // A null argv is allowed here because the check of argc comes before any use of it.
  EXPECT_EQ(quarncmd::Run(t.table, 0, nullptr, out), 1);
  EXPECT_EQ(out.str(), "[FATAL] no arguments provided by OS; args[0] must be command\n");
}

TEST(CommandTable, FlagsReachTheCommand) {
  TestTable t;
  auto extra = std::make_shared<cli::FlagSet>();
  extra->String("region", "", "eu", "Region");
  std::string seen;
  Command c = Simple("go", [&](Flags f) -> std::pair<int, Error> {
    seen = f.String("region") + " " + f.Args().at(0);
    return {0, {}};
  });
  c.Flags = extra;
  t.table.Register(c);
  // "--region us" replaces the default "eu" and uses up both words, which leaves "arg" as the
  // first positional argument.
  EXPECT_EQ(t.Run({"go", "--region", "us", "arg"}), 0);
  EXPECT_EQ(seen, "us arg");
}

TEST(CommandTable, SetupFuncAloneConfiguresTheEntry) {
  TestTable t;
  bool func_ran = false, setup_ran = false;
  Command c = Simple("go", [&](Flags) -> std::pair<int, Error> {
    func_ran = true;
    return {0, {}};
  });
  // Func is set as well, to show that it is ignored once there is a SetupFunc. The setup must
  // therefore install its own action, and wraps it to get the same logging and exit codes.
  c.SetupFunc = [&](cli::Command& entry) {
    entry.Flags().Bool("fast", "f", false, "Go fast");
    entry.SetRun(WrapCommandFunc([&](Flags f) -> std::pair<int, Error> {
      setup_ran = f.Bool("fast");
      return {0, {}};
    }));
  };
  t.table.Register(c);
  // Given as the shorthand -f, but read in the action by its long name.
  EXPECT_EQ(t.Run({"go", "-f"}), 0);
  EXPECT_TRUE(setup_ran);
  EXPECT_FALSE(func_ran);
}

TEST(CommandTable, EntryUsageLineIsNameBlankUsage) {
  auto entry = toParserCommand("fmt", "[--overwrite] [<path>]", "Formats", "\nLong", nullptr,
                               [](Flags) -> std::pair<int, Error> { return {0, {}}; }, nullptr);
  EXPECT_EQ(entry->Use(), "fmt [--overwrite] [<path>]");
  EXPECT_EQ(entry->Short(), "Formats");
  EXPECT_EQ(entry->Long(), "\nLong");
  EXPECT_TRUE(entry->Runnable());
  auto bare = toParserCommand("version", "", "Prints", "", nullptr,
                              [](Flags) -> std::pair<int, Error> { return {0, {}}; }, nullptr);
  // The blank between name and usage stays even when the usage is empty. The parser still takes
  // the name from the part before it.
  EXPECT_EQ(bare->Use(), "version ");
  EXPECT_EQ(bare->Name(), "version");
}

TEST(CommandTable, FactoryOptionsRunInOrder) {
  std::vector<std::string> order;
  RootCommandFactory factory([&] {
    order.push_back("constructor");
    return std::make_unique<cli::Command>("quarn");
  });
  factory.Use([&](cli::Command&) { order.push_back("first"); });
  factory.Use([&](cli::Command&) { order.push_back("second"); });
  auto root = factory.Build();
  EXPECT_EQ(order, (std::vector<std::string>{"constructor", "first", "second"}));
}

TEST(CommandTable, AcceptedNames) {
  // Together with the rejected names further down, these fix the rule: groups of lower-case
  // letters or digits, joined by single hyphens. A group may start with a digit, as in "x1-2y".
  for (const char* name : {"a", "7", "ab", "list-modules", "a-b-c", "x1-2y", "add-package"}) {
    TestTable t;
    t.table.Register(Simple(name, [](Flags) -> std::pair<int, Error> { return {0, {}}; }));
    EXPECT_TRUE(t.table.Get(name).has_value()) << name;
  }
}

TEST(CommandTableDeathTest, RegistrationFaultsStopTheProgram) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // fork, which is more dependable when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ok = [](Flags) -> std::pair<int, Error> { return {0, {}}; };
  struct Case {
    Command cmd;
    const char* message;
  };
  // Each record has a single fault, so the expected message shows which check stopped it.
  std::vector<Case> cases = {
      {Simple("", ok), "command name is required"},
      {Simple("go", nullptr), "command function missing"},
      {Command{.Name = "go", .Usage = "", .Short = "", .Long = "", .Flags = nullptr, .Func = ok,
               .SetupFunc = nullptr},
       "command short string is required"},
  };
  for (const char* bad : {"-a", "a-", "a--b", "Run", "run_x", "run x", "-", "list--modules"}) {
    cases.push_back({Simple(bad, ok), "invalid command name"});
  }
  for (const Case& c : cases) {
    // The message is matched as a regular expression against the child's stderr, so part of the
    // line is enough.
    EXPECT_EXIT(
        {
          TestTable t;
          t.table.Register(c.cmd);
        },
        ::testing::ExitedWithCode(1), c.message)
        << c.cmd.Name;
  }
  EXPECT_EXIT(
      {
        TestTable t;
        t.table.Register(Simple("go", ok));
        t.table.Register(Simple("go", ok));
      },
      ::testing::ExitedWithCode(1), "command already registered: go");
}

TEST(Flags, TypedAccessors) {
  cli::FlagSet fs;
  fs.String("s", "", "", "");
  fs.StringList("list", "", {}, "");
  Flags flags(&fs);
  // One text flag serves all three accessors, since they convert from the flag's text. The prefix
  // picks the base: "0x10" is 16, "0b11" is 3 and "010" is octal 8. Twenty nines exceed 64 bits
  // and stop at the nearest limit. "1" is both true and 1, while "maybe" is false and 0 without an
  // error.
  struct Case {
    const char* text;
    bool b;
    int64_t i;
  } cases[] = {
      {"true", true, 0},
      {"T", true, 0},
      {"1", true, 1},
      {"0", false, 0},
      {"maybe", false, 0},
      {"0x10", false, 16},
      {"0b11", false, 3},
      {"010", false, 8},
      {"-7", false, -7},
      {"99999999999999999999", false, std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", false, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    // Set returns an error, which is false when empty, so ASSERT_FALSE means that the value was
    // accepted.
    ASSERT_FALSE(fs.Set("s", c.text));
    EXPECT_EQ(flags.String("s"), c.text);
    EXPECT_EQ(flags.Bool("s"), c.b) << c.text;
    EXPECT_EQ(flags.Int("s"), c.i) << c.text;
  }
  ASSERT_FALSE(fs.Parse({"--list", "a", "--list", "b"}));
  EXPECT_EQ(flags.String("list"), "[a,b]");
}

TEST(FlagsDeathTest, UndefinedNameIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cli::FlagSet fs;
        Flags(&fs).String("nope");
      },
      ::testing::ExitedWithCode(1), "flag accessed but not defined: nope");
}

TEST(ExitError, TextAndCause) {
  Error cause = errors::New("storage unreadable");
  Error e = exitError(3, cause);
  EXPECT_EQ(e.Message(), "storage unreadable");
  // The cause stays reachable behind the exit code, so callers can still test for a specific
  // error.
  EXPECT_TRUE(errors::Is(e, cause));
  EXPECT_EQ(ExitCodeOf(e), 3);
  EXPECT_EQ(exitError(2, {}).Message(), "exiting with status 2");
  // Found through a wrapping error too.
  EXPECT_EQ(ExitCodeOf(Errorf("outer: %w", exitError(4, {}))), 4);
  EXPECT_EQ(ExitCodeOf(errors::New("plain")), 1);
  EXPECT_EQ(ExitCodeOf(Error()), 0);
}

TEST(UserAgent, BuiltFromVersionAndEnvironment) {
  struct Case {
    const char* version;
    const char* env;
    const char* agent;
  } cases[] = {
      {"v1.2.3", nullptr, "Quarn/1.2.3"},
      {"1.2.3", nullptr, "Quarn/1.2.3"},
      {"vv1", nullptr, "Quarn/v1"},
      {"v1.2.3", "Acme/7", "Acme/7 Quarn/1.2.3"},
      {"v1.2.3", "", " Quarn/1.2.3"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildUserAgent(c.version, c.env), c.agent);
}

TEST(RegisterCommands, StartUpValuesAreSet) {
  // RegisterAll ran before the tests, as it does before Main.
  EXPECT_TRUE(vantle::DefaultACME.Agreed);
  // Computed again from the current environment, so the test passes with or without USERAGENT,
  // provided it has not changed since start-up.
  EXPECT_EQ(vantle::ManagerUserAgent, BuildUserAgent(SimpleVersion(), std::getenv("USERAGENT")));
  for (const char* name : {"version", "list-modules", "build-info"}) {
    EXPECT_TRUE(DefaultCommandTable().Get(name).has_value()) << name;
  }
}

TEST(RootCommand, HelpAndVersion) {
  auto root = DefaultCommandTable().Factory().Build();
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  // Running the root without arguments prints the help and is no error.
  EXPECT_FALSE(root->Execute({}));
  const std::string help = out.str();
  EXPECT_TRUE(help.ends_with("\n\nFull documentation is available at:\n"
                             "https://quarn.dev/docs/command-line\n"))
      << help;
  EXPECT_NE(help.find("Examples:\n  $ quarn run\n  $ quarn run --config quarn.json\n"
                      "  $ quarn reload --config quarn.json\n  $ quarn stop\n"),
            std::string::npos);
  // The " +" allows for column padding, which depends on the longest command name.
  EXPECT_THAT(help, testing::ContainsRegex("\n  version +Prints the version\n"));
  EXPECT_THAT(help, testing::ContainsRegex("\n  list-modules +Lists the installed Quarn modules\n"));
  EXPECT_THAT(help, testing::ContainsRegex("\n  build-info +Prints information about this build\n"));

  // A second root from the same factory keeps the parse state of the first run out of this one.
  auto again = DefaultCommandTable().Factory().Build();
  std::ostringstream vout;
  again->SetOut(&vout);
  EXPECT_FALSE(again->Execute({"--version"}));
  EXPECT_EQ(vout.str(), FullVersion() + "\n");
}

}  // namespace
}  // namespace quarncmd
