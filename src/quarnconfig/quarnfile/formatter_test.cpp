/*
 * Drives Format over one table of inputs and expected texts, which two tests walk in full. The
 * first compares the output with the expected text byte for byte. The second leaves the expected
 * text aside: it runs the lexer over the text before and after formatting, compares the tokens,
 * then formats the result again and expects no change. A row therefore has to hold as a layout, as
 * a change that keeps the tokens, and as a fixed point. No state passes between rows, so they can
 * stand in any order.
 */
#include "quarnconfig/quarnfile/formatter.h"

#include <gtest/gtest.h>

#include "quarnconfig/quarnfile/token.h"

namespace quarnfile {
namespace {

// One row of the table. Both texts are built from C string literals, so a NUL byte inside a
// literal would cut the text short there.
struct FormatCase {
  // Goes into SCOPED_TRACE, so a failed check names its row; this works best while the names are
  // distinct.
  const char* name;
  std::string input;
  // Ends with a line feed even for empty input, because Format trims its output at both ends and
  // then appends one.
  std::string want;
};

// Two rows show how line feeds are counted. In "three blank lines become one", four line feeds
// follow the brace and are cut to two, which leaves one blank line. In "comment keeps two blank
// lines", the comment writes its own line feed and the next three are cut to two, so two blank
// lines remain. A hex escape takes in all hex digits that follow it, so in a new row with raw
// bytes the next character must not be a digit or a letter from a to f.
const FormatCase kCases[] = {
    {"empty input", "", "\n"},
    {"only white space", " \n\t\n", "\n"},
    {"indent with tabs", "a {\nb\n}", "a {\n\tb\n}\n"},
    {"re-indent spaces", "a {\n    b {\n  c\n        }\n}", "a {\n\tb {\n\t\tc\n\t}\n}\n"},
    {"brace on next line joins", "a\n{\nb\n}", "a {\n\tb\n}\n"},
    {"single spaces between words", "a   b \t  c", "a b c\n"},
    {"crlf between tokens vanishes, kept in quotes",
     "a {\r\n  b \"x\r\ny\"\r\n}\r\n", "a {\n\tb \"x\r\ny\"\n}\n"},
    {"crlf in comments kept", "# c\r\na", "# c\r\na\n"},
    {"three blank lines become one", "a {\n}\n\n\n\nb {\n}", "a {\n}\n\nb {\n}\n"},
    {"no blank line stays none", "a {\n}\nb {\n}", "a {\n}\nb {\n}\n"},
    {"blank lines inside blocks", "a {\n\n\n  b\n\n\n\n  c\n\n}", "a {\n\tb\n\n\tc\n}\n"},
    {"token after top-level closing brace", "a {\n}   b", "a {\n}\n\nb\n"},
    {"token after nested closing brace", "a {\n  b {\n  } c\n}", "a {\n\tb {\n\t}\tc\n}\n"},
    {"nested eleven deep",
     "{\n{\n{\n{\n{\n{\n{\n{\n{\n{\n{\nx\n}\n}\n}\n}\n}\n}\n}\n}\n}\n}\n}",
     "{\n\t{\n\t\t{\n\t\t\t{\n\t\t\t\t{\n\t\t\t\t\t{\n\t\t\t\t\t\t{\n\t\t\t\t\t\t\t{\n\t\t\t\t\t\t\t\t{\n"
     "\t\t\t\t\t\t\t\t\t{\n\t\t\t\t\t\t\t\t\t\t{\n\t\t\t\t\t\t\t\t\t\tx\n\t\t\t\t\t\t\t\t\t}\n"
     "\t\t\t\t\t\t\t\t}\n\t\t\t\t\t\t\t}\n\t\t\t\t\t\t}\n\t\t\t\t\t}\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n}\n"},
    {"heredoc body copied exactly",
     "a {\n  respond <<EOF\n      keep  this\n\n    EOF   x\n}",
     "a {\n\trespond <<EOF\n      keep  this\n\n    EOF x\n}\n"},
    {"heredoc marker inside a word does not close it",
     "a {\n  respond <<EOF\n  xEOF  {\n  EOF\n}",
     "a {\n\trespond <<EOF\n  xEOF  {\n  EOF\n}\n"},
    {"heredoc crlf", "a <<EOF\r\n  b  c\r\n  EOF\r\nd", "a <<EOF\n  b  c\r\n  EOF\nd\n"},
    {"line starting with backslash or backquote", "a {\n\\b c\n`q`   d\n}", "a {\n\t\\b c\n\t`q` d\n}\n"},
    {"quoted braces and hash change nothing", "a {\n  x \"{ # \n }\"\n  y\n}", "a {\n\tx \"{ # \n }\"\n\ty\n}\n"},
    {"backquoted braces", "a {\n  x `{`\n  y\n}", "a {\n\tx `{`\n\ty\n}\n"},
    {"global options after import keep their line", "import x\n{\n  debug\n}", "import x\n{\n\tdebug\n}\n"},
    {"placeholders stay glued", "a {$VAR} {\n  b {$X:y} {http.request.uri}\n}",
     "a {$VAR} {\n\tb {$X:y} {http.request.uri}\n}\n"},
    {"empty braces together stay", "a {}\nb", "a {}\nb\n"},
    {"empty braces apart split", "a {  }", "a {\n}\n"},
    {"comment keeps two blank lines", "# c1\n\n\n\n# c2\na", "# c1\n\n\n# c2\na\n"},
    {"comment content untouched", "a {\n  b   # x   {  y\n}", "a {\n\tb # x   {  y\n}\n"},
    {"comment after a brace", "a {   # x  y\n}", "a {\n\t# x  y\n}\n"},
    {"word with single <", "a <b\n<<c d", "a <b\n<<c d\n"},
    {"crlf blank lines", "a\r\n\r\n\r\nb", "a\n\nb\n"},
    // The lexer reads a word glued to braces as one token: it must stay one.
    {"word glued to closing brace", "a {\n  b foo}\n}", "a {\n\tb foo}\n}\n"},
    {"closing brace glued before word", "a {\n}foo", "a {\n\t}foo\n"},
    {"closing brace starting a word", "x }a", "x }a\n"},
    {"two closing braces glued", "}}", "}}\n"},
    {"word glued to opening brace", "a{\nb\n}", "a{\n\tb\n}\n"},
    {"braces inside a word", "a{b}", "a{b}\n"},
    {"opening braces glued", "a {{\n}", "a {{\n}\n"},
    {"quoted word then brace", "a \"b\"}\nc", "a \"b\"\n}\nc\n"},
    {"carriage return inside a word", "a\rb c", "ab c\n"},
    {"carriage return between invalid bytes", "a\xcd\r\x8f <<E\xc2\r\x8d x", "a\xcd\r\x8f <<E\xc2\r\x8d x\n"},
    {"escaped quote at word start opens quotes", "a \\\"x   y\" z", "a \\\"x   y\" z\n"},
    {"invalid utf-8 copied as it is", "a\xff  b\xfe", "a\xff b\xfe\n"},
    {"heredoc-like word before a space keeps it", "a <<EOF \nb <<x y", "a <<EOF \nb <<x y\n"},
    {"< words apart open no heredoc", "x< <E\n  y", "x< <E\ny\n"},
    {"two opening braces at line start", "a {\n\n  {{\n}", "a {\n\t{{\n\t}\n"},
    {"tab inside heredoc opening word", "a <<E\tx  y", "a <<E\tx y\n"},
    {"backquote inside a word opens nothing", "a`b   c", "a`b c\n"},
    {"quote right after a quoted word", "\"a\"\"b   c\"", "\"a\"\"b   c\"\n"},
    {"backquote inside double quotes", "a \"x`y\"   \"b   c`\"", "a \"x`y\" \"b   c`\"\n"},
    {"escape kept over a space at word start", "a\n\\ }", "a\n\\ }\n"},
    {"brace after escaped line feed keeps its line", "a {\n  b \\\n\n}", "a {\n\tb \\\n\n}\n"},
    {"quote right after a backquoted word", "`a`\"b   c\"", "`a`\"b   c\"\n"},
    {"hash inside a word starts no comment", "a#b  \"x\n  y\"", "a#b \"x\n  y\"\n"},
    {"backslash inside backquotes escapes nothing", "a `b\\`   c", "a `b\\` c\n"},
    {"escaped hash comment before a brace line", "a\n\\#x\n{\n\ty\n}", "a\n\\#x\n{\n\ty\n}\n"},
    {"heredoc closed by a carriage return", "a <<EOF\nb\nEOF\rc", "a <<EOF\nb\nEOF c\n"},
    {"heredoc after an escaped space", "a\\ <<EOF\n  x  y\n  EOF", "a\\ <<EOF\n  x  y\n  EOF\n"},
    {"escape carried into double quotes", "a \\\"\"x   y\"", "a \\\"\"x   y\"\n"},
    {"escape kept over a carriage return", "a\\\r{ b", "a\\\r{ b\n"},
    {"carriage return inside a heredoc opening", "a <\r<EOF\n  x  y\nEOF", "a <<EOF\n  x  y\nEOF\n"},
    {"heredoc opening right after a backquoted word", "`a`<<E\tx  y", "`a`<<E\tx y\n"},
    {"escaped quote right after a brace", "a {\\\"x   y", "a {\\\"x y\n"},
    {"escaped hash at word start is a comment", "a {\n\\#x {  y\n}", "a {\n\t\\#x {  y\n}\n"},
    // An escaped '<' keeps only its own word from opening a heredoc.
    {"heredoc opening after an escaped line feed ending an escaped-< word", "\\<\\\n<<\t x", "\\<\\\n <<\t x\n"},
    {"heredoc opening after an escaped space ending an escaped-< word", "a \\<\\ <<E\n  x  y\n  E",
     "a \\<\\ <<E\n  x  y\n  E\n"},
    {"escaped < starting a heredoc-like word", "a \\<<E\n  x\n  E", "a \\<<E\nx\nE\n"},
    {"escaped < inside quotes before a heredoc", " \n\"\\<\"<<E\nimportEOF\\ \\\nE", "\"\\<\"<<E\nimportEOF\\ \\\nE\n"},
    {"escaped < inside quotes reached by a pending escape", "{<<EOF\n\\ \t\"<<E\n\"<<\xc2\xa0}\xc2\xa0# x",
     "{<<EOF\n\\ \t\"<<E\n\"<<\xc2\xa0}\xc2\xa0# x\n"},
    {"escaped < and carriage returns before a backquoted heredoc", "E#<<EOF\n\"\\<\r<<\\\r\n`\"<<E\nE\\\r\nE",
     "E#<<EOF\n\"\\<\r<<\\\r\n`\"<<E\nE\\\r\nE\n"},
};

// Reduces text to what formatting has to keep: the text and quote mark of each token, in order.
// Line numbers are left out because formatting moves tokens to other lines. Text that the lexer
// refuses gives an empty list, the same as text without tokens.
std::vector<std::pair<std::string, char32_t>> lexed(const std::string& in) {
  std::vector<std::pair<std::string, char32_t>> out;
  auto tokens = Tokenize(in, "f");
  if (!tokens.ok()) return out;
  for (const auto& t : *tokens) out.emplace_back(t.Text, t.wasQuoted);
  return out;
}

// Compares exact bytes, tabs and line feeds included. EXPECT_EQ does not end the test, so one run
// reports all failing rows.
TEST(FormatterTest, Layout) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(c.input), c.want);
  }
}

TEST(FormatterTest, KeepsTokensAndIsStable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string once = Format(c.input);
    // The input is lexed as written, without the trimming and the closing line feed that Format
    // applies, so a row has to read the same in both shapes.
    EXPECT_EQ(lexed(once), lexed(c.input));
    // A second pass sees other white space than the first and must still agree. For "a {\n}   b"
    // the first pass puts two line feeds after the brace by itself; the second finds them in its
    // input, writes them as pending breaks and must not add two more.
    EXPECT_EQ(Format(once), once);
  }
}

}  // namespace
}  // namespace quarnfile
