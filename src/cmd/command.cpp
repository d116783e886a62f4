/*
 * Keeps the table of subcommands and runs the one named by the process arguments. Register checks
 * a command and queues an option that adds its parser entry; Run has the factory build a root
 * command with those options and executes the arguments on it. WrapCommandFunc adapts a handler's
 * code and error to the parser, and ExitCodeOf turns the outcome back into a process status.
 * Handler errors are logged through a replaceable sink that has its own mutex.
 */
#include "cmd/command.h"

#include <re2/re2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "platform/errors/errorf.h"
#include "platform/text/format.h"
#include "quarn/fatal.h"
#include "quarn/logging.h"

namespace quarncmd {
namespace {

using quarn::Fatal;

// Accepts lower-case letters and digits with single hyphens between them: "list-modules" passes,
// while "a-", "-a" and "a--b" fail. The first alternative is there for one-character names, as the
// second needs at least two.
const RE2& CommandNamePattern() {
  static const RE2 pattern("^[a-z0-9]$|^([a-z0-9]+-?[a-z0-9]*)+[a-z0-9]$");
  return pattern;
}

const cli::Flag& MustLookup(const cli::FlagSet& set, std::string_view name) {
  const cli::Flag* f = set.Lookup(name);
  // Reading an undefined flag is a programming error. Fatal must not return, because f is
  // dereferenced next.
  if (!f) Fatal(text::Sprintf("flag accessed but not defined: %s", name));
  return *f;
}

// Entries go to the default logger as it is at the moment of logging.
void WriteToDefaultLogger(std::string_view level, std::string_view message) {
  logger::Logger log = quarn::Log();
  if (level == "error") {
    log.Error(message);
  } else if (level == "warn") {
    log.Warn(message);
  } else {
    log.Info(message);
  }
}

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

// Gives a reference to shared state, so SinkMutex must be held while it is used. Being a local
// static, it is set up on first use, whatever the order of static initialisation.
LogSink& Sink() {
  static LogSink sink = WriteToDefaultLogger;
  return sink;
}

}  // namespace

// An empty sink restores the default one. The previous sink is returned so that the caller can put
// it back.
LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  LogSink previous = std::move(Sink());
  Sink() = sink ? std::move(sink) : LogSink(WriteToDefaultLogger);
  return previous;
}

void logEntry(std::string_view level, std::string_view message) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    // Copied under the lock and called outside it, so a sink may itself log or replace the sink
    // without deadlock. A sink just replaced may still receive an entry already under way.
    sink = Sink();
  }
  sink(level, message);
}

std::string Flags::String(std::string_view name) const {
  return MustLookup(*set_, name).value->String();
}

bool Flags::Bool(std::string_view name) const {
  auto r = cli::ParseBool(String(name));
  // A value that doesn't parse as a boolean reads as false.
  return r.ok() && *r;
}

int64_t Flags::Int(std::string_view name) const { return cli::ParseInt(String(name)).value; }

// Returns an error even when err is empty, since the exit code has to travel inside one. Otherwise
// err is kept as the cause, and its message is copied before it is moved.
Error exitError(int code, Error err) {
  ExitError detail;
  detail.ExitCode = code;
  if (!err) return errors::WithDetail(text::Sprintf("exiting with status %d", code), detail);
  std::string message = err.Message();
  return errors::WithDetail(std::move(message), detail, {std::move(err)});
}

cli::RunFunc WrapCommandFunc(CommandFunc f) {
  return [f = std::move(f)](cli::Command& cmd, const std::vector<std::string>&) -> Error {
    auto [code, err] = f(Flags(&cmd.Flags()));
    if (err) {
      logEntry("error", err.Message());
      // The error has just been logged, so the parser is told not to report it again.
      cmd.SetSilenceErrors(true);
    }
    // A plain error already ends as status 1, so only codes from 2 up need the detail: a handler
    // returning 3 gives 3 in ExitCodeOf.
    if (code >= 2) return exitError(code, err);
    return err;
  };
}

std::unique_ptr<cli::Command> toParserCommand(const std::string& name, const std::string& usage,
                                              const std::string& short_text,
                                              const std::string& long_text,
                                              const std::shared_ptr<cli::FlagSet>& flags,
                                              const CommandFunc& func,
                                              const std::function<void(cli::Command&)>& setup) {
  auto entry = std::make_unique<cli::Command>(name + " " + usage);
  entry->SetShort(short_text);
  entry->SetLong(long_text);
  // A setup function takes over completely: func and flags are then not attached.
  if (setup) {
    setup(*entry);
    return entry;
  }
  entry->SetRun(WrapCommandFunc(func));
  if (flags) entry->Flags().AddFlagSet(*flags);
  return entry;
}

std::unique_ptr<cli::Command> RootCommandFactory::Build() const {
  std::unique_ptr<cli::Command> root = constructor_();
  for (const Option& option : options_) option(*root);
  return root;
}

void CommandTable::Register(Command cmd) {
  // Held from the checks to the insertion, so two registrations of one name cannot both pass the
  // duplicate check.
  std::unique_lock lock(mu_);
  if (cmd.Name.empty()) Fatal("command name is required");
  if (!cmd.Func && !cmd.SetupFunc) Fatal("command function missing");
  if (cmd.Short.empty()) Fatal("command short string is required");
  if (commands_.count(cmd.Name)) Fatal("command already registered: " + cmd.Name);
  if (!RE2::FullMatch(cmd.Name, CommandNamePattern())) Fatal("invalid command name");
  // Captures a copy because cmd is moved into the table below. The parser entry is made only when
  // the factory builds a root.
  factory_.Use([cmd](cli::Command& root) {
    root.AddCommand(
        toParserCommand(cmd.Name, cmd.Usage, cmd.Short, cmd.Long, cmd.Flags, cmd.Func,
                        cmd.SetupFunc));
  });
  std::string name = cmd.Name;
  commands_.emplace(std::move(name), std::move(cmd));
}

// Stores without checks and replaces an entry of the same name. No parser option is added, so this
// alone doesn't make the command runnable.
void CommandTable::Enter(Command cmd) {
  std::unique_lock lock(mu_);
  std::string name = cmd.Name;
  commands_.insert_or_assign(std::move(name), std::move(cmd));
}

std::optional<Command> CommandTable::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing that depends on the lock.
  return it->second;
}

std::vector<std::string> CommandTable::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, cmd] : commands_) names.push_back(name);
  return names;
}

void RegisterCommand(Command cmd) { DefaultCommandTable().Register(std::move(cmd)); }

int ExitCodeOf(const Error& err) {
  if (!err) return 0;
  if (const ExitError* e = errors::As<ExitError>(err)) return e->ExitCode;
  return 1;
}

int Run(CommandTable& table, int argc, char** argv, std::ostream& out) {
  if (argc < 1 || argv == nullptr) {
    out << "[FATAL] no arguments provided by OS; args[0] must be command\n";
    out.flush();
    return 1;
  }
  std::unique_ptr<cli::Command> root = table.Factory().Build();
  std::vector<std::string> args(argv + 1, argv + argc);
  return ExitCodeOf(root->Execute(args));
}

void Main(int argc, char** argv) {
  int code = Run(DefaultCommandTable(), argc, argv, std::cout);
  // _exit runs no destructors and flushes no buffers, so pending output has to be written out
  // here.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A command may leave servers running on other threads (a failed start after
  // the admin endpoint came up): static destructors must not run under them.
  ::_exit(code);
}

}  // namespace quarncmd
