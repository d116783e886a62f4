// The import directive: snippets and files (paths or globs), with arguments and blocks.

#include <fcntl.h>
#include <glob.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/slashpath/slashpath.h"
#include "platform/text/format.h"
#include "quarnconfig/quarnfile/log.h"
#include "quarnconfig/quarnfile/parser.h"

namespace quarnfile {

namespace {

// An OS error as Go prints a path error: "op path: reason".
Error pathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // The cast matters: tolower is undefined for a negative char other than EOF.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return errors::New(text::Sprintf("%s %s: %s", op, path, reason));
}

// The slash stays in the piece given to Clean, so "/main" passes "/" on and not an empty string. A
// bare name has the directory ".".
std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slashpath::Clean(path.substr(0, slash + 1));
}

// Parses a signed 64-bit decimal with an optional sign. An empty string, a lone sign, a character
// that is not a digit, or an overflow returns false and leaves out untouched.
bool atoiGo(std::string_view s, long long& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so v never exceeds 2^63. With v at 922337203685477580 a next digit
    // of 8 passes and gives exactly 2^63, while 9 is refused.
    if (v > (static_cast<unsigned long long>(INT64_MAX) + 1 - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  // The loop admits 2^63, which only the negative side can hold.
  if (!neg && v > static_cast<unsigned long long>(INT64_MAX)) return false;
  // Negating while still unsigned lets 2^63 become the lowest value without signed overflow.
  out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

// Writes the chain as a bracketed list of quoted strings, outermost bracket included even when
// empty: "[]" for no entries.
std::string chainField(const std::vector<std::string>& chain) {
  std::string out = "[";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += ",";
    out += text::Quote(chain[i]);
  }
  return out + "]";
}

void warnNamed(std::string message) { logWarn({"quarnfile", std::move(message), {}}); }

// The pattern is compiled on the first call and then shared. The outer group captures the whole
// hit, which argValue needs to tell a full match from a partial one.
const RE2& argsDotRe() {
  static const RE2 re("(args\\.(.+))");
  return re;
}
const RE2& argsBracketRe() {
  static const RE2 re("(args\\[(.+)\\])");
  return re;
}

// The value of an import-argument placeholder key, or none when the key is not one.
std::optional<std::string> argValue(std::string_view key, const std::vector<std::string>& args) {
  const std::string count = std::to_string(args.size());
  re2::StringPiece whole, index;
  if (RE2::PartialMatch(key, argsDotRe(), &whole, &index)) {
    // PartialMatch is not anchored, so the hit must cover the key from end to end. For "x.args.0"
    // it covers only "args.0", and the placeholder stays as written.
    if (whole.data() != key.data() || whole.size() != key.size()) return std::nullopt;
    const std::string idx(index.data(), index.size());
    long long n;
    if (!atoiGo(idx, n)) {
      warnNamed("Placeholder {args." + idx + "} has an invalid index");
      return std::nullopt;
    }
    // The lower bound is needed because "-1" parses as a valid number.
    if (n >= 0 && n < static_cast<long long>(args.size())) {
      warnNamed("Placeholder {args." + idx + "} deprecated, use {args[" + idx + "]} instead");
      return args[n];
    }
    warnNamed("Placeholder {args." + idx + "} index is out of bounds, only " + count + " argument(s) exist");
    return std::nullopt;
  }
  if (RE2::PartialMatch(key, argsBracketRe(), &whole, &index)) {
    if (whole.data() != key.data() || whole.size() != key.size()) return std::nullopt;
    const std::string idx(index.data(), index.size());
    // A range can expand only when it is the whole token, which parseVariadic handles before
    // replaceArgs is called. In a token such as "x{args[0:2]}" it is reported and left in place.
    if (idx.find(':') != std::string::npos) {
      warnNamed("Variadic placeholder {args[" + idx + "]} must be a token on its own");
      return std::nullopt;
    }
    long long n;
    if (!atoiGo(idx, n)) {
      warnNamed("Placeholder {args[" + idx + "]} has an invalid index");
      return std::nullopt;
    }
    if (n >= 0 && n < static_cast<long long>(args.size())) return args[n];
    warnNamed("Placeholder {args[" + idx + "]} index is out of bounds, only " + count + " argument(s) exist");
  }
  return std::nullopt;
}

// Fills known argument placeholders; everything else, backslashes included, stays
// as written, because the text is expanded again later by the module that reads it.
std::string replaceArgs(const std::string& in, const std::vector<std::string>& args) {
  if (in.find_first_of("{}") == std::string::npos) return in;
  std::string out;
  out.reserve(in.size());
  std::size_t last = 0;
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A brace after a backslash does not open a placeholder.
    if (in[i] != '{' || (i > 0 && in[i - 1] == '\\')) continue;
    std::size_t j = in.find('}', i + 1);
    while (j != std::string::npos && in[j - 1] == '\\' && j != n - 1) j = in.find('}', j + 1);
    if (j == std::string::npos) continue;
    std::optional<std::string> value = argValue(std::string_view(in).substr(i + 1, j - i - 1), args);
    // The scan goes on just after this opening brace, not after the closing one, so an inner
    // placeholder still gets its turn: in "{a{args[0]}}" the outer key fails and the inner one is
    // filled.
    if (!value) continue;
    // Copies the text since the last replacement, then the value. For "a-{args[0]}-b" with the
    // argument x, i is 2 and j is 10: "a-" and "x" are written, last becomes 11, and the final
    // append adds "-b". The value itself is not scanned again.
    out.append(in, last, i - last);
    out += *value;
    last = j + 1;
    i = j;
  }
  out.append(in, last, std::string::npos);
  return out;
}

void warnVariadic(const Token& tok, std::string message) {
  logWarn({"quarnfile",
           std::move(message),
           {{"file", tok.File + ":" + std::to_string(tok.Line)}, {"import_chain", chainField(tok.imports)}}});
}

// Accepts a token that is exactly one "{args[from:to]}" and yields a half-open range. On false,
// start and end are untouched and the caller passes the token to replaceArgs.
bool parseVariadic(const Token& tok, std::size_t count, std::size_t& start, std::size_t& end) {
  const std::string& s = tok.Text;
  // Eight is the length of "{args[]}", so the prefix and suffix cannot overlap and the subtraction
  // below cannot wrap.
  if (s.size() < 8 || s.compare(0, 6, "{args[") != 0 || s.compare(s.size() - 2, 2, "]}") != 0) return false;
  const std::string inner = s.substr(6, s.size() - 8);
  if (inner.empty()) {
    warnVariadic(tok, "Placeholder " + s + " cannot have an empty index");
    return false;
  }
  const std::size_t colon = inner.find(':');
  // A single index is no range; replaceArgs deals with it.
  if (colon == std::string::npos) return false;
  const std::string from = inner.substr(0, colon), to = inner.substr(colon + 1);
  // Catches two placeholders in one token. "{args[0]}{args[1:2]}" has the right start and end, but
  // the part before the colon contains a closing brace.
  if (from.find('}') != std::string::npos || to.find('{') != std::string::npos) return false;
  // A missing bound means the first or the last end of the list: with three arguments "1:" gives 1
  // to 3.
  long long a = 0, b = static_cast<long long>(count);
  if (!from.empty() && !atoiGo(from, a)) {
    warnVariadic(tok, "Variadic placeholder " + s + " has an invalid start index");
    return false;
  }
  if (!to.empty() && !atoiGo(to, b)) {
    warnVariadic(tok, "Variadic placeholder " + s + " has an invalid end index");
    return false;
  }
  // Equal bounds are allowed and give an empty range, so ":" without arguments makes the token
  // vanish.
  if (a < 0 || a > b || b > static_cast<long long>(count)) {
    warnVariadic(tok, "Variadic placeholder " + s + " indices are out of bounds, only " +
                          std::to_string(count) + " argument(s) exist");
    return false;
  }
  start = static_cast<std::size_t>(a);
  end = static_cast<std::size_t>(b);
  return true;
}

// Decodes whole characters, so white space beyond ASCII counts too. Empty text gives true.
bool onlySpace(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!IsSpaceRune(DecodeRune(s, pos))) return false;
  }
  return true;
}

std::size_t countOf(std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

}  // namespace

Result<std::string> fastAbs(const std::string& path) {
  if (!path.empty() && path[0] == '/') return slashpath::Clean(path);
  char buf[4096];
  // Also reached when the working directory does not fit in the buffer.
  if (!::getcwd(buf, sizeof buf)) return pathError("getwd", "", errno);
  return slashpath::Clean(std::string(buf) + "/" + path);
}

// Incoming edges go as well, so no edge is left pointing at a name that is gone.
void importGraph::removeNode(const std::string& name) {
  nodes_.erase(name);
  edges_.erase(name);
  for (auto& [from, tos] : edges_) tos.erase(std::remove(tos.begin(), tos.end(), name), tos.end());
}

Error importGraph::addEdge(const std::string& from, const std::string& to) {
  if (!exists(from) || !exists(to)) return errors::New("one of the nodes does not exist");
  // The arguments are swapped on purpose: a new edge closes a loop when its source can already be
  // reached from its target. With a to b and b to c in place, adding c to a searches from a,
  // reaches c and is refused. A node importing itself is refused too.
  if (willCycle(to, from)) return Errorf("a cycle of imports exists between %s and %s", from, to);
  auto& list = edges_[from];
  if (std::find(list.begin(), list.end(), to) == list.end()) list.push_back(to);
  return {};
}

// Stops at the first refused edge and keeps those added before it; doImport then removes the
// target nodes, which clears them.
Error importGraph::addEdges(const std::string& from, const std::vector<std::string>& tos) {
  for (const auto& to : tos) QUARN_RETURN_IF_ERROR(addEdge(from, to));
  return {};
}

bool importGraph::willCycle(const std::string& from, const std::string& to) const {
  if (from == to) return true;
  std::set<std::string> visited;
  std::vector<std::string> stack{from};
  while (!stack.empty()) {
    std::string node = std::move(stack.back());
    stack.pop_back();
    // Two parents can push the same node before it is first visited, so the check is repeated
    // here.
    if (!visited.insert(node).second) continue;
    if (node == to) return true;
    auto it = edges_.find(node);
    if (it == edges_.end()) continue;
    for (const auto& next : it->second) {
      if (!visited.count(next)) stack.push_back(next);
    }
  }
  return false;
}

// The counters behind these limits sit in the import graph, which expandImportsInBlock hands on to
// its inner parser, so nested expansion draws on the same budget.
constexpr int kMaxImports = 10000;
constexpr std::size_t kMaxTokens = 200000;
// Limits the summed work, not the size at one moment. Each splice adds the full list length, so
// with 100000 tokens in the list about twenty imports use it up.
constexpr std::size_t kMaxSpliceWork = 2000000;

// Replaces the directive under the cursor, with its arguments and block, by the tokens of a
// snippet or of files. The order is: read the directive, gather the tokens, check for loops, fill
// placeholders, splice. On success the cursor stands where "import" was, so the caller must handle
// that token before advancing; this is how nested imports get expanded. A nesting_level above 0
// turns off the recognition of snippet definitions.
Error parser::doImport(int nesting_level) {
  if (++importGraph_->imports_done > kMaxImports) {
    return d.Errf("too many imports: more than %d in one configuration, possibly an endless loop", kMaxImports);
  }
  // Taken before NextArg moves the cursor; the splice begins here.
  const int import_at = d.Cursor();
  if (!d.NextArg()) return d.ArgErr();
  const std::string pattern = d.Val();
  if (pattern.empty()) return d.Err("Import requires a non-empty filepath");
  const std::vector<std::string> args = d.RemainingArgs();

  std::vector<Token> block_tokens;
  const int level = d.Nesting();
  while (d.NextBlock(level)) block_tokens.push_back(d.GetToken());
  // The block is copied (and mapped) once more below.
  importGraph_->splice_work += 3 * block_tokens.size();
  if (importGraph_->splice_work > kMaxSpliceWork) {
    return d.Errf("configuration too large after imports: more than %d tokens or too many imports of large "
                  "texts, possibly an endless loop",
                  kMaxTokens);
  }

  // Maps the first word of each entry in the block to the tokens after it, for the "{blocks.key}"
  // placeholders.
  std::map<std::string, std::vector<Token>> block_map;
  if (!block_tokens.empty()) {
    Dispenser bd(block_tokens);
    while (bd.Next()) {
      if (bd.GetToken().IsOpenBrace()) return d.Err("anonymous blocks are not supported");
      std::string key = bd.Val();
      std::vector<Token> value = bd.RemainingArgsAsTokens();
      const int inner = bd.Nesting();
      while (bd.NextBlock(inner)) value.push_back(bd.GetToken());
      // A repeated key replaces the earlier entry.
      block_map[key] = std::move(value);
    }
  }

  std::vector<Token> imported;
  std::vector<std::string> nodes;
  // A defined snippet wins over a file of the same name.
  if (auto it = definedSnippets->find(pattern); it != definedSnippets->end()) {
    imported = it->second;
    // The node is the file plus the snippet name, the same form that importing_node takes below,
    // so that loops through snippets are found.
    if (!imported.empty()) nodes.push_back(imported[0].File + ":" + imported[0].snippetName);
  } else {
    // Relative patterns start from the directory of the file holding the directive, not from the
    // working directory: "sites/a" in /etc/q/main becomes /etc/q/sites/a.
    const std::string importing_file = d.File();
    Result<std::string> abs = fastAbs(importing_file);
    if (!abs.ok()) return d.Errf("Failed to get absolute path of file: %s: %v", importing_file, abs.error());
    const std::string full = !pattern.empty() && pattern[0] == '/'
                                 ? pattern
                                 : slashpath::Clean(dirOf(*abs) + "/" + pattern);
    if (countOf(full, '*') > 1 || countOf(full, '?') > 1 ||
        (full.find('[') != std::string::npos && full.find(']') != std::string::npos)) {
      return d.Errf("Glob pattern may only contain one wildcard (*), but has others: %s", full);
    }
    std::vector<std::string> matches;
    if (full.find_first_of("*?[\\") == std::string::npos) {
      // lstat also accepts a dangling link, which then fails on opening with the reason given.
      struct stat st;
      if (::lstat(full.c_str(), &st) == 0) matches.push_back(full);
    } else {
      if (full.find('[') != std::string::npos) {
        return d.Errf("Failed to use import pattern %s: %v", pattern, errors::New("syntax error in pattern"));
      }
      glob_t g{};
      // GLOB_PERIOD lets wildcards match names with a leading dot; which of them to keep is
      // decided below. A non-zero result leaves matches empty.
      const int rc = ::glob(full.c_str(), GLOB_PERIOD, nullptr, &g);
      if (rc == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) {
          std::string m = g.gl_pathv[i];
          const std::string base = m.substr(m.rfind('/') + 1);
          if (base != "." && base != "..") matches.push_back(std::move(m));
        }
      }
      ::globfree(&g);
      // glob orders by locale; plain byte order makes the import order the same everywhere.
      std::sort(matches.begin(), matches.end());
    }
    if (matches.empty()) {
      // A missing plain file is an error, whereas a wildcard without matches only logs a warning.
      if (full.find_first_of("*?[]") == std::string::npos) {
        struct stat st;
        if (::stat(full.c_str(), &st) != 0 && errno != ENOENT) {
          return d.Errf("Failed to import file %s: %v", pattern, pathError("stat", full, errno));
        }
        return d.Errf("File to import not found: %s", pattern);
      }
      logWarn({"", "No files matching import glob pattern", {{"pattern", pattern}}});
    } else {
      const std::string last_elem = full.substr(full.rfind('/') + 1);
      const bool hide_dot = !last_elem.empty() && last_elem[0] == '*';
      for (const std::string& m : matches) {
        if (hide_dot && m[m.rfind('/') + 1] == '.') continue;
        Result<std::vector<Token>> toks = doSingleImport(m);
        if (!toks.ok()) return toks.error();
        imported.insert(imported.end(), std::make_move_iterator(toks->begin()),
                        std::make_move_iterator(toks->end()));
        nodes.push_back(m);
      }
    }
  }

  // Refuse imports that would loop.
  const Token end_tok = d.GetToken();
  std::string importing_node = end_tok.File;
  if (!end_tok.snippetName.empty()) importing_node += ":" + end_tok.snippetName;
  importGraph_->addNode(importing_node);
  importGraph_->addNodes(nodes);
  // Imported tokens keep their own File, and that is what exposes loops: once A has imported B, an
  // "import A" among B's tokens has B as its source, and the edge from B to A is refused.
  if (Error err = importGraph_->addEdges(importing_node, nodes)) {
    importGraph_->removeNodes(nodes);
    return d.WrapErr(err);
  }

  auto tooLarge = [this] {
    return d.Errf("configuration too large after imports: more than %d tokens or too many imports of large "
                  "texts, possibly an endless loop",
                  kMaxTokens);
  };
  std::vector<Token> copied;
  copied.reserve(imported.size());
  // These four follow the copied tokens to spot "(name) {" at the top level. The placeholders in
  // such a definition stay as they are, to be filled when that snippet is itself imported.
  int brace_level = nesting_level;
  int position = 0;
  bool snippet_name_seen = false;
  bool copying_snippet = false;
  for (std::size_t i = 0; i < imported.size(); ++i) {
    // Copies cost their import chains too, which grow with every nested import.
    importGraph_->splice_work += 1 + imported[i].imports.size();
    if (importGraph_->splice_work > kMaxSpliceWork) return tooLarge();
    Token tok = imported[i];
    if (tok.snippetName.empty()) {
      tok.imports.push_back(text::Sprintf("%s:%d (import)", end_tok.File, end_tok.Line));
    } else {
      tok.imports.push_back(text::Sprintf("%s:%d (import %s)", end_tok.File, end_tok.Line, tok.snippetName));
    }
    if (!copying_snippet && brace_level == 0) {
      // The empty check protects copied.back(), since earlier tokens may have expanded to nothing.
      if (i == 0 || copied.empty() || isNextOnNewLine(copied.back(), tok)) {
        position = 0;
      } else {
        ++position;
      }
      if (position == 0 && tok.Text.size() >= 3 && tok.Text.front() == '(' && tok.Text.back() == ')') {
        snippet_name_seen = true;
      }
    }
    if (tok.IsOpenBrace()) {
      // For "(s) {" the name has position 0 and the brace position 1, which starts verbatim
      // copying until the matching close.
      if (position == 1 && snippet_name_seen && brace_level == 0) {
        copying_snippet = true;
        snippet_name_seen = false;
      }
      ++brace_level;
    } else if (tok.IsCloseBrace()) {
      if (brace_level == 1 && copying_snippet) copying_snippet = false;
      --brace_level;
    }

    if (copying_snippet) {
      copied.push_back(std::move(tok));
      continue;
    }
    // The block's tokens go in unchanged: they belong to the importing side, so args are not
    // filled into them. Without a block the token disappears.
    if (tok.Text == "{block}") {
      copied.insert(copied.end(), block_tokens.begin(), block_tokens.end());
      continue;
    }
    // Nine is the length of "{blocks.}". For "{blocks.header}" the key is the 15 - 9 = 6
    // characters from offset 8. An unknown key removes the token.
    if (tok.Text.size() >= 9 && tok.Text.compare(0, 8, "{blocks.") == 0 && tok.Text.back() == '}') {
      auto it = block_map.find(tok.Text.substr(8, tok.Text.size() - 9));
      if (it != block_map.end()) copied.insert(copied.end(), it->second.begin(), it->second.end());
      continue;
    }
    std::size_t start = 0, end = 0;
    if (parseVariadic(tok, args.size(), start, end)) {
      // Each argument becomes a token of its own that keeps the placeholder's file, line and
      // import chain.
      for (std::size_t k = start; k < end; ++k) {
        Token arg = tok;
        arg.Text = args[k];
        copied.push_back(std::move(arg));
      }
      continue;
    }
    tok.Text = replaceArgs(tok.Text, args);
    copied.push_back(std::move(tok));
  }

  // Splice: the directive's tokens are replaced by the imported ones.
  std::vector<Token>& tokens = d.MutableTokens();
  // Both limits are tested before the erase, so a refused import leaves the list as it was.
  importGraph_->splice_work += tokens.size() + copied.size();
  if (tokens.size() + copied.size() > kMaxTokens || importGraph_->splice_work > kMaxSpliceWork) return tooLarge();
  const int after = d.Cursor() + 1;
  // In place: no new buffer for the whole list on every import.
  const int end_at = std::min(after, static_cast<int>(tokens.size()));
  // In the list "x import f y" import_at is 1 and end_at is 3: "import" and "f" go, and the new
  // tokens land before "y".
  tokens.erase(tokens.begin() + import_at, tokens.begin() + end_at);
  tokens.insert(tokens.begin() + import_at, std::make_move_iterator(copied.begin()),
                std::make_move_iterator(copied.end()));
  d.SetCursor(import_at);
  return {};
}

Result<std::vector<Token>> parser::doSingleImport(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return d.Errf("Could not import %s: %v", path, pathError("open", path, errno));
  // Closes the descriptor on each way out of the function, the error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asks about the open descriptor and not the path, so the answer concerns the very file that is
  // read.
  if (::fstat(fd, &st) != 0) return d.Errf("Could not import %s: %v", path, pathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return d.Errf("Could not import %s: is a directory", path);
  std::string content;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it got data; try again.
      if (errno == EINTR) continue;
      return d.Errf("Could not read imported file %s: %v", path, pathError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (onlySpace(content)) {
    logWarn({"", "Import file is empty", {{"file", path}}});
    // A blank file adds no tokens but does not fail the import.
    return std::vector<Token>{};
  }
  Result<std::vector<Token>> tokens = allTokens(path, content);
  if (!tokens.ok()) return d.Errf("Could not read tokens while importing %s: %v", path, tokens.error());
  Result<std::string> abs = fastAbs(path);
  if (!abs.ok()) return d.Errf("Failed to get absolute path of file: %s: %v", path, abs.error());
  // The absolute path lets relative imports inside this file resolve against its own directory.
  for (Token& t : *tokens) t.File = *abs;
  return tokens;
}

// Expands imports in a token list taken apart from the main one, through an inner parser that
// shares the snippets and the import graph.
Result<std::vector<Token>> parser::expandImportsInBlock(std::vector<Token> tokens) {
  parser inner;
  inner.d = Dispenser(std::move(tokens));
  inner.definedSnippets = definedSnippets;
  inner.importGraph_ = importGraph_;
  while (inner.d.Next()) {
    // Only an "import" that begins a line is a directive; elsewhere the word is an ordinary
    // argument.
    if (inner.d.Val() == "import" && inner.d.isNewLine()) {
      QUARN_RETURN_IF_ERROR(inner.doImport(1));
      // Steps back so that Next lands on the first spliced token, which may be another import.
      inner.d.SetCursor(inner.d.Cursor() - 1);
    }
  }
  return std::move(inner.d.MutableTokens());
}

}  // namespace quarnfile
