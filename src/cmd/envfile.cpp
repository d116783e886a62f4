/*
 * Reads KEY=VALUE files into the process environment and prints that environment.
 * handleEnvFileFlag splits the flag values into paths, loadEnvFromFile parses each file completely
 * before setting anything, and parseEnvFile does the text handling line by line. The shared state
 * is the process environment itself: variables already present are kept, so earlier files take
 * precedence over later ones.
 */
#include "cmd/envfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/errors/errorf.h"
#include "platform/sysinfo/cpu.h"
#include "platform/text/format.h"
#include "quarn/dirs.h"
#include "quarn/lifecycle.h"
#include "quarn/version.h"

// Declared outside the namespace because it is the C library's global variable; inside quarncmd it
// would name a different one.
extern char** environ;

namespace quarncmd {

namespace {

// The limit includes the newline, so the longest accepted line has 65535 characters.
constexpr std::size_t kMaxLine = 64 * 1024;

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// One line without its end; false at the end of the input.
Result<bool> ReadLine(std::istream& in, std::string& line) {
  line.clear();
  // A last line without a newline is still returned as a line; getline fails only when nothing at
  // all could be extracted. The bad() test then separates a read failure from a normal end.
  if (!std::getline(in, line)) {
    if (in.bad()) return errors::New("read error");
    return false;
  }
  if (line.size() + 1 > kMaxLine) return errors::New("bufio.Scanner: token too long");
  // Drops one carriage return so that files with CRLF line ends parse the same as those with LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Continues after the inserted text, so a replacement that contains the pattern is not matched
// again. The pattern must not be empty, or the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Where a comment starts in a value: outside quotes only, so a quoted "#" stays.
std::size_t CommentStart(std::string_view v) {
  char quote = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote) {
      // Inside quotes a backslash hides the next character, so \" does not close the value. For "a
      // # b" # c the quote opens at 0 and closes at 6, and the result is 8, the second "#".
      if (c == '\\' && i + 1 < v.size()) {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      if (i == 0) quote = c;  // only a value that begins with a quote is quoted
    } else if (c == '#') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Builds the whole map or returns the first error with its line number. A value that opens with a
// quote may run over several lines, and lineno advances with those too. When a key repeats, the
// last one wins.
Result<std::map<std::string, std::string>> parseEnvFile(std::istream& in) {
  std::map<std::string, std::string> env;
  std::string raw;
  int64_t lineno = 0;
  for (;;) {
    auto more = ReadLine(in, raw);
    if (!more.ok()) return more.error();
    if (!*more) break;
    ++lineno;
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first "=", so A=b=c gives key A and value b=c.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Errorf("can't parse line %d; line should be in KEY=VALUE format", lineno);
    }
    std::string key(line.substr(0, eq));
    std::string val(line.substr(eq + 1));
    // Removed before the checks below, so "export =1" is reported as an empty key and the space
    // after "export" does not count as whitespace in the key.
    if (key.starts_with("export ")) key.erase(0, 7);
    if (key.empty()) return Errorf("missing or empty key on line %d", lineno);
    if (key.find(' ') != std::string::npos) return Errorf("invalid key on line %d: contains whitespace: %s", lineno, key);
    if (!val.empty() && (val.front() == ' ' || val.front() == '\t')) {
      return Errorf("invalid value on line %d: whitespace before value: '%s'", lineno, val);
    }
    // A comment ends the value, but a "#" inside quotes is part of the value.
    if (std::size_t c = CommentStart(val); c != std::string::npos) {
      val.erase(c);
      while (!val.empty() && (val.back() == ' ' || val.back() == '\t')) val.pop_back();
    }
    if (!val.empty() && (val.front() == '"' || val.front() == '\'')) {
      const char q = val.front();
      const std::string qs(1, q);
      const std::string esc = std::string("\\") + q;
      // The minimum length keeps a lone opening quote from also counting as the closing one: the
      // first line needs two characters, a continuation line only one.
      auto ends_with_quote = [&](const std::string& l, std::size_t min_len) {
        return l.size() >= min_len && l.back() == q && !(l.size() >= 2 && l[l.size() - 2] == '\\');
      };
      // For A="x followed by y" the value grows from "x to "x, newline, y", and stripping the
      // outer quotes leaves x and y on two lines. Continuation lines are not trimmed or searched
      // for comments, so their indentation and "#" characters are kept.
      if (!ends_with_quote(val, 2)) {
        for (;;) {
          ReplaceAll(val, esc, qs);
          std::string next;
          auto got = ReadLine(in, next);
          if (!got.ok()) return got.error();
          if (!*got) break;
          ++lineno;
          ReplaceAll(next, esc, qs);
          val += "\n";
          val += next;
          if (ends_with_quote(next, 1)) break;
        }
      }
      if (!val.empty() && val.front() == q) val.erase(0, 1);
      if (!val.empty() && val.back() == q) val.pop_back();
    }
    env[key] = val;
  }
  return env;
}

Error loadEnvFromFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("reading environment file: %v", errors::New(text::Sprintf("open %s: %s", path, std::strerror(errno))));
  // Parsing finishes before the first setenv, so a malformed file changes nothing in the
  // environment.
  auto env = parseEnvFile(f);
  if (!env.ok()) return Errorf("parsing environment file: %v", env.error());
  for (const auto& [k, v] : *env) {
    // A variable set to an empty string also counts as present and is kept.
    if (std::getenv(k.c_str()) != nullptr) continue;  // the environment wins over the file
    if (::setenv(k.c_str(), v.c_str(), 1) != 0) {
      return Errorf("setting environment variables: %v", errors::New(std::strerror(errno)));
    }
  }
  // Placed after the loop so that the recomputation sees the new variables.
  quarn::RecomputeDirectoryDefaults();
  return {};
}

// Accepts both repeated flags and comma-separated lists, and stops at the first failing file;
// variables from files already loaded stay set.
Error handleEnvFileFlag(Flags flags) {
  auto list = flags.FlagSet().GetStringList("envfile");
  if (!list.ok()) return Errorf("reading envfile flag: %v", list.error());
  for (const std::string& value : *list) {
    std::size_t i = 0;
    // With "a,b" the start index goes 0, 2, 4 and the loop stops past the size of 3. Empty pieces,
    // as in "a,,b" or after a trailing comma, are skipped.
    while (i <= value.size()) {
      std::size_t comma = value.find(',', i);
      if (comma == std::string::npos) comma = value.size();
      std::string path = value.substr(i, comma - i);
      i = comma + 1;
      if (path.empty()) continue;
      if (Error err = loadEnvFromFile(path); err) return Errorf("loading additional environment variables: %v", err);
    }
  }
  return {};
}

void printEnvironment() {
  std::string home = quarn::homeDirUnsafe();
  if (home.empty()) home = ".";
  auto data = quarn::AppDataDir();
  auto cfg = quarn::AppConfigDir();
  std::cout << "quarn.HomeDir=" << home << "\n";
  // A directory that cannot be determined prints as an empty value, so the rest of the listing
  // still appears.
  std::cout << "quarn.AppDataDir=" << (data.ok() ? *data : "") << "\n";
  std::cout << "quarn.AppConfigDir=" << (cfg.ok() ? *cfg : "") << "\n";
  std::cout << "quarn.ConfigAutosavePath=" << quarn::ConfigAutosavePath() << "\n";
  std::cout << "quarn.Version=" << quarn::Version().full << "\n";
  std::cout << "runtime.GOOS=linux\n";
#if defined(__x86_64__)
  std::cout << "runtime.GOARCH=amd64\n";
#elif defined(__aarch64__)
  std::cout << "runtime.GOARCH=arm64\n";
#else
  std::cout << "runtime.GOARCH=unknown\n";
#endif
#if defined(__clang__)
  std::cout << "runtime.Compiler=clang\n";
#else
  std::cout << "runtime.Compiler=gcc\n";
#endif
  std::cout << "runtime.NumCPU=" << sysinfo::NumCPU() << "\n";
  std::cout << "runtime.GOMAXPROCS=" << sysinfo::NumCPU() << "\n";
  std::cout << "runtime.Version=" << __VERSION__ << "\n";
  std::error_code ec;
  // The error_code overload does not throw, so a deleted working directory is shown as an error
  // entry in the listing.
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    std::cout << "os.Getwd=<error: " << ec.message() << ">\n\n";
  } else {
    std::cout << "os.Getwd=" << cwd.string() << "\n\n";
  }
  // The array ends with a null pointer, and the pointer itself can be null after clearenv, so both
  // are tested.
  for (char** e = environ; e && *e; ++e) std::cout << *e << "\n";
  std::cout.flush();
}

}  // namespace quarncmd
