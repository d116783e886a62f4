/*
 * Implements the environ, adapt, validate and fmt subcommands and registers them together with
 * manpage and completion. Each handler returns an exit code paired with an error, and failures use
 * code 1. adapt and validate resolve the input path through configFileWithRespectToDefault, load
 * --envfile variables before any configuration is processed, and strip "@id" members before a
 * strict decode. fmt picks its path by its own rules and works on text alone, without decoding or
 * provisioning. RegisterConfigCommands ties the handlers to flag sets whose names must match the
 * strings the handlers look up.
 */
#include "cmd/config_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "cmd/completion.h"
#include "cmd/envfile.h"
#include "cmd/manpage.h"
#include "cmd/watcher.h"
#include "platform/errors/errorf.h"
#include "platform/json/json.h"
#include "platform/textdiff/textdiff.h"
#include "quarn/config.h"
#include "quarn/config_tree.h"
#include "quarn/lifecycle.h"
#include "quarn/logging.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnconfig.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/formatter.h"

namespace quarncmd {

namespace {

// Shared by adapt and validate for the case where configFileWithRespectToDefault succeeds but
// returns an empty path.
constexpr const char* kNoInputFile =
    "input file required when there is no Quarnfile in current directory (use --config flag)";

// Binary mode keeps the bytes exactly as stored, which matters to fmt because it compares the
// input with its formatted form. An empty file gives an empty string, not an error.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return out;
}

// Blocks until end of input and keeps every byte, including newlines and whitespace, because the
// iterators bypass formatted extraction.
std::string ReadStdin() {
  return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
}

// Decodes strictly and provisions without starting.
Error DecodeAndValidate(std::string_view json_doc) {
  auto cfg = std::make_shared<quarn::Config>();
  if (Error err = quarn::StrictUnmarshalJSON(json_doc, *cfg); err) return Errorf("decoding config: %v", err);
  return quarn::Validate(cfg);
}

}  // namespace

Result<std::string> configFileWithRespectToDefault(const logger::Logger& log, const std::string& config_flag) {
  // An explicit value is returned unchecked, so a missing file is reported later by whoever opens
  // it. This also lets "-" through for adapt, which treats it as standard input.
  if (!config_flag.empty()) return config_flag;
  struct stat st{};
  if (::stat("Quarnfile", &st) == 0) {
    log.Info("using adjacent Quarnfile");
    return std::string("Quarnfile");
  }
  // Only ENOENT means there is no default file. Another stat failure, such as EACCES, becomes an
  // error, since the file may exist and saying "no input" would mislead. The empty string returned
  // below is a success value, so callers must test for it separately from ok().
  if (errno != ENOENT) return Errorf("checking for default Quarnfile: stat Quarnfile: %s", std::strerror(errno));
  return std::string();
}

std::pair<int, Error> cmdEnviron(Flags flags) {
  // Runs before printing so that variables taken from the files show up in the listing.
  if (Error err = handleEnvFileFlag(flags); err) return {1, err};
  printEnvironment();
  return {0, {}};
}

// Turns the input into JSON in a fixed order: resolve the path, load the environment files, find
// the adapter, read, adapt, print, log warnings, then optionally validate. A failure up to and
// including the indentation step leaves stdout empty; a validation failure comes after the JSON
// has been written.
std::pair<int, Error> cmdAdaptConfig(Flags flags) {
  auto input = configFileWithRespectToDefault(quarn::Log(), flags.String("config"));
  if (!input.ok()) return {1, input.error()};
  if (input->empty()) return {1, errors::New(kNoInputFile)};
  // Must come before Adapt and Validate so that both run with the extra variables already in the
  // process environment.
  if (Error err = handleEnvFileFlag(flags); err) return {1, err};
  const std::string adapter_name = flags.String("adapter");
  // The registered default is "quarnfile", so this is reached when the user passes an empty name
  // explicitly.
  if (adapter_name.empty()) {
    return {1, errors::New("adapter name is required (use --adapt flag or leave unspecified for default)")};
  }
  std::shared_ptr<quarnconfig::Adapter> adapter = quarnconfig::GetAdapter(adapter_name);
  if (!adapter) return {1, Errorf("unrecognized config adapter: %s", adapter_name)};

  std::string body;
  // "-" selects standard input here, so a file really named "-" has to be given as "./-".
  if (*input == "-") {
    body = ReadStdin();
  } else {
    auto read = ReadFile(*input);
    if (!read.ok()) return {1, Errorf("reading input file: %v", read.error())};
    body = *std::move(read);
  }
  // Tells the adapter which name to use when it reports positions; for standard input that name is
  // "-". The value must stay a std::string, because an adapter that extracts it with any_cast
  // needs the exact type.
  quarnconfig::Options opts{{"filename", *input}};
  quarnconfig::AdaptResult adapted = adapter->Adapt(body, &opts);
  if (adapted.err) return {1, adapted.err};
  std::string out = adapted.json;
  if (flags.Bool("pretty")) {
    // out still holds the compact JSON at this point, so it is emptied before Indent writes the
    // indented form into it. adapted.json stays compact and is what validation uses later.
    out.clear();
    if (Error err = json::Indent(out, adapted.json, "", "\t"); err) return {1, err};
  }
  // Flushed before the warnings are logged and before validation, so the document is complete on
  // stdout whatever happens next.
  std::cout << out << "\n" << std::flush;

  logger::Logger log = quarn::Log().Named(adapter_name);
  for (const warning::Warning& w : adapted.warnings) {
    // A directive name is put in front when there is one: Directive "root" with Message "unused"
    // logs "root: unused", and an empty Directive logs just "unused".
    std::string msg = w.Directive.empty() ? w.Message : w.Directive + ": " + w.Message;
    log.Warn(msg, logger::String("file", w.File), logger::Int("line", w.Line));
  }
  // Warnings do not affect the exit code; without --validate the command succeeds once the JSON is
  // printed.
  if (!flags.Bool("validate")) return {0, {}};
  // "@id" members are not config fields; a strict decode would refuse every config that
  // uses them, so they are removed first as validate does.
  std::string stripped = quarn::RemoveMetaFields(adapted.json);
  // Decoding and validating are spelled out here instead of calling DecodeAndValidate, so that a
  // provisioning failure carries the "validation: " prefix. The adapt tests check both prefixes.
  auto cfg = std::make_shared<quarn::Config>();
  if (Error err = quarn::StrictUnmarshalJSON(stripped, *cfg); err) return {1, Errorf("decoding config: %v", err)};
  if (Error err = quarn::Validate(cfg); err) return {1, Errorf("validation: %v", err)};
  return {0, {}};
}

// Loads through LoadConfig instead of reading and adapting by hand, so an empty adapter name is
// passed on for LoadConfig to deal with. Nothing is printed on stdout by this handler until every
// step has passed.
std::pair<int, Error> cmdValidateConfig(Flags flags) {
  if (Error err = handleEnvFileFlag(flags); err) return {1, err};
  auto input = configFileWithRespectToDefault(quarn::Log(), flags.String("config"));
  if (!input.ok()) return {1, input.error()};
  // Without this check the empty path would go to LoadConfig as if it were a real input.
  if (input->empty()) return {1, errors::New(kNoInputFile)};
  auto loaded = LoadConfig(*input, flags.String("adapter"));
  if (!loaded.ok()) return {1, loaded.error()};
  // The "@id" members have to go before the strict decode inside DecodeAndValidate, which would
  // reject them as unknown fields.
  std::string stripped = quarn::RemoveMetaFields(loaded->json);
  if (Error err = DecodeAndValidate(stripped); err) return {1, err};
  std::cout << "Valid configuration\n" << std::flush;
  return {0, {}};
}

// Every line in the diff gets a two-character marker and its own newline. Text ending in a newline
// has an empty last line after splitting, so comparing "x\n" with itself gives "  x\n  \n".
std::string FormatLineDiff(std::string_view input, std::string_view formatted) {
  std::string out;
  for (const textdiff::Line& l : textdiff::Diff(textdiff::SplitLines(input), textdiff::SplitLines(formatted))) {
    out += l.op == textdiff::Op::kCommon ? "  " : l.op == textdiff::Op::kDelete ? "- " : "+ ";
    out += l.text;
    out += '\n';
  }
  return out;
}

// Formats one input and either rewrites the file or prints a preview. The preview doubles as a
// check, since it exits with 1 when the input was not already formatted.
std::pair<int, Error> cmdFmt(Flags flags) {
  const std::vector<std::string>& args = flags.Args();
  const std::string config_flag = flags.String("config");
  // The path may come from one argument or from --config, but not both, so "fmt a b" and "fmt
  // --config a b" are both refused.
  if (args.size() > 1 || (!args.empty() && !config_flag.empty())) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return {1, Errorf("fmt does not support multiple files %s %s", config_flag, joined)};
  }
  // Precedence is argument, then --config, then "Quarnfile". Unlike adapt, nothing tests whether
  // the default exists, so its absence shows up as an open error from ReadFile.
  std::string file = !args.empty() ? args[0] : !config_flag.empty() ? config_flag : "Quarnfile";
  // This branch returns before the overwrite, diff and formatting checks, so piped input is
  // printed formatted and does not exit with 1 merely for being unformatted.
  if (file == "-") {
    std::string in = ReadStdin();
    if (std::cin.bad()) return {1, Errorf("reading stdin: %v", errors::New("read error"))};
    std::cout << quarnfile::Format(in) << std::flush;
    return {0, {}};
  }
  auto read = ReadFile(file);
  if (!read.ok()) return {1, Errorf("reading input file: %v", read.error())};
  const std::string& input = *read;
  // The full result is in memory before the overwrite branch opens the same file with trunc, which
  // would otherwise destroy the input still being read.
  const std::string formatted = quarnfile::Format(input);

  if (flags.Bool("overwrite")) {
    // Replaces the content in place; a file that has to be created is private to the user.
    struct stat st{};
    // Must be taken before the ofstream below, because opening it creates a missing file and the
    // answer would then be yes every time. An existing file is truncated in place and keeps its
    // mode.
    const bool exists = ::stat(file.c_str(), &st) == 0;
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f) return {1, Errorf("overwriting formatted file: open %s: %s", file, std::strerror(errno))};
    f << formatted;
    // Closing pushes out buffered data, so a late write failure, such as a full disk, is visible
    // in the stream state tested next.
    f.close();
    if (!f) return {1, Errorf("overwriting formatted file: write %s: %s", file, std::strerror(errno))};
    if (!exists) ::chmod(file.c_str(), 0600);
    // Returning here gives --overwrite precedence over --diff and skips the unformatted-input
    // error, because the file now holds the formatted text.
    return {0, {}};
  }
  if (flags.Bool("diff")) {
    std::cout << FormatLineDiff(input, formatted);
  } else {
    std::cout << formatted;
  }
  std::cout << std::flush;
  // Runs after the preview has been flushed, so the user gets the output as well as the first
  // position that differs. It compares the original input, not the formatted text.
  if (auto w = quarnfile::FormattingDifference(file, input)) {
    return {1, Errorf("%s:%d: Quarnfile input is not formatted; Tip: use '--overwrite' to update your Quarnfile "
                      "in-place instead of previewing it. Consult '--help' for more options",
                      w->File, w->Line)};
  }
  return {0, {}};
}

namespace {

std::shared_ptr<cli::FlagSet> NewFlags(const std::string& name) { return std::make_shared<cli::FlagSet>(name); }

}  // namespace

// Commands are described in two styles: the first four supply a flag set and a handler, while
// manpage and completion leave both null and supply only a SetupFunc that configures the command.
void RegisterConfigCommands() {
  {
    auto f = NewFlags("environ");
    f->StringList("envfile", "", {}, "Environment file(s) to load");
    RegisterCommand({
        .Name = "environ",
        .Usage = "[--envfile <path>]",
        .Short = "Prints the environment",
        .Long = "\nPrints the environment as seen by this Quarn process.\n\n"
                "The environment includes variables set in the system. If your Quarn\n"
                "configuration uses environment variables (e.g. \"{env.VARIABLE}\") then\n"
                "this command can be useful for verifying that the variables will have\n"
                "the values you expect in your config.\n\n"
                "If --envfile is specified, an environment file with environment variables\n"
                "in the KEY=VALUE format will be loaded into the Quarn process.",
        .Flags = f,
        .Func = cmdEnviron,
        .SetupFunc = nullptr,
    });
  }
  {
    // The names declared here are the keys cmdAdaptConfig looks up, so renaming a flag means
    // changing both places.
    auto f = NewFlags("adapt");
    f->String("config", "c", "", "Configuration file to adapt (required)");
    f->String("adapter", "a", "quarnfile", "Name of config adapter");
    f->Bool("pretty", "p", false, "Format the output for human readability");
    f->Bool("validate", "", false, "Validate the output");
    f->StringList("envfile", "", {}, "Environment file(s) to load");
    RegisterCommand({
        .Name = "adapt",
        .Usage = "--config <path> [--adapter <name>] [--pretty] [--validate] [--envfile <path>]",
        .Short = "Adapts a configuration to Quarn's native JSON",
        .Long = "\nAdapts a configuration to Quarn's native JSON config structure and writes the\n"
                "output to stdout, along with any warnings to stderr.\n\n"
                "If --pretty is specified, the output will be formatted with indentation for\n"
                "human readability.\n\n"
                "If --validate is used, the adapted config will be checked for validity.\n"
                "If the config is invalid, this command will exit with a non-zero exit code.",
        .Flags = f,
        .Func = cmdAdaptConfig,
        .SetupFunc = nullptr,
    });
  }
  {
    auto f = NewFlags("validate");
    f->String("config", "c", "", "Input configuration file");
    // Defaults to empty, unlike adapt's "quarnfile", so LoadConfig can tell that no adapter was
    // requested.
    f->String("adapter", "a", "", "Name of config adapter");
    f->StringList("envfile", "", {}, "Environment file(s) to load");
    RegisterCommand({
        .Name = "validate",
        .Usage = "--config <path> [--adapter <name>] [--envfile <path>]",
        .Short = "Tests whether a configuration file is valid",
        .Long = "\nLoads and provisions the provided config, but does not start running it.\n"
                "This reveals any errors with the configuration through the loading and\n"
                "provisioning stages.",
        .Flags = f,
        .Func = cmdValidateConfig,
        .SetupFunc = nullptr,
    });
  }
  {
    auto f = NewFlags("fmt");
    // The empty default is how cmdFmt recognises that the flag was not given, both for its
    // one-file check and for falling back to "Quarnfile".
    f->String("config", "c", "", "Configuration file");
    f->Bool("overwrite", "w", false, "Overwrite the input file with the results");
    f->Bool("diff", "d", false, "Print the differences between the input file and the formatted output");
    RegisterCommand({
        .Name = "fmt",
        .Usage = "[--overwrite] [--diff] [<path>]",
        .Short = "Formats a Quarnfile",
        .Long = "\nFormats the Quarnfile by adding proper indentation and spaces to improve\n"
                "human readability. It prints the result to stdout.\n\n"
                "If --overwrite is specified, the output will be written to the config file\n"
                "directly instead of printing it.\n\n"
                "If --diff is specified, the output will be compared against the input, and\n"
                "lines will be prefixed with '-' and '+' where they differ. Note that\n"
                "unchanged lines are prefixed with two spaces for alignment, and that this\n"
                "is not a valid patch format.\n\n"
                "If you wish you use stdin instead of a regular file, use - as the path.\n"
                "When reading from stdin, the --overwrite flag has no effect: the result\n"
                "is always printed to stdout.",
        .Flags = f,
        .Func = cmdFmt,
        .SetupFunc = nullptr,
    });
  }
  RegisterCommand({
      .Name = "manpage",
      .Usage = "--directory <path>",
      .Short = "Generates the manual pages for Quarn commands",
      .Long = "\nGenerates the manual pages for Quarn commands into the designated directory\n"
              "tagged into section 8 (System Administration).\n\n"
              "The manual page files are generated into the directory specified by the\n"
              "argument of --directory. If the directory does not exist, it will be created.",
      .Flags = nullptr,
      .Func = nullptr,
      .SetupFunc = SetupManpage,
  });
  RegisterCommand({
      .Name = "completion",
      .Usage = "[bash|zsh|fish|powershell]",
      .Short = "Generate completion script",
      .Long = "To load completions:\n\n"
              "Bash:\n\n"
              "  $ source <(quarn completion bash)\n\n"
              "  # To load completions for each session, execute once:\n"
              "  # Linux:\n"
              "  $ quarn completion bash > /etc/bash_completion.d/quarn\n\n"
              "Zsh:\n\n"
              "  $ quarn completion zsh > \"${fpath[1]}/_quarn\"\n\n"
              "Fish:\n\n"
              "  $ quarn completion fish | source\n"
              "  $ quarn completion fish > ~/.config/fish/completions/quarn.fish\n\n"
              "PowerShell:\n\n"
              "  PS> quarn completion powershell | Out-String | Invoke-Expression\n",
      .Flags = nullptr,
      .Func = nullptr,
      .SetupFunc = SetupCompletion,
  });
}

}  // namespace quarncmd
