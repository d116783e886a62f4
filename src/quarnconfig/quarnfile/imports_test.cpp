/*
 * Runs the parser on small configurations that import snippets, files and glob patterns, then
 * checks the resulting segments, token origins, warnings and exact error texts. The fixture gives
 * each test its own temporary directory and replaces the log sink, so warnings land in a vector
 * instead of the normal log. A test first writes the files to be imported, then hands the main
 * text to parseMain, which stores the path that expected messages are built from. Captured entries
 * pile up over a whole test, even when it parses several times.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "quarnconfig/quarnfile/log.h"
#include "quarnconfig/quarnfile/parse.h"
#include "platform/testsupport/temp_dir.h"

namespace quarnfile {
namespace {

namespace fs = std::filesystem;

// Keeps only the text, so comparisons made through it ignore quoting, line and file; tests that
// care about those read the token fields directly.
std::vector<std::string> texts(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.Text);
  return out;
}

class ImportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Relative paths are joined to dir_, so an empty one would make the tests write into the
    // working directory.
    ASSERT_FALSE(dir_.empty());
    // The sink captures this, so it must not outlive the fixture. The previous sink is kept for
    // TearDown to put back.
    prev_ = SetLogSink([this](const LogEntry& e) { logs_.push_back(e); });
  }
  void TearDown() override {
    SetLogSink(prev_);
  }
  // Parent directories are created on demand, so "sites/a.conf" needs no setup. The stream is a
  // temporary that closes at the end of its statement, which puts the content on disk before any
  // parse. The returned path is the form that messages are compared with.
  std::string write(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }
  // Puts the text on disk as well as passing it to Parse, under the same path. Later calls in one
  // test overwrite the file, while main_ keeps the same value; before the first call main_ is
  // empty.
  Result<std::vector<ServerBlock>> parseMain(const std::string& content) {
    main_ = write("Quarnfile", content);
    return Parse(main_, content);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : logs_) out.push_back(e.message);
    return out;
  }

  testsupport::TempDir tmp_{"quarnfile-imports"};
  // Initialised from tmp_, so it has to be declared after it.
  std::string dir_ = tmp_.path();
  std::string main_;
  std::vector<LogEntry> logs_;
  LogSink prev_;
};

TEST_F(ImportsTest, SnippetArguments) {
  // With the arguments "one two", {args[0]}-x becomes one-x in a single token, {args[1:]} yields
  // the rest, and {args[:]} spreads into two tokens. Index 2 does not exist, so that placeholder
  // stays as literal text and is reported in the log.
  auto blocks = parseMain(
      "(snip) {\n"
      "  respond {args[0]}-x {args[1:]} {args[2]}\n"
      "  all {args[:]}\n"
      "  dotted {args.0}\n"
      "}\n"
      "a {\n"
      "  import snip one two\n"
      "}\n"
      "b {\n"
      "  import snip\n"
      "}\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  ASSERT_EQ(blocks->size(), 2u);
  const auto& a = (*blocks)[0].Segments;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(texts(a[0]), (std::vector<std::string>{"respond", "one-x", "two", "{args[2]}"}));
  EXPECT_EQ(texts(a[1]), (std::vector<std::string>{"all", "one", "two"}));
  EXPECT_EQ(texts(a[2]), (std::vector<std::string>{"dotted", "one"}));
  EXPECT_EQ(a[0][0].snippetName, "snip");
  // The chain entry names the line of the import statement, 7, and not the line inside the snippet
  // where the token was written.
  EXPECT_EQ(a[0][0].imports, (std::vector<std::string>{main_ + ":7 (import snip)"}));

  const auto& b = (*blocks)[1].Segments;
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(texts(b[1]), (std::vector<std::string>{"all"}));  // the full range of no arguments

  const auto msgs = messages();
  // Looked up rather than compared as a full list, because block b imports the same snippet
  // without arguments and may log warnings of its own.
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "Placeholder {args[2]} index is out of bounds, only 2 argument(s) exist"),
            msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Placeholder {args.0} deprecated, use {args[0]} instead"),
            msgs.end());
  for (const auto& e : logs_) EXPECT_EQ(e.logger, "quarnfile");
}

TEST_F(ImportsTest, VariadicWarnings) {
  // One argument is passed. The first three placeholders are invalid in different ways and survive
  // as text; {args[:0]} is a valid range of length zero, so it disappears without leaving an empty
  // token.
  auto blocks = parseMain(
      "(s) {\n"
      "  d {args[]} {args[x:]} {args[1:5]} {args[:0]}\n"
      "}\n"
      "a {\n"
      "  import s one\n"
      "}\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  EXPECT_EQ(texts((*blocks)[0].Segments[0]), (std::vector<std::string>{"d", "{args[]}", "{args[x:]}", "{args[1:5]}"}));
  const auto msgs = messages();
  for (const char* want : {"Placeholder {args[]} cannot have an empty index",
                           "Variadic placeholder {args[x:]} has an invalid start index",
                           "Variadic placeholder {args[1:5]} indices are out of bounds, only 1 argument(s) exist"}) {
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), want), msgs.end()) << want;
  }
  // Without this flag the loop would pass silently if no entry matched.
  bool has_fields = false;
  for (const auto& e : logs_) {
    if (e.message == "Placeholder {args[]} cannot have an empty index") {
      ASSERT_EQ(e.fields.size(), 2u);
      EXPECT_EQ(e.fields[0], (std::pair<std::string, std::string>{"file", main_ + ":2"}));
      EXPECT_EQ(e.fields[1].first, "import_chain");
      has_fields = true;
    }
  }
  EXPECT_TRUE(has_fields);
}

TEST_F(ImportsTest, Blocks) {
  // {block} takes the whole block given to the import, and {blocks.header} takes only what follows
  // the header key in it. {blocks.nope} names a key that the block lacks and expands to nothing.
  auto blocks = parseMain(
      "(blk) {\n"
      "  reverse_proxy {\n"
      "    {block}\n"
      "  }\n"
      "  header {\n"
      "    {blocks.header}\n"
      "    {blocks.nope}\n"
      "  }\n"
      "}\n"
      "a {\n"
      "  import blk {\n"
      "    header X-A b\n"
      "    to localhost\n"
      "  }\n"
      "  after\n"
      "}\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  const auto& segs = (*blocks)[0].Segments;
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(texts(segs[0]),
            (std::vector<std::string>{"reverse_proxy", "{", "header", "X-A", "b", "to", "localhost", "}"}));
  EXPECT_EQ(texts(segs[1]), (std::vector<std::string>{"header", "{", "X-A", "b", "}"}));
  // Parsing goes on after the import; none of its tokens remain.
  EXPECT_EQ(texts(segs[2]), (std::vector<std::string>{"after"}));
  // Block tokens are the importing file's own, without a chain entry.
  EXPECT_TRUE(segs[0][2].imports.empty());
  EXPECT_EQ(segs[0][2].Line, 12);
}

TEST_F(ImportsTest, AnonymousBlockRefused) {
  auto got = parseMain(
      "(blk) {\n  x\n}\n"
      "a {\n"
      "  import blk {\n"
      "    {\n"
      "      y\n"
      "    }\n"
      "  }\n"
      "}\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "anonymous blocks are not supported, at " + main_ + ":8");
}

TEST_F(ImportsTest, BackslashesKept) {
  // Escaped braces neither open nor close a block, and their backslashes stay in the text. The
  // argument here is itself the word {block}: once substituted it remains literal, so the block
  // passed to the import does not appear in the result.
  auto blocks = parseMain(
      "(s) {\n"
      "  respond \\{x\\} {args[0]}\\{\n"
      "}\n"
      "a {\n"
      "  import s {block} {\n"
      "    b \\{y\\}\n"
      "  }\n"
      "}\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  const auto& segs = (*blocks)[0].Segments;
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(texts(segs[0]), (std::vector<std::string>{"respond", "\\{x\\}", "{block}\\{"}));
}

TEST_F(ImportsTest, SnippetDefinedInImportedFileKeepsPlaceholders) {
  // Importing the file passes no arguments, yet {args[0]} inside the definition must survive that
  // step so the later import of greet can fill it with bob.
  write("snips.conf", "(greet) {\n  respond \"hi {args[0]}\"\n}\n");
  auto blocks = parseMain(
      "import snips.conf\n"
      "a {\n"
      "  import greet bob\n"
      "}\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  ASSERT_EQ(blocks->size(), 1u);
  const auto& seg = (*blocks)[0].Segments[0];
  EXPECT_EQ(texts(seg), (std::vector<std::string>{"respond", "hi bob"}));
  // Copied into this file, then imported from the snippet: two entries.
  EXPECT_EQ(seg[1].imports.size(), 2u);
  // The token still reports the file it was written in, even after being copied twice.
  EXPECT_EQ(seg[1].File, dir_ + "/snips.conf");
}

TEST_F(ImportsTest, SnippetNameBeforeDefinitionIsAPath) {
  auto got = parseMain("a {\n  import snip\n}\n(snip) {\n  x\n}\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "File to import not found: snip, at " + main_ + ":2");
}

TEST_F(ImportsTest, Globs) {
  // b.conf is written before a.conf so that the expected a-then-b order cannot come from creation
  // order. The hidden file and c.txt must both be left out by *.conf.
  write("sites/b.conf", "b.example {\n  rb\n}\n");
  write("sites/a.conf", "a.example {\n  ra\n}\n");
  write("sites/.hidden.conf", "hidden {\n}\n");
  write("sites/c.txt", "c.example {\n}\n");
  auto blocks = parseMain("import sites/*.conf\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].Keys[0].Text, "a.example");
  EXPECT_EQ((*blocks)[1].Keys[0].Text, "b.example");
  EXPECT_EQ((*blocks)[0].Keys[0].File, dir_ + "/sites/a.conf");
  // An import of a file has no snippet name in its chain entry, unlike "(import snip)".
  EXPECT_EQ((*blocks)[0].Keys[0].imports, (std::vector<std::string>{main_ + ":1 (import)"}));

  auto hidden = parseMain("import sites/.h*\n");
  ASSERT_TRUE(hidden.ok()) << hidden.error().Message();
  ASSERT_EQ(hidden->size(), 1u);  // the wildcard is not first in the name

  // A pattern that matches nothing only warns and parsing goes on to x, whereas a plain missing
  // path is an error.
  auto none = parseMain("import nothing/*.conf\nx {\n}\n");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  ASSERT_EQ(none->size(), 1u);
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_.back().message, "No files matching import glob pattern");
  // The pattern is logged as it was written, not joined to the directory.
  EXPECT_EQ(logs_.back().fields,
            (std::vector<std::pair<std::string, std::string>>{{"pattern", "nothing/*.conf"}}));
}

TEST_F(ImportsTest, ImportErrors) {
  write("dir/x.conf", "x\n");
  // The heredoc never closes. The tokenizer counts the opening line plus one line feed, which
  // gives the #2 in the expected message, and the import error wraps that text.
  write("bad.conf", "<<EOF\n");
  const std::string abs = dir_;
  // MAIN and DIR stand for paths known only at run time and are filled in below. Some messages
  // repeat the argument as written (missing.conf, dir/[x.conf), while others show the path
  // resolved against the directory.
  const std::pair<std::string, std::string> cases[] = {
      {"import missing.conf\n", "File to import not found: missing.conf, at MAIN:1"},
      {"import */*.conf\n", "Glob pattern may only contain one wildcard (*), but has others: DIR/*/*.conf, at MAIN:1"},
      {"import dir/?/?.conf\n", "Glob pattern may only contain one wildcard (*), but has others: DIR/dir/?/?.conf, at MAIN:1"},
      {"import dir/[ab]*.conf\n", "Glob pattern may only contain one wildcard (*), but has others: DIR/dir/[ab]*.conf, at MAIN:1"},
      {"import dir/[x.conf\n", "Failed to use import pattern dir/[x.conf: syntax error in pattern, at MAIN:1"},
      {"import dir\n", "Could not import DIR/dir: is a directory, at MAIN:1"},
      {"import bad.conf\n",
       "Could not read tokens while importing DIR/bad.conf: incomplete heredoc <<EOF on line #2, expected "
       "ending marker EOF, at MAIN:1"},
      {"import\n", "wrong argument count or unexpected line ending after 'import', at MAIN:1"},
      {"import \"\"\n", "Import requires a non-empty filepath, at MAIN:1"},
  };
  // Taken by value, since want is edited in place.
  for (auto [input, want] : cases) {
    SCOPED_TRACE(input);
    auto got = parseMain(input);
    ASSERT_FALSE(got.ok());
    for (auto [from, to] : {std::pair<std::string, std::string>{"MAIN", main_}, {"DIR", abs}}) {
      // Each search restarts at the beginning, so the loop ends only if the inserted path does not
      // contain the word it replaces.
      for (std::size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
    }
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST_F(ImportsTest, EmptyFileWarns) {
  // A file holding only white space counts as empty; it adds no server block and does not stop the
  // parse.
  const std::string empty = write("empty.conf", "  \n\t\n");
  auto blocks = parseMain("import empty.conf\na {\n}\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  ASSERT_EQ(blocks->size(), 1u);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].message, "Import file is empty");
  // This entry has an empty logger name, unlike the placeholder warnings, which use "quarnfile".
  EXPECT_EQ(logs_[0].logger, "");
  EXPECT_EQ(logs_[0].fields, (std::vector<std::pair<std::string, std::string>>{{"file", empty}}));
}

TEST_F(ImportsTest, ErrorsNameTheImportChain) {
  write("inner.conf", "site {\n  d {}\n}\n");
  write("outer.conf", "import inner.conf\n");
  auto got = parseMain("\nimport outer.conf\n");
  ASSERT_FALSE(got.ok());
  // One entry per import that copied the token: the import in outer.conf.
  EXPECT_EQ(got.error().Message(), "Unexpected '{}' at end of line, at " + dir_ + "/inner.conf:2 import chain ['" +
                                       dir_ + "/outer.conf:1 (import)']");
}

TEST_F(ImportsTest, CyclesRefusedWithChain) {
  write("a.conf", "import b.conf\n");
  write("b.conf", "x {\n}\nimport a.conf\n");
  auto got = parseMain("import a.conf\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "a cycle of imports exists between " + dir_ + "/b.conf and " + dir_ +
                                       "/a.conf, at " + dir_ + "/b.conf:3 import chain ['" + dir_ +
                                       "/a.conf:1 (import)']");

  write("self.conf", "import self.conf\n");
  auto self = parseMain("import self.conf\n");
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().Message(), "a cycle of imports exists between " + dir_ + "/self.conf and " + dir_ +
                                        "/self.conf, at " + dir_ + "/self.conf:1 import chain ['" + main_ +
                                        ":1 (import)']");

  // Snippets take part in cycle detection under the file path, a colon and the snippet name, so a
  // snippet that imports itself is caught like a file.
  auto snip = parseMain("(s) {\n  import s\n}\na {\n  import s\n}\n");
  ASSERT_FALSE(snip.ok());
  EXPECT_NE(snip.error().Message().find("a cycle of imports exists between " + main_ + ":s and " + main_ + ":s"),
            std::string::npos)
      << snip.error().Message();
}

TEST_F(ImportsTest, SameFileFromTwoPlaces) {
  // Reaching one file twice is not a cycle as long as it does not lead back to itself.
  write("common.conf", "log\n");
  auto blocks = parseMain("a {\n  import common.conf\n}\nb {\n  import common.conf\n}\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ(texts((*blocks)[1].Segments[0]), (std::vector<std::string>{"log"}));
}

TEST_F(ImportsTest, NamedRouteBodyImports) {
  // A named route's body becomes a single segment beginning with the route name. The snippet has
  // no {block}, so the x passed to it is dropped, and parsing resumes at other.
  auto blocks = parseMain(
      "(s) {\n  respond {args[0]}\n}\n"
      "&(r) {\n"
      "  import s hi {\n"
      "    x\n"
      "  }\n"
      "  other\n"
      "}\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ(texts((*blocks)[0].Segments[0]), (std::vector<std::string>{"r", "{", "respond", "hi", "other", "}"}));
}

TEST_F(ImportsTest, EmptyFirstExpansion) {
  // No block is passed, so the first token of the snippet expands to nothing and the directive
  // must start at d instead.
  auto blocks = parseMain("(s) {\n  {block}\n  d x\n}\na {\n  import s\n}\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  EXPECT_EQ(texts((*blocks)[0].Segments[0]), (std::vector<std::string>{"d", "x"}));
}

TEST_F(ImportsTest, GlobalOptionsAfterImportedSnippets) {
  write("snips.conf", "(a) {\n}\n");
  auto got = parseMain("(x)\nimport snips.conf\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "global options block must appear before import directives; move the global options block to the "
            "top of the Quarnfile, at " + main_ + ":2");
}

}  // namespace
}  // namespace quarnfile

namespace quarnfile {
namespace {

// A snippet that places its block twice, imported with blocks nested in blocks, doubles
// the tokens at every level: refused instead of running out of time and memory.
TEST_F(ImportsTest, ExponentialExpansionRefused) {
  std::string text = "(s) {\n\t{block}\n\t{block}\n}\na {\n";
  const int depth = 40;
  // Forty nested imports that each double their content would give 2^40 copies of x, about a
  // million million, so the limit has to act while tokens are still being expanded.
  for (int i = 0; i < depth; ++i) text += std::string(i + 1, '\t') + "import s {\n";
  text += std::string(depth + 1, '\t') + "x\n";
  for (int i = depth - 1; i >= 0; --i) text += std::string(i + 1, '\t') + "}\n";
  text += "}\n";
  const auto start = std::chrono::steady_clock::now();
  auto got = parseMain(text);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("configuration too large after imports"), std::string::npos)
      << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // Nested imports of a snippet that places its block once still work.
  std::string nested = "(s) {\n\t{block}\n}\na {\n";
  // Same depth, but each level places its block once, so the size does not grow. This shows that
  // the limit is on tokens and not on nesting.
  for (int i = 0; i < depth; ++i) nested += "import s {\n";
  nested += "x y\n";
  for (int i = 0; i < depth; ++i) nested += "}\n";
  nested += "}\n";
  auto ok = parseMain(nested);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ((*ok)[0].Segments.size(), 1u);
  EXPECT_EQ(texts((*ok)[0].Segments[0]), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace quarnfile
