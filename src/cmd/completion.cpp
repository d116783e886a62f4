/*
 * Writes completion scripts for bash, zsh, fish and PowerShell from the parser's command tree.
 * Tree flattens the available commands into a list of Nodes, parents first, and each generator
 * turns that list into script text. The bash, zsh and PowerShell scripts follow the typed words to
 * a known command path and offer what belongs to it; the fish script attaches a condition to each
 * suggestion instead. SetupCompletion picks the generator by the command's argument. The tree is
 * read when the command runs, so newly registered commands appear without changes here.
 */
#include "cmd/completion.h"

#include <vector>

#include "platform/errors/errorf.h"

namespace quarncmd {

namespace {

struct FlagInfo {
  std::string name;
  std::string shorthand;
  std::string usage;
  // False for boolean flags and for help. It decides whether the word after the flag is completed
  // as a file name.
  bool takes_value = true;
};

struct Candidate {
  std::string word;
  std::string description;
};

// One available command with what may follow it on the command line.
struct Node {
  std::string path;                   // "quarn storage export"
  // For "quarn storage export" this holds just "storage". Fish conditions test the words after the
  // program name, so the root must stay out.
  std::vector<std::string> parents;   // names of the commands above, root excluded
  std::string name;
  std::vector<Candidate> words;       // sub-commands and valid arguments
  std::vector<FlagInfo> flags;
};

// Adds cmd, then its available descendants, depth first. The parents are passed by value so that
// each branch extends its own copy. Availability is tested on children only, so the command passed
// in at the top is included in any case.
void Collect(const cli::Command& cmd, std::vector<std::string> parents, std::vector<Node>& out) {
  Node n;
  n.path = cmd.CommandPath();
  n.parents = parents;
  n.name = cmd.Name();
  for (const cli::Command* c : cmd.Commands()) {
    if (c->IsAvailable()) n.words.push_back({c->Name(), c->Short()});
  }
  for (const std::string& a : cmd.ValidArgs()) n.words.push_back({a, ""});
  cmd.Flags().VisitAll([&n](const cli::Flag& f) {
    if (f.hidden) return;
    // A flag without a value object counts as taking a value.
    n.flags.push_back({f.name, f.shorthand, f.usage, !(f.value && f.value->IsBoolFlag())});
  });
  // The parser adds --help to every command when it runs.
  if (!cmd.Flags().Lookup("help")) n.flags.push_back({"help", "", "help for " + cmd.Name(), false});
  // Stored before the recursion, so a parent precedes its children. The node is moved from here
  // and must not be used below.
  out.push_back(std::move(n));
  // The root has no parent, so its name does not enter the chain.
  if (cmd.Parent()) parents.push_back(cmd.Name());
  for (const cli::Command* c : cmd.Commands()) {
    if (c->IsAvailable()) Collect(*c, parents, out);
  }
}

std::vector<Node> Tree(const cli::Command& root) {
  std::vector<Node> out;
  Collect(root, {}, out);
  return out;
}

// Makes a name usable in a shell function name: "my-app" becomes "my_app". The cast is needed
// because isalnum is undefined for negative char values.
std::string Ident(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// Inside single quotes of POSIX shells.
std::string Sq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single-quoted string cannot contain its own quote, so this closes it, adds an escaped
      // quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Descriptions sit on one line of the script. Without a line break find gives npos, and substr
// then returns the whole text.
std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// Each word is preceded by a blank, as in " --fast -f". The bash generator relies on that when it
// looks for a flag with blanks on both sides.
std::string FlagWords(const Node& n, bool only_value_flags) {
  std::string out;
  for (const FlagInfo& f : n.flags) {
    if (only_value_flags && !f.takes_value) continue;
    out += " --" + f.name;
    if (!f.shorthand.empty()) out += " -" + f.shorthand;
  }
  return out;
}

// One case arm per command path, quoted so that the shell matches it literally. The text from body
// must end with a line break, because the closing ";;" is appended directly.
std::string CaseArms(const std::vector<Node>& nodes, const std::function<std::string(const Node&)>& body) {
  std::string out;
  for (const Node& n : nodes) out += "    " + Sq(n.path) + ")\n" + body(n) + "      ;;\n";
  return out;
}

std::string PathWalk(const std::vector<Node>& nodes, const std::string& indent) {
  // Known command paths, so arguments and flag values do not count as sub-commands.
  std::string known;
  // Gives alternatives such as 'quarn'|'quarn fmt'. After "quarn fmt", the word "x.json" would
  // make "quarn fmt x.json", which is not listed, so cmdpath stays at "quarn fmt".
  for (const Node& n : nodes) known += (known.empty() ? "" : "|") + Sq(n.path);
  return indent + "case \"$cmdpath $w\" in\n" + indent + "  " + known + ") cmdpath=\"$cmdpath $w\" ;;\n" +
         indent + "esac\n";
}

}  // namespace

std::string GenBashCompletion(const cli::Command& root) {
  const std::vector<Node> nodes = Tree(root);
  const std::string fn = "__" + Ident(root.Name()) + "_complete";
  std::string s = "# bash completion for " + root.Name() + "\n";
  s += fn + "() {\n";
  s += "  local cur prev cmdpath w i words=\"\" flags=\"\" valued=\"\"\n";
  s += "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "  prev=\"\"\n";
  s += "  [ \"$COMP_CWORD\" -gt 0 ] && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "  cmdpath=" + Sq(root.Name()) + "\n";
  // Starts after the program name and stops before the word under the cursor, which is still
  // incomplete.
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    w=\"${COMP_WORDS[i]}\"\n";
  s += "    case \"$w\" in -*) continue ;; esac\n";
  s += PathWalk(nodes, "    ");
  s += "  done\n";
  s += "  case \"$cmdpath\" in\n";
  // The blank appended to valued lets the last flag match too, since the script searches for the
  // previous word with a blank on each side.
  s += CaseArms(nodes, [](const Node& n) {
    std::string words;
    for (const Candidate& c : n.words) words += (words.empty() ? "" : " ") + c.word;
    return "      words=" + Sq(words) + "\n      flags=" + Sq(FlagWords(n, false)) + "\n      valued=" +
           Sq(FlagWords(n, true) + " ") + "\n";
  });
  s += "  esac\n";
  // After a flag that takes a value, fall back to file names.
  s += "  if [ -n \"$prev\" ] && [[ \"$prev\" == -* ]] && [[ \"$valued\" == *\" $prev \"* ]]; then\n";
  // An empty reply together with "-o default" in the complete line makes bash fall back to its own
  // file name completion.
  s += "    COMPREPLY=()\n    return 0\n  fi\n";
  s += "  if [[ \"$cur\" == -* ]]; then\n";
  s += "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  s += "  else\n";
  s += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  s += "  fi\n";
  s += "  return 0\n";
  s += "}\n";
  s += "complete -o default -F " + fn + " " + root.Name() + "\n";
  return s;
}

std::string GenZshCompletion(const cli::Command& root) {
  const std::vector<Node> nodes = Tree(root);
  const std::string fn = "_" + Ident(root.Name());
  // _describe splits an entry at the first plain colon into word and description, so a colon
  // inside a command word needs a backslash.
  auto esc_colon = [](std::string_view v) {
    std::string out;
    for (char c : v) {
      if (c == ':') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  std::string s = "#compdef " + root.Name() + "\n# zsh completion for " + root.Name() + "\n\n";
  s += fn + "() {\n";
  s += "  local cmdpath w i\n  local -a cmds flags\n";
  s += "  cmdpath=" + Sq(root.Name()) + "\n";
  // Zsh arrays count from 1, so the program name is words[1] and the first argument is words[2].
  s += "  for ((i = 2; i < CURRENT; i++)); do\n";
  s += "    w=\"${words[i]}\"\n";
  s += "    case \"$w\" in -*) continue ;; esac\n";
  s += PathWalk(nodes, "    ");
  s += "  done\n";
  s += "  case \"$cmdpath\" in\n";
  s += CaseArms(nodes, [&](const Node& n) {
    std::string out = "      cmds=(";
    for (const Candidate& c : n.words) {
      out += " " + Sq(esc_colon(c.word) + (c.description.empty() ? "" : ":" + FirstLine(c.description)));
    }
    out += " )\n      flags=(";
    for (const FlagInfo& f : n.flags) {
      out += " " + Sq("--" + f.name + ":" + FirstLine(f.usage));
      if (!f.shorthand.empty()) out += " " + Sq("-" + f.shorthand + ":" + FirstLine(f.usage));
    }
    return out + " )\n";
  });
  s += "  esac\n";
  s += "  if [[ \"${words[CURRENT]}\" == -* ]]; then\n";
  s += "    _describe -t flags 'flag' flags\n";
  // A command with neither sub-commands nor fixed arguments has an empty cmds and completes file
  // names instead.
  s += "  elif (( ${#cmds} )); then\n";
  s += "    _describe -t commands 'command' cmds\n";
  s += "  else\n";
  s += "    _files\n";
  s += "  fi\n";
  s += "}\n\n";
  // Covers both ways of loading. Autoloaded by zsh, the file itself runs as the function and must
  // complete at once; sourced from a start-up file, it only registers the function with compdef.
  s += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n  " + fn + " \"$@\"\nelse\n  compdef " + fn + " " +
       root.Name() + "\nfi\n";
  return s;
}

std::string GenFishCompletion(const cli::Command& root) {
  const std::vector<Node> nodes = Tree(root);
  const std::string name = root.Name();
  std::string s = "# fish completion for " + name + "\n";
  // Turns file names off for the whole program; flags that take a value turn them on again below
  // with -F.
  s += "complete -c " + name + " -f\n";
  for (const Node& n : nodes) {
    // The condition under which we are at this command: its parents were seen and none
    // of its own sub-commands yet.
    std::string cond;
    if (n.parents.empty() && n.path == name) {
      cond = "__fish_use_subcommand";
    } else {
      std::vector<std::string> chain = n.parents;
      chain.push_back(n.name);
      // For "quarn storage export" this gives "__fish_seen_subcommand_from storage; and
      // __fish_seen_subcommand_from export".
      for (const std::string& p : chain) cond += (cond.empty() ? "" : "; and ") + ("__fish_seen_subcommand_from " + p);
      std::string subs;
      for (const Candidate& c : n.words) subs += " " + c.word;
      // Stops the suggestions once one of the node's own words is present. Fixed arguments count
      // as well, so after "bash" the other shells are no longer offered.
      if (!subs.empty()) cond += "; and not __fish_seen_subcommand_from" + subs;
    }
    for (const Candidate& c : n.words) {
      s += "complete -c " + name + " -n " + Sq(cond) + " -a " + Sq(c.word);
      if (!c.description.empty()) s += " -d " + Sq(FirstLine(c.description));
      s += "\n";
    }
    for (const FlagInfo& f : n.flags) {
      s += "complete -c " + name + " -n " + Sq(cond) + " -l " + f.name;
      if (!f.shorthand.empty()) s += " -s " + f.shorthand;
      if (f.takes_value) s += " -r -F";
      if (!f.usage.empty()) s += " -d " + Sq(FirstLine(f.usage));
      s += "\n";
    }
  }
  return s;
}

std::string GenPowerShellCompletion(const cli::Command& root) {
  const std::vector<Node> nodes = Tree(root);
  // PowerShell doubles a quote inside single quotes: it's becomes 'it''s'.
  auto ps = [](std::string_view v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    }
    return out + "'";
  };
  std::string s = "# powershell completion for " + root.Name() + "\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + ps(root.Name()) + " -ScriptBlock {\n";
  s += "  param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "  $known = @{\n";
  for (const Node& n : nodes) {
    s += "    " + ps(n.path) + " = @(";
    bool first = true;
    auto add = [&](const std::string& word, const std::string& desc) {
      // The second text is the tooltip. CompletionResult rejects an empty one, so the word itself
      // stands in when there is no description.
      s += std::string(first ? "" : ", ") + "@(" + ps(word) + ", " + ps(desc.empty() ? word : FirstLine(desc)) + ")";
      first = false;
    };
    for (const Candidate& c : n.words) add(c.word, c.description);
    for (const FlagInfo& f : n.flags) add("--" + f.name, f.usage);
    s += ")\n";
  }
  s += "  }\n";
  s += "  $path = " + ps(root.Name()) + "\n";
  s += "  foreach ($e in ($commandAst.CommandElements | Select-Object -Skip 1)) {\n";
  s += "    $t = $e.ToString()\n";
  s += "    if ($e.Extent.StartOffset -ge $cursorPosition) { break }\n";
  s += "    if ($t -eq $wordToComplete) { break }\n";
  s += "    if ($t -like '-*') { continue }\n";
  // The path grows only when the longer one is a known command, so arguments and flag values leave
  // it unchanged.
  s += "    if ($known.ContainsKey(\"$path $t\")) { $path = \"$path $t\" }\n";
  s += "  }\n";
  s += "  foreach ($c in $known[$path]) {\n";
  s += "    if ($c[0] -like \"$wordToComplete*\") {\n";
  s += "      [System.Management.Automation.CompletionResult]::new($c[0], $c[0], 'ParameterValue', $c[1])\n";
  s += "    }\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

// Sets the argument rules and the action itself, without WrapCommandFunc. An error therefore goes
// to the parser unlogged, and as a plain error gives exit code 1.
void SetupCompletion(cli::Command& cmd) {
  cmd.SetValidArgs({"bash", "zsh", "fish", "powershell"});
  // Exactly one argument from the list above is accepted, which makes args.at(0) valid in the
  // action. A shell added to that list also needs a branch there, or it ends in the "unsupported
  // shell" error.
  cmd.SetArgs(cli::MatchAll({cli::ExactArgs(1), cli::OnlyValidArgs()}));
  cmd.SetDisableFlagsInUseLine(true);
  cmd.SetRun([](cli::Command& self, const std::vector<std::string>& args) -> Error {
    // Starts from the root and not from this command, so the script covers the whole program.
    const cli::Command& root = self.Root();
    const std::string& shell = args.at(0);
    std::string script;
    if (shell == "bash") {
      script = GenBashCompletion(root);
    } else if (shell == "zsh") {
      script = GenZshCompletion(root);
    } else if (shell == "fish") {
      script = GenFishCompletion(root);
    } else if (shell == "powershell") {
      script = GenPowerShellCompletion(root);
    } else {
      return Errorf("unsupported shell %q", shell);
    }
    self.Out() << script;
    // Flushed before the stream is tested, so that a write failing only when the buffer is emptied
    // is reported too.
    self.Out().flush();
    if (!self.Out()) return errors::New("writing completion script failed");
    return {};
  });
}

}  // namespace quarncmd
