#pragma once
// A tree of commands: the root names the program, each child a sub-command
// ("quarn run", "quarn storage export"). Execute finds the command that the
// arguments name, parses its flags and runs its action; -h/--help prints the
// command's help, --version on a root with a version prints that version.
// Everything a help page, completion script or manual page needs is readable
// from the tree (names, usage lines, texts, flags, valid arguments).

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/flag.h"
#include "platform/errors/error.h"

namespace cli {

class Command;

using RunFunc = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;
using ArgsFunc = std::function<Error(const Command& cmd, const std::vector<std::string>& args)>;

// Argument rules.
ArgsFunc NoArgs();
ArgsFunc ExactArgs(std::size_t n);
ArgsFunc OnlyValidArgs();  // every argument must be one of ValidArgs()
ArgsFunc MatchAll(std::vector<ArgsFunc> rules);

class Command {
 public:
  explicit Command(std::string use = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The usage line's first word is the command's name: "run [--config <path>]".
  const std::string& Use() const { return use_; }
  void SetUse(std::string use) { use_ = std::move(use); }
  std::string Name() const;

  const std::string& Short() const { return short_; }
  void SetShort(std::string s) { short_ = std::move(s); }
  const std::string& Long() const { return long_; }
  void SetLong(std::string s) { long_ = std::move(s); }
  const std::string& Example() const { return example_; }
  void SetExample(std::string s) { example_ = std::move(s); }
  // When set on the root, --version prints it through the version template.
  const std::string& Version() const { return version_; }
  void SetVersion(std::string v) { version_ = std::move(v); }

  bool Hidden() const { return hidden_; }

  // Leaves " [flags]" out of the usage line.
  bool DisableFlagsInUseLine() const { return no_flags_in_use_line_; }
  void SetDisableFlagsInUseLine(bool d) { no_flags_in_use_line_ = d; }
  void SetHidden(bool h) { hidden_ = h; }

  // No usage text after an error of this command or any below it.
  bool SilenceUsage() const { return silence_usage_; }
  void SetSilenceUsage(bool s) { silence_usage_ = s; }
  // The action has reported its error itself; Execute only returns it.
  bool SilenceErrors() const { return silence_errors_; }
  void SetSilenceErrors(bool s) { silence_errors_ = s; }

  const std::vector<std::string>& ValidArgs() const { return valid_args_; }
  void SetValidArgs(std::vector<std::string> v) { valid_args_ = std::move(v); }
  void SetArgs(ArgsFunc rule) { args_rule_ = std::move(rule); }

  // The action; a command without one prints its help when run.
  void SetRun(RunFunc run) { run_ = std::move(run); }
  bool Runnable() const { return static_cast<bool>(run_); }

  // Help and version rendering. The help template receives the command and the
  // standard help text (long or short text, then the usage text).
  using HelpTemplate = std::function<std::string(const Command&, const std::string& standard)>;
  void SetHelpTemplate(HelpTemplate t) { help_template_ = std::move(t); }
  using VersionTemplate = std::function<std::string(const Command&)>;
  void SetVersionTemplate(VersionTemplate t) { version_template_ = std::move(t); }

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  Command& AddCommand(std::unique_ptr<Command> child);
  // Children sorted by name.
  std::vector<const Command*> Commands() const;
  std::vector<Command*> Commands();
  Command* Parent() { return parent_; }
  const Command* Parent() const { return parent_; }
  const Command& Root() const;
  Command* Find(std::string_view name);
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasAvailableSubCommands() const;
  // Shown in lists, help and generated documents.
  bool IsAvailable() const;

  // "quarn storage export".
  std::string CommandPath() const;
  // The command path followed by what the usage line has after the name.
  std::string UseLine() const;

  std::string UsageString() const;
  std::string StandardHelp() const;
  std::string HelpString() const;
  std::string VersionString() const;

  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& Out() const;
  std::ostream& Err() const;

  // Runs the command line args (without the program path) from this command.
  // Parser errors and unsilenced action errors are printed as "Error: ..." on the
  // error stream; the error is returned in every case.
  Error Execute(const std::vector<std::string>& args);

 private:
  void EnsureDefaultFlags();
  void EnsureHelpCommand();
  Error ExecuteFound(Command& cmd, const std::vector<std::string>& args);
  bool UsageSilenced() const;
  bool ErrorsSilenced() const;

  std::string use_, short_, long_, example_, version_;
  bool hidden_ = false, silence_usage_ = false, silence_errors_ = false;
  bool no_flags_in_use_line_ = false;
  std::vector<std::string> valid_args_;
  ArgsFunc args_rule_;
  RunFunc run_;
  HelpTemplate help_template_;
  VersionTemplate version_template_;
  FlagSet flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace cli
