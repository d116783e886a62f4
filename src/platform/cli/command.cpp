/*
 * Runs a command line against a tree of commands and renders its help texts. Execute walks the
 * words down the tree, gathers flags and leftover words, and hands them to ExecuteFound, which
 * parses them, answers help and version requests, checks the arguments and calls the action.
 * Parents own their children, and children point back to find paths, output streams and help
 * templates. The help command and the default flags are added only on execution, after the
 * application has set up its own.
 */
#include "platform/cli/command.h"

#include <algorithm>
#include <iostream>

#include "platform/errors/errorf.h"
#include "platform/text/format.h"

namespace cli {
namespace {

// Recognised by name in IsAvailable and UsageString, so the use line given in EnsureHelpCommand
// must begin with this word.
constexpr std::string_view kHelpCommandName = "help";

std::string TrimRight(std::string_view s) {
  std::size_t end = s.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

// Whether the word after a flag is that flag's value ("--config x", "-c x").
bool TakesNextWord(const FlagSet& fs, std::string_view arg) {
  if (arg.starts_with("--")) {
    if (arg.find('=') != std::string_view::npos) return false;
    const Flag* f = fs.Lookup(arg.substr(2));
    // An unknown flag claims no value, so the word after it is still tried as a command name.
    return f && !f->value->IsBoolFlag();
  }
  // Only the bare two-character form can take the next word; in "-cx" more text already follows
  // the letter.
  if (arg.size() != 2) return false;
  const Flag* f = fs.LookupShorthand(arg.substr(1, 1));
  return f && !f->value->IsBoolFlag();
}

Error UnknownCommand(const Command& cmd, std::string_view word) {
  return Errorf("unknown command %q for %q\nRun '%s --help' for usage.", word, cmd.CommandPath(),
                cmd.CommandPath());
}

}  // namespace

ArgsFunc NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Error {
    if (!args.empty()) return UnknownCommand(cmd, args[0]);
    return {};
  };
}

ArgsFunc ExactArgs(std::size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() != n) return Errorf("accepts %d arg(s), received %d", n, args.size());
    return {};
  };
}

// An empty argument list passes, so a required argument needs ExactArgs beside this rule.
ArgsFunc OnlyValidArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Error {
    for (const std::string& a : args) {
      const auto& valid = cmd.ValidArgs();
      if (std::find(valid.begin(), valid.end(), a) == valid.end()) {
        return Errorf("invalid argument %q for %q", a, cmd.CommandPath());
      }
    }
    return {};
  };
}

// Rules run in the order given and the first error wins: with ExactArgs(1) before OnlyValidArgs(),
// two bad words are reported as a wrong count.
ArgsFunc MatchAll(std::vector<ArgsFunc> rules) {
  return [rules = std::move(rules)](const Command& cmd,
                                    const std::vector<std::string>& args) -> Error {
    for (const auto& rule : rules) QUARN_RETURN_IF_ERROR(rule(cmd, args));
    return {};
  };
}

Command::Command(std::string use) : use_(std::move(use)) {}

std::string Command::Name() const {
  std::size_t start = use_.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  std::size_t end = use_.find(' ', start);
  return use_.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Takes ownership. The returned reference stays good when more children are added, because the
// vector moves only the pointers.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::vector<const Command*> Command::Commands() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<Command*> Command::Commands() {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Looks at direct children only, hidden ones included; of two with the same name, the one added
// first is found.
Command* Command::Find(std::string_view name) {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

bool Command::IsAvailable() const {
  if (hidden_) return false;
  // The help command is listed by name but is no command of its own for
  // generated documents.
  if (parent_ && Name() == kHelpCommandName) return false;
  // This and HasAvailableSubCommands call each other down the tree, so a group without an action
  // is available as soon as one command below it is.
  return Runnable() || HasAvailableSubCommands();
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + TrimRight(use_) : TrimRight(use_);
  if (!no_flags_in_use_line_ && flags_.HasVisibleFlags() &&
      line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (HasAvailableSubCommands()) out += "\n  " + CommandPath() + " [command]";
  if (!example_.empty()) out += "\n\nExamples:\n" + example_;
  if (HasAvailableSubCommands()) {
    out += "\n\nAvailable Commands:";
    // The widest listed name sets the column: with "run" and "export" pad is 6, so "run" is
    // followed by five spaces and "export" by two.
    std::size_t pad = 0;
    auto listed = [](const Command* c) { return c->IsAvailable() || c->Name() == kHelpCommandName; };
    for (const Command* c : Commands()) {
      if (listed(c)) pad = std::max(pad, c->Name().size());
    }
    for (const Command* c : Commands()) {
      if (!listed(c)) continue;
      std::string name = c->Name();
      out += "\n  " + name + std::string(pad - name.size() + 2, ' ') + c->Short();
    }
  }
  if (flags_.HasVisibleFlags()) out += "\n\nFlags:\n" + TrimRight(flags_.FlagUsages());
  if (HasAvailableSubCommands()) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += '\n';
  return out;
}

std::string Command::StandardHelp() const {
  std::string out;
  std::string text = TrimRight(long_.empty() ? short_ : long_);
  if (!text.empty()) out += text + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

std::string Command::HelpString() const {
  for (const Command* c = this; c; c = c->parent_) {
    // The nearest template up the tree applies, but it receives the command being described, not
    // the one that holds the template.
    if (c->help_template_) return c->help_template_(*this, StandardHelp());
  }
  return StandardHelp();
}

std::string Command::VersionString() const {
  if (version_template_) return version_template_(*this);
  return Name() + " version " + version_ + "\n";
}

std::ostream& Command::Out() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::Err() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}

bool Command::UsageSilenced() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->silence_usage_) return true;
  }
  return false;
}

// Unlike UsageSilenced, this asks only the command itself and the root; a setting on a command
// between them does not count.
bool Command::ErrorsSilenced() const { return silence_errors_ || Root().silence_errors_; }

void Command::EnsureDefaultFlags() {
  if (!flags_.Lookup("help")) {
    // If the application already uses the short letter, the flag is added with its long name only.
    // The lookup above also makes repeated calls harmless.
    flags_.Bool("help", flags_.LookupShorthand("h") ? "" : "h", false, "help for " + Name());
  }
  if (!parent_ && !version_.empty() && !flags_.Lookup("version")) {
    flags_.Bool("version", flags_.LookupShorthand("v") ? "" : "v", false,
                "version for " + Name());
  }
}

void Command::EnsureHelpCommand() {
  if (children_.empty() || Find(kHelpCommandName)) return;
  auto help = std::make_unique<Command>("help [command]");
  help->SetShort("Help about any command");
  help->SetLong("Help provides help for any command in the application.\nSimply type " +
                Name() + " help [path to command] for full details.");
  help->SetRun([](Command& self, const std::vector<std::string>& args) -> Error {
    // self is the help command, so the search for the topic starts at the command that owns it.
    Command* target = self.parent_;
    for (const std::string& word : args) {
      Command* next = target->Find(word);
      if (!next) {
        self.Out() << "Unknown help topic " << text::Quote(text::Sprintf("%v", args)) << "\n";
        self.Out() << target->UsageString();
        return {};
      }
      target = next;
    }
    // ExecuteFound has added default flags to the help command, not to the target, whose page
    // would otherwise lack its --help entry.
    target->EnsureDefaultFlags();
    self.Out() << target->HelpString();
    return {};
  });
  AddCommand(std::move(help));
}

Error Command::Execute(const std::vector<std::string>& args) {
  EnsureHelpCommand();
  // Find the command the words name; flags may stand anywhere.
  Command* cmd = this;
  std::vector<std::string> rest;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      // The value is taken along so that it is not mistaken for a command: in "--config run", run
      // stays a value. The lookup uses the flags of the command reached so far.
      if (TakesNextWord(cmd->flags_, a) && i + 1 < args.size()) rest.push_back(args[++i]);
      ++i;
      continue;
    }
    Command* next = cmd->Find(a);
    if (!next) break;
    cmd = next;
    ++i;
  }
  // The first word that names no child ends the search, and the rest follows unchanged. For
  // "storage -q export a b", with -q a bool flag, the command is export and rest is -q, a, b.
  rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ExecuteFound(*cmd, rest);
}

Error Command::ExecuteFound(Command& cmd, const std::vector<std::string>& args) {
  cmd.EnsureDefaultFlags();
  bool from_action = false;
  Error err = [&]() -> Error {
    QUARN_RETURN_IF_ERROR(cmd.flags_.Parse(args));
    // Help is answered before the argument rule, so --help works even when required arguments are
    // missing.
    if (auto help = cmd.flags_.GetBool("help"); help.ok() && *help) {
      cmd.Out() << cmd.HelpString();
      return {};
    }
    if (!cmd.parent_ && !cmd.version_.empty()) {
      if (auto v = cmd.flags_.GetBool("version"); v.ok() && *v) {
        cmd.Out() << cmd.VersionString();
        return {};
      }
    }
    const std::vector<std::string>& positional = cmd.flags_.Args();
    // A rule replaces the default check. Without one, a command with children treats a leftover
    // word as a mistyped command, while a leaf accepts any words.
    if (cmd.args_rule_) {
      QUARN_RETURN_IF_ERROR(cmd.args_rule_(cmd, positional));
    } else if (cmd.HasSubCommands() && !positional.empty()) {
      return UnknownCommand(cmd, positional[0]);
    }
    if (!cmd.Runnable()) {
      cmd.Out() << cmd.HelpString();
      return {};
    }
    // Set just before the action runs, so that errors from parsing and argument checks can be told
    // from the action's own.
    from_action = true;
    return cmd.run_(cmd, positional);
  }();
  if (!err) return err;
  // Silencing covers action errors only; parse and argument errors are still printed. Usage
  // follows just those, since it would not help with a failed action.
  if (!(from_action && cmd.ErrorsSilenced())) {
    cmd.Err() << "Error: " << err.Message() << "\n";
    if (!from_action && !cmd.UsageSilenced()) cmd.Err() << cmd.UsageString();
  }
  return err;
}

}  // namespace cli
