#pragma once
// The command table of the quarn program: every command is registered during
// start-up with RegisterCommand and becomes a sub-command of the root when Main
// builds it. A command's result maps to the process exit code: 0 on success, the
// command's code when it is 2 or more, else 1.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cli/command.h"
#include "platform/cli/flag.h"
#include "platform/errors/error.h"

namespace quarncmd {

// Typed access to the parsed flags of the command being run, by long name.
// A name the command does not define is a programming error (fatal).
class Flags {
 public:
  explicit Flags(cli::FlagSet* set) : set_(set) {}

  // The flag's value as text (a list flag in the parser's list form "[a,b]").
  std::string String(std::string_view name) const;
  // "1", "t", "T", "TRUE", "true", "True" are true; anything else false.
  bool Bool(std::string_view name) const;
  // Base from the prefix ("0x", "0o" or "0", "0b"); not an integer gives 0,
  // out of range the nearest 64-bit limit.
  int64_t Int(std::string_view name) const;

  // List flags and positional arguments are read from the parser's flag set.
  cli::FlagSet& FlagSet() const { return *set_; }
  const std::vector<std::string>& Args() const { return set_->Args(); }

 private:
  cli::FlagSet* set_;
};

// A command's action: an exit code and an error (empty on success).
using CommandFunc = std::function<std::pair<int, Error>(Flags)>;

struct Command {
  std::string Name;   // "list-modules"
  std::string Usage;  // synopsis after the name; may be empty
  std::string Short;  // one line, required
  std::string Long;   // full help; may be empty
  // Further flags (long names only), used when there is no SetupFunc.
  std::shared_ptr<cli::FlagSet> Flags;
  CommandFunc Func;
  // When set, alone configures the parser entry (flags, arguments, action).
  std::function<void(cli::Command&)> SetupFunc;
};

// Carries a command's exit code of 2 or more to Main.
struct ExitError : errors::Detail {
  int ExitCode = 0;
};
// "exiting with status %d" when err is empty, else err's text (wrapping err).
Error exitError(int code, Error err);

// The action that runs f on the entry's flags: a failure is logged once at ERROR
// and not printed again by the parser; a code of 2 or more becomes an ExitError.
cli::RunFunc WrapCommandFunc(CommandFunc f);

// The parser entry of one command: usage line "name usage", short and long texts,
// then either the setup function or the wrapped Func with the extra flags.
std::unique_ptr<cli::Command> toParserCommand(const std::string& name, const std::string& usage,
                                              const std::string& short_text,
                                              const std::string& long_text,
                                              const std::shared_ptr<cli::FlagSet>& flags,
                                              const CommandFunc& func,
                                              const std::function<void(cli::Command&)>& setup);

// Makes the root command, then applies each option in the order they were added.
class RootCommandFactory {
 public:
  using Constructor = std::function<std::unique_ptr<cli::Command>()>;
  using Option = std::function<void(cli::Command&)>;

  explicit RootCommandFactory(Constructor constructor) : constructor_(std::move(constructor)) {}
  void Use(Option option) { options_.push_back(std::move(option)); }
  std::unique_ptr<cli::Command> Build() const;

 private:
  Constructor constructor_;
  std::vector<Option> options_;
};

// The process-wide command table with its root factory.
class CommandTable {
 public:
  explicit CommandTable(RootCommandFactory::Constructor constructor)
      : factory_(std::move(constructor)) {}

  // Checks the record (fatal on a fault), arranges its entry under the root and
  // stores it. Start-up only.
  void Register(Command cmd);
  // Stores a record without the checks and without a root entry (the caller adds it).
  void Enter(Command cmd);
  std::optional<Command> Get(std::string_view name) const;
  std::vector<std::string> Names() const;
  RootCommandFactory& Factory() { return factory_; }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Command, std::less<>> commands_;
  RootCommandFactory factory_;
};

CommandTable& DefaultCommandTable();

// Enters cmd into the process-wide table; see CommandTable::Register.
void RegisterCommand(Command cmd);

// Runs the command line and ends the process with the command's exit code.
[[noreturn]] void Main(int argc, char** argv);

// What Main does, as an exit code: argc 0 prints the fatal line to out and gives 1;
// otherwise the root built from table runs argv[1:].
int Run(CommandTable& table, int argc, char** argv, std::ostream& out);
// 0 without an error, an ExitError's code, else 1.
int ExitCodeOf(const Error& err);

// Registers the package's commands and start-up values; called from RegisterAll
// before any other package registers commands.
void RegisterCommands();

// Where command errors are logged. Replaceable so that tests can observe them;
// the default is the process-wide default logger.
using LogSink = std::function<void(std::string_view level, std::string_view message)>;
LogSink SetLogSink(LogSink sink);
void logEntry(std::string_view level, std::string_view message);

}  // namespace quarncmd
