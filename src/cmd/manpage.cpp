/*
 * Writes roff manual pages from the command tree. GenManPage builds the text of one command in
 * memory, passing free text through Roff and the .TH arguments through Quoted; GenManTree walks
 * the subcommands and writes one file per page. SetupManpage ties this to a command that takes an
 * output directory, creates it and starts at the root of the tree. The directory has to exist
 * before GenManTree runs, as that opens files without creating their parent.
 */
#include "cmd/manpage.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cmd/command.h"
#include "platform/errors/errorf.h"

namespace quarncmd {

namespace {

// Escapes text for roff: backslashes, hyphens (so they print as ASCII minus) and
// lines that would otherwise start a request.
std::string Roff(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  // The first character counts as a line start, since callers may place the text right after a
  // newline. A dot there becomes "\&." in the output, where \& prints nothing but keeps roff from
  // seeing a request.
  bool line_start = true;
  for (char c : s) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// For request arguments, where a plain quote would end the argument early; \(dq prints one
// instead.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') {
      out += "\\(dq";
    } else if (c == '\\') {
      out += "\\e";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

std::string Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %Y", &tm);
  return buf;
}

// Serves both the file names and the references between pages, so the two agree: the path "quarn
// run" gives "quarn-run".
std::string Dashed(const cli::Command& cmd) {
  std::string path = cmd.CommandPath();
  for (char& c : path) {
    if (c == ' ') c = '-';
  }
  return path;
}

void AppendFlags(std::string& out, const cli::FlagSet& flags) {
  flags.VisitAll([&out](const cli::Flag& f) {
    if (f.hidden) return;
    out += ".TP\n";
    std::string head;
    if (!f.shorthand.empty()) head += "\\fB\\-" + Roff(f.shorthand) + "\\fP, ";
    head += "\\fB\\-\\-" + Roff(f.name) + "\\fP";
    // Boolean flags show no default. For the others an empty default prints as a pair of quotes,
    // so the equals sign is not left bare.
    if (!f.value || !f.value->IsBoolFlag()) head += "=" + Roff(f.default_value.empty() ? "\"\"" : f.default_value);
    out += head + "\n" + Roff(f.usage) + "\n";
  });
}

}  // namespace

std::string GenManPage(const cli::Command& cmd, const ManHeader& header) {
  std::string out;
  const std::string date = header.date.empty() ? Today() : header.date;
  out += ".TH " + Quoted(header.title) + " " + Quoted(header.section) + " " + Quoted(date) + " " +
         Quoted(header.title) + " " + Quoted(header.title) + "\n";
  // No hyphenation and left alignment, so roff adds neither hyphens nor stretched blanks to flags
  // and paths.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + Roff(Dashed(cmd)) + " \\- " + Roff(cmd.Short()) + "\n";
  out += ".SH SYNOPSIS\n\\fB" + Roff(cmd.UseLine()) + "\\fP\n";
  // Trimming matters because a long text may begin with a newline, as those in run.cpp do, which
  // would put a blank line under .PP.
  std::string desc = Trimmed(cmd.Long().empty() ? cmd.Short() : cmd.Long());
  if (!desc.empty()) out += ".SH DESCRIPTION\n.PP\n" + Roff(desc) + "\n";
  // AppendFlags drops hidden flags, so a command with no others would get a heading with nothing
  // below it.
  if (cmd.Flags().HasVisibleFlags()) {
    out += ".SH OPTIONS\n";
    AppendFlags(out, cmd.Flags());
  }
  if (std::string ex = Trimmed(cmd.Example()); !ex.empty()) {
    // .nf keeps the line breaks of the example, which roff would otherwise join into a paragraph.
    out += ".SH EXAMPLE\n.PP\n.RS\n.nf\n" + Roff(ex) + "\n.fi\n.RE\n";
  }
  std::vector<std::string> see;
  if (cmd.Parent()) see.push_back(Dashed(*cmd.Parent()));
  for (const cli::Command* c : cmd.Commands()) {
    if (c->IsAvailable()) see.push_back(Dashed(*c));
  }
  if (!see.empty()) {
    out += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < see.size(); ++i) {
      out += "\\fB" + Roff(see[i]) + "(" + Roff(header.section) + ")\\fP";
      out += i + 1 < see.size() ? ",\n" : "\n";
    }
  }
  return out;
}

// Children are written before the command itself, and the first error ends the walk, leaving
// earlier pages on disk. Only children are checked for availability; the starting command is not
// filtered.
Error GenManTree(const cli::Command& cmd, const ManHeader& header, const std::string& dir) {
  for (const cli::Command* c : cmd.Commands()) {
    if (!c->IsAvailable()) continue;
    QUARN_RETURN_IF_ERROR(GenManTree(*c, header, dir));
  }
  const std::string path = (std::filesystem::path(dir) / (Dashed(cmd) + "." + header.section)).string();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Errorf("open %s: %s", path, std::strerror(errno));
  f << GenManPage(cmd, header);
  // Closing flushes the buffer, so a failed write shows in the stream state tested next; the
  // destructor would swallow it.
  f.close();
  if (!f) return Errorf("write %s: %s", path, std::strerror(errno));
  return {};
}

void SetupManpage(cli::Command& cmd) {
  cmd.Flags().String("directory", "o", "", "The output directory where the manpages are generated");
  cli::Command* self = &cmd;
  // Captures a bare pointer, so the command must stay at its address until it runs. Root is asked
  // for only then, which takes in commands added to the tree after this set-up.
  cmd.SetRun(WrapCommandFunc([self](Flags flags) -> std::pair<int, Error> {
    std::string dir = flags.String("directory");
    while (!dir.empty() && std::isspace(static_cast<unsigned char>(dir.front()))) dir.erase(0, 1);
    while (!dir.empty() && std::isspace(static_cast<unsigned char>(dir.back()))) dir.pop_back();
    if (dir.empty()) return {3, errors::New("designated output directory and specified section are required")};
    std::error_code ec;
    const bool created = std::filesystem::create_directories(dir, ec);
    if (ec) return {3, Errorf("mkdir %s: %s", dir, ec.message())};
    // An existing directory keeps its permissions; a new one gets 0755.
    if (created) std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    if (Error err = GenManTree(self->Root(), ManHeader{}, dir); err) return {3, err};
    return {0, {}};
  }));
}

}  // namespace quarncmd
