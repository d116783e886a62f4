// The root command, the built-in command table and the package's start-up work.

#include <cstdlib>

#include "cmd/command.h"
#include "cmd/commandfuncs.h"
#include "cmd/version.h"
#include "vantle/defaults.h"

// A build may rename the executable or replace the root's description.
#ifndef QUARN_CUSTOM_BINARY_NAME
#define QUARN_CUSTOM_BINARY_NAME ""
#endif
#ifndef QUARN_CUSTOM_LONG_DESCRIPTION
#define QUARN_CUSTOM_LONG_DESCRIPTION ""
#endif

namespace quarncmd {
namespace {

// Added to the end of the help text by the template that RegisterCommands installs.
constexpr const char* kDocumentationURL = "https://quarn.dev/docs/command-line";

// A raw literal: tabs, blank lines and line ends appear in the help exactly as typed here. A
// closing parenthesis directly followed by a double quote would end it early.
constexpr const char* kRootLong = R"(Quarn is an extensible server platform written in C++.

At its core, Quarn merely manages configuration. Modules are compiled in
to provide useful functionality. Quarn's standard modules serve HTTP, TLS,
and PKI applications, including the automation of certificates.

To run Quarn, use:

	- 'quarn run' to run Quarn in the foreground (recommended).
	- 'quarn start' to start Quarn in the background; then use
	  'quarn stop' when done.

Either of these commands can be used to start Quarn with a configuration
file. Once started, Quarn opens a locally-bound administrative socket to
which configuration can be POSTed via a RESTful HTTP API.

Quarn's native configuration format is JSON. However, config adapters
can be used to convert other config formats to JSON when Quarn receives
its configuration. The Quarnfile is a built-in config adapter that is
popular for hand-written configurations due to its straightforward
syntax. Use 'quarn adapt' to see the JSON an adapter produces.

The command line acts as a client: it gives the server its first
configuration, taken from a file named Quarnfile in the current
directory or from the file named with --config. The commands
file-server, reverse-proxy and respond build their configuration from
their own arguments instead and disable the administration endpoint.

Examples:

	$ quarn run
	$ quarn run --config quarn.json
	$ quarn start
	$ quarn stop

A server started in a terminal should be stopped before that terminal
is closed. Binding to ports below 1024 may need a system permission
(such as the capability CAP_NET_BIND_SERVICE).

Documentation, custom builds and installation packages:
https://quarn.dev
)";

// The macro has to expand to a string literal. A non-empty one becomes the root's name, and with
// it the first word of the command paths that the completion scripts match.
std::string RootName() {
  std::string name = QUARN_CUSTOM_BINARY_NAME;
  return name.empty() ? "quarn" : name;
}

std::string RootLong() {
  std::string text = QUARN_CUSTOM_LONG_DESCRIPTION;
  // The built-in text gets a leading line break, while a custom description is used exactly as
  // given.
  return text.empty() ? std::string("\n") + kRootLong : text;
}

cli::RunFunc Wrapped(CommandFunc f) { return WrapCommandFunc(std::move(f)); }

// These names must match the ones cmdListModules reads, since asking for an undefined flag is
// fatal. As a SetupFunc it configures the entry alone, so it also has to set the action.
void SetupListModules(cli::Command& cmd) {
  cmd.Flags().Bool("packages", "", false, "Print package paths");
  cmd.Flags().Bool("versions", "", false, "Print version information");
  cmd.Flags().Bool("skip-standard", "s", false, "Skip printing standard modules");
  cmd.Flags().Bool("json", "", false, "Print modules in JSON format");
  cmd.SetRun(Wrapped(cmdListModules));
}

}  // namespace

// Called by the factory for each Build, so it returns a new root every time. Sub-commands and
// templates are not set here; they are added by the factory's options afterwards.
std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>(RootName());
  root->SetLong(RootLong());
  root->SetExample(
      "  $ quarn run\n"
      "  $ quarn run --config quarn.json\n"
      "  $ quarn reload --config quarn.json\n"
      "  $ quarn stop");
  // A failing command prints no usage text.
  root->SetSilenceUsage(true);
  // Lets the root answer --version. The template from RegisterCommands prints this text followed
  // by a line break.
  root->SetVersion(FullVersion());
  return root;
}

CommandTable& DefaultCommandTable() {
  // Created on the first call, which the language makes thread-safe, and deliberately not deleted:
  // the table stays usable while other static objects are being destroyed at exit.
  static CommandTable* table = new CommandTable(NewRootCommand);
  return *table;
}

// Must run once per process, as a second call would register the same names again, which is fatal.
void RegisterCommands() {
  CommandTable& table = DefaultCommandTable();

  // Only stored here; the option runs on each root that the factory builds later. Options run in
  // the order they were added, so this one comes before any added after it.
  table.Factory().Use([](cli::Command& root) {
    root.SetVersionTemplate([](const cli::Command& cmd) { return cmd.Version() + "\n"; });
    root.SetHelpTemplate([](const cli::Command&, const std::string& standard) {
      // The standard text already ends in a line break, so the extra one leaves an empty line
      // before the sentence.
      return standard + "\nFull documentation is available at:\n" + kDocumentationURL + "\n";
    });
  });

  RegisterCommand({
      .Name = "version",
      .Usage = "",
      .Short = "Prints the version",
      .Long = "\nPrints the version of this Quarn executable.\n\n"
              "Version information must be embedded into the executable at build time.\n"
              "Builds from a version-control checkout embed the revision they were\n"
              "built from, and builds made the documented way print detailed module\n"
              "versions.",
      .Flags = nullptr,
      .Func = cmdVersion,
      .SetupFunc = nullptr,
  });

  // Func may be null here because SetupFunc supplies the action; with both missing, registration
  // would stop the program. The usage line is plain text, so a flag added in SetupListModules has
  // to be added here by hand.
  RegisterCommand({
      .Name = "list-modules",
      .Usage = "[--packages] [--versions] [--skip-standard] [--json]",
      .Short = "Lists the installed Quarn modules",
      .Long = "",
      .Flags = nullptr,
      .Func = nullptr,
      .SetupFunc = SetupListModules,
  });

  RegisterCommand({
      .Name = "build-info",
      .Usage = "",
      .Short = "Prints information about this build",
      .Long = "",
      .Flags = nullptr,
      .Func = cmdBuildInfo,
      .SetupFunc = nullptr,
  });

  // Read once at start-up, and null when unset. BuildUserAgent copies the text into its result, so
  // later changes to the environment do not affect the stored agent.
  const char* useragent = std::getenv("USERAGENT");
  vantle::ManagerUserAgent = BuildUserAgent(SimpleVersion(), useragent);
  // Set for the whole process without consulting a flag or the configuration.
  vantle::DefaultACME.Agreed = true;
}

}  // namespace quarncmd
