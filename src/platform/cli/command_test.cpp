/*
 * These tests run whole command lines against a small command tree and check what came back, what
 * ran and what was written. An App owns the tree, two string streams for its output and a record
 * that the actions fill in. Execute parses the arguments, picks a command and runs its action, so
 * an assertion can compare the returned Error, the ran list and the text in out and err. Flag
 * values and records persist in an App, so a test builds a new one for each command line whose
 * result must stand alone.
 */
#include "platform/cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cli {
namespace {

// A small program: "app" with "run" (flags, positional args), "storage" (no
// action, sub-commands), "secret" (hidden) and "pick" (one valid argument).
struct App {
  // The actions below capture this, and root is given the addresses of out and err, so an App has
  // to stay where it was constructed.
  std::unique_ptr<Command> root = std::make_unique<Command>("app");
  std::ostringstream out, err;
  // Empty after a failed parse, which is how the tests tell that no action was reached.
  std::vector<std::string> ran;  // "run a b", "storage export"
  std::string config;

  App() {
    root->SetShort("The app");
    root->SetVersion("v9.9.9");
    root->SetOut(&out);
    root->SetErr(&err);

    // The first word is the name used for lookup; the whole string shows up in the usage line.
    auto run = std::make_unique<Command>("run [--config <path>]");
    run->SetShort("Runs the app");
    run->Flags().String("config", "c", "", "Configuration file");
    run->SetRun([this](Command& cmd, const std::vector<std::string>& args) -> Error {
      std::string line = "run";
      for (const auto& a : args) line += " " + a;
      ran.push_back(line);
      // Dereferencing without a check works because config is defined above as a string flag, so
      // neither the name nor the kind can be wrong.
      config = *cmd.Flags().GetString("config");
      return {};
    });
    root->AddCommand(std::move(run));

    auto fail = std::make_unique<Command>("fail");
    fail->SetShort("Fails");
    fail->SetRun([](Command&, const std::vector<std::string>&) -> Error {
      return errors::New("it broke");
    });
    root->AddCommand(std::move(fail));

    auto storage = std::make_unique<Command>("storage");
    storage->SetShort("Storage commands");
    auto exp = std::make_unique<Command>("export --output <path>");
    exp->SetShort("Exports storage");
    exp->Flags().String("output", "o", "", "Output path");
    exp->SetRun([this](Command&, const std::vector<std::string>&) -> Error {
      ran.push_back("storage export");
      return {};
    });
    // The export command has to be attached before storage is moved into root, since the local
    // pointer is empty after the move.
    storage->AddCommand(std::move(exp));
    root->AddCommand(std::move(storage));

    auto secret = std::make_unique<Command>("secret");
    secret->SetShort("Hidden");
    secret->SetHidden(true);
    secret->SetRun([](Command&, const std::vector<std::string>&) -> Error { return {}; });
    root->AddCommand(std::move(secret));

    auto pick = std::make_unique<Command>("pick [a|b]");
    pick->SetShort("Picks one");
    pick->SetValidArgs({"a", "b"});
    // The count is listed before the membership test: "pick" alone reports "received 0", while
    // "pick c" gets past the count and is rejected as an invalid argument. A passing count is also
    // what makes args[0] in the action valid.
    pick->SetArgs(MatchAll({ExactArgs(1), OnlyValidArgs()}));
    pick->SetRun([this](Command&, const std::vector<std::string>& args) -> Error {
      ran.push_back("pick " + args[0]);
      return {};
    });
    root->AddCommand(std::move(pick));
  }
};

TEST(Command, DispatchesToTheNamedCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    std::string config;
  } cases[] = {
      {{"run"}, "run", ""},
      {{"run", "x", "y"}, "run x y", ""},
      {{"run", "--config", "a.json", "x"}, "run x", "a.json"},
      {{"run", "-c", "a.json"}, "run", "a.json"},
      {{"run", "--", "--config"}, "run --config", ""},
      {{"storage", "export", "-o", "-"}, "storage export", ""},
      {{"pick", "b"}, "pick b", ""},
  };
  for (const Case& c : cases) {
    App app;
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means the run succeeded.
    EXPECT_FALSE(app.root->Execute(c.args)) << c.ran << ": " << app.err.str();
    // This has to be an ASSERT because the next line reads element 0. A size of one also rules out
    // an action that runs twice.
    ASSERT_EQ(app.ran.size(), 1u) << c.ran;
    EXPECT_EQ(app.ran[0], c.ran);
    EXPECT_EQ(app.config, c.config);
    EXPECT_EQ(app.err.str(), "");
  }
}

// Errors found before an action starts: unknown commands and flags, missing values and rejected
// arguments. They are returned with the bare message, and printed with an "Error: " prefix.
TEST(Command, ParserErrorsArePrintedAndReturned) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"app\"\nRun 'app --help' for usage."},
      {{"run", "--bogus"}, "unknown flag: --bogus"},
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"run", "--config"}, "flag needs an argument: --config"},
      {{"pick"}, "accepts 1 arg(s), received 0"},
      {{"pick", "c"}, "invalid argument \"c\" for \"app pick\""},
  };
  for (const Case& c : cases) {
    App app;
    Error err = app.root->Execute(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(app.ran.empty());
    // Usage text follows the error unless the tree silences it.
    EXPECT_EQ(app.err.str().rfind("Error: " + c.message + "\n", 0), 0u) << app.err.str();
    EXPECT_NE(app.err.str().find("Usage:"), std::string::npos);

    App silent;
    // Set on root, yet it also covers failures in run and pick; the exact comparison shows that
    // nothing but the error line remains.
    silent.root->SetSilenceUsage(true);
    EXPECT_TRUE(silent.root->Execute(c.args));
    EXPECT_EQ(silent.err.str(), "Error: " + c.message + "\n");
  }
}

// In contrast to parser errors, a failure from the action itself prints no usage text.
TEST(Command, ActionErrorsArePrintedUnlessSilenced) {
  App app;
  EXPECT_EQ(app.root->Execute({"fail"}).Message(), "it broke");
  EXPECT_EQ(app.err.str(), "Error: it broke\n");

  App silent;
  // Silencing is set on the failing command, not on root, and affects printing alone: the caller
  // still receives the message.
  silent.root->Find("fail")->SetSilenceErrors(true);
  EXPECT_EQ(silent.root->Execute({"fail"}).Message(), "it broke");
  EXPECT_EQ(silent.err.str(), "");
}

// A command with no action prints its help to out and counts as a success. The listing leaves out
// the hidden secret command and includes help, which App never adds. Names are padded to the
// longest one, "storage", plus two spaces.
TEST(Command, WithoutActionPrintsHelp) {
  App app;
  EXPECT_FALSE(app.root->Execute({}));
  const std::string help = app.out.str();
  EXPECT_EQ(help,
            "The app\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  fail     Fails\n"
            "  help     Help about any command\n"
            "  pick     Picks one\n"
            "  run      Runs the app\n"
            "  storage  Storage commands\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for app\n"
            "  -v, --version   version for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");

  App sub;
  EXPECT_FALSE(sub.root->Execute({"storage"}));
  EXPECT_NE(sub.out.str().find("  app storage [command]\n"), std::string::npos);
  EXPECT_NE(sub.out.str().find("  export  Exports storage\n"), std::string::npos);
}

// The long flag, the short flag and the help command have to give identical text, and the run
// action must not be called.
TEST(Command, HelpFlagAndHelpCommandShowTheCommandsHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "--help"}, {"run", "-h"}, {"help", "run"}}) {
    App app;
    EXPECT_FALSE(app.root->Execute(args));
    EXPECT_TRUE(app.ran.empty());
    EXPECT_EQ(app.out.str(),
              "Runs the app\n"
              "\n"
              "Usage:\n"
              "  app run [--config <path>] [flags]\n"
              "\n"
              "Flags:\n"
              "  -c, --config string   Configuration file\n"
              "  -h, --help            help for run\n");
  }
}

TEST(Command, VersionFlagUsesTheTemplate) {
  App app;
  EXPECT_FALSE(app.root->Execute({"--version"}));
  EXPECT_EQ(app.out.str(), "app version v9.9.9\n");

  App custom;
  // The template returns the complete output, so it supplies its own newline.
  custom.root->SetVersionTemplate([](const Command& c) { return c.Version() + "\n"; });
  EXPECT_FALSE(custom.root->Execute({"-v"}));
  EXPECT_EQ(custom.out.str(), "v9.9.9\n");
}

TEST(Command, HelpTemplateAppliesToEveryCommandBelow) {
  App app;
  // The callback receives the finished standard help and its result is printed instead. It is set
  // on root but requested two levels down, and checking both ends of the output shows that the
  // standard text was kept.
  app.root->SetHelpTemplate([](const Command&, const std::string& standard) {
    return standard + "\nMore at: example\n";
  });
  EXPECT_FALSE(app.root->Execute({"storage", "export", "--help"}));
  const std::string out = app.out.str();
  EXPECT_EQ(out.rfind("Exports storage\n", 0), 0u);
  EXPECT_TRUE(out.ends_with("\nMore at: example\n")) << out;
}

TEST(Command, TreeIsReadableForGenerators) {
  App app;
  app.root->Execute({"--help"});  // adds the help command and flags
  std::vector<std::string> available;
  for (const Command* c : app.root->Commands()) {
    // This filter drops the hidden secret command and also the generated help command. The names
    // come back sorted, although App adds run first.
    if (c->IsAvailable()) available.push_back(c->Name());
  }
  EXPECT_EQ(available, (std::vector<std::string>{"fail", "pick", "run", "storage"}));
  Command* exp = app.root->Find("storage")->Find("export");
  ASSERT_NE(exp, nullptr);
  EXPECT_EQ(exp->CommandPath(), "app storage export");
  EXPECT_EQ(exp->UseLine(), "app storage export --output <path> [flags]");
  // Drops just the " [flags]" suffix; the "--output <path>" part stays because it belongs to the
  // command's own use string.
  exp->SetDisableFlagsInUseLine(true);
  EXPECT_EQ(exp->UseLine(), "app storage export --output <path>");
  // Comparing addresses proves that Root climbs to the same object, not to an equal copy.
  EXPECT_EQ(&exp->Root(), app.root.get());
  EXPECT_EQ(app.root->Find("pick")->ValidArgs(), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> flags;
  exp->Flags().VisitAll([&](const Flag& f) { flags.push_back(f.name + "/" + f.shorthand); });
  EXPECT_EQ(flags, (std::vector<std::string>{"output/o"}));
}

}  // namespace
}  // namespace cli
