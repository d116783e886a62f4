/*
 * Pins the lexer's output for short inputs: text, line and quote kind of each token, or the exact
 * error message. Two tables drive Tokenize, one for input that must lex and one for input that
 * must fail, so most new rules need only a new row. The last test builds tokens by hand to check
 * line counting and the rule for when two neighbouring tokens stand on different lines.
 */
#include <gtest/gtest.h>

#include "quarnconfig/quarnfile/token.h"

namespace quarnfile {
namespace {

struct Want {
  std::string text;
  int line;
  // 0 marks a bare word; otherwise this is the opening quote character, or '<' for a heredoc.
  char32_t quoted = 0;
};

struct LexCase {
  const char* name;
  std::string input;
  std::vector<Want> want;
};

TEST(LexerTest, Tokens) {
  // An escaped line feed is not counted at once but made up at the next plain one: in "a \\\nb\nc"
  // the word b is on the second line yet reports 1, and c reports 3. A heredoc drops the closing
  // marker's indentation from its lines, so with two spaces before EOF "  a" becomes "a".
  const LexCase cases[] = {
      {"words", "a b\\c", {{"a", 1}, {"b\\c", 1}}},
      {"backslash before space is dropped", "word\\ ", {{"word", 1}}},
      {"backslash at word start stays", "\\ word", {{"\\word", 1}}},
      {"multi-line quote keeps opening line", "\"a\nb\" c\nd", {{"a\nb", 1, '"'}, {"c", 2}, {"d", 3}}},
      {"escaped line feed", "a \\\nb\nc", {{"a", 1}, {"b", 1}, {"c", 3}}},
      {"comment ending in backslash", "# comment \\\nx\ny", {{"x", 1}, {"y", 3}}},
      // The backslash stays pending through the comment and escapes its line feed.
      {"escaped hash still starts comment", "\\#x y\nz\nw", {{"z", 1}, {"w", 3}}},
      {"hash inside word", "a#b c", {{"a#b", 1}, {"c", 1}}},
      {"escape before opening quote", "\\\"a\"", {{"\\a", 1, '"'}}},
      {"escaped quote before quote", "\\\"\"\"", {{"\"", 1, '"'}}},
      {"unclosed quote is bare", "\"abc", {{"abc", 1}}},
      {"empty quotes", "a \"\" b", {{"a", 1}, {"", 1, '"'}, {"b", 1}}},
      {"double quote escapes", "\"a\\\"b\\\\c\\d\"", {{"a\"b\\\\c\\d", 1, '"'}}},
      {"backquotes have no escapes", "`a\\b \"c\"`", {{"a\\b \"c\"", 1, '`'}}},
      {"carriage return inside quotes kept", "\"a\r\nb\"", {{"a\r\nb", 1, '"'}}},
      {"carriage return joins words", "a\rb", {{"ab", 1}}},
      {"crlf line ends", "a\r\nb\r\n", {{"a", 1}, {"b", 2}}},
      {"heredoc opening at end is a word", "<<EOF", {{"<<EOF", 1}}},
      {"<< and space are words", "<< EOF", {{"<<", 1}, {"EOF", 1}}},
      {"escaped < opens no heredoc", "\\<<EOF\nx", {{"<<EOF", 1}, {"x", 2}}},
      {"byte order mark skipped", "\xEF\xBB\xBF" "a", {{"a", 1}}},
      {"invalid utf-8 reads as replacement", "a\xff", {{"a\xEF\xBF\xBD", 1}}},
      {"only comments", "  # c\n\n", {}},
      {"heredoc", "x <<EOF\n  a\n  b\n  EOF\ny", {{"x", 1}, {"a\nb", 1, '<'}, {"y", 5}}},
      {"heredoc empty lines accepted", "<<EOF\n  a\n\n  b\n  EOF", {{"a\n\nb", 1, '<'}}},
      {"heredoc closing on first line", "<<EOF\nEOF", {{"", 1, '<'}}},
      {"heredoc crlf", "<<EOF\r\n  a\r\n  b\r\n  EOF\r\nnext", {{"a\nb", 1, '<'}, {"next", 5}}},
      {"word after heredoc marker is same line", "<<EOF\na\nEOF arg\nz", {{"a", 1, '<'}, {"arg", 3}, {"z", 4}}},
      // The closing marker is a whole word only.
      {"marker at end of longer word", "<<END\nFRONTEND\nEND", {{"FRONTEND", 1, '<'}}},
      {"marker at start of longer word", "<<END\nENDING\nEND", {{"ENDING", 1, '<'}}},
      {"marker inside longer word", "<<EOF\nxEOFy\nEOF", {{"xEOFy", 1, '<'}}},
      {"marker after space on a line", "<<EOF\na EOF b", {{"", 1, '<'}, {"b", 2}}},
      {"repeated marker prefix", "<<abab\nabaabab\nabab", {{"abaabab", 1, '<'}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Tokenize(c.input, "Quarnfile");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // ASSERT ends the whole test on a wrong count, which keeps the indexing below in range.
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*got)[i].Text, c.want[i].text);
      EXPECT_EQ((*got)[i].Line, c.want[i].line);
      EXPECT_EQ((*got)[i].wasQuoted, c.want[i].quoted);
      EXPECT_EQ((*got)[i].File, "Quarnfile");
      EXPECT_TRUE((*got)[i].imports.empty());
    }
  }
}

TEST(LexerTest, Errors) {
  // Messages are compared in full, line included. An unfinished heredoc names the line where the
  // input ended; a whitespace mismatch names the badly indented line, here " a" with one space
  // where the closing marker has two.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF"},
      {"<<\n",
       "missing opening heredoc marker on line #1; must contain only alphanumeric characters, dashes and "
       "underscores; got empty string"},
      {"a\n<<<EOF\n", "too many '<' for heredoc on line #2; only use two, for example <<END"},
      {"<<E\tF\n",
       "heredoc marker on line #1 must contain only alphanumeric characters, dashes and underscores; got "
       "'E\tF'"},
      {"<<EOF\n", "incomplete heredoc <<EOF on line #2, expected ending marker EOF"},
      {"<<EOF\na\nb", "incomplete heredoc <<EOF on line #3, expected ending marker EOF"},
      {"<<EOF\nEOFX", "incomplete heredoc <<EOF on line #2, expected ending marker EOF"},
      {"x\n<<EOF\n a\n  EOF",
       "mismatched leading whitespace in heredoc <<EOF on line #3 [ a], expected whitespace [  ] to match "
       "the closing marker"},
      {"<<EOF\r\n a\r\n  EOF",
       "mismatched leading whitespace in heredoc <<EOF on line #2 [ a], expected whitespace [  ] to match "
       "the closing marker"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto got = Tokenize(input, "f");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), want);
  }
  // Empty input must give ErrEOF itself, not just the same text, so that errors::Is can tell it
  // apart. Input of only comments succeeds with no tokens instead.
  EXPECT_TRUE(errors::Is(Tokenize("", "f").error(), ErrEOF()));
}

Token tok(std::string file, int line, std::string text, char32_t quoted = 0) {
  Token t;
  t.File = std::move(file);
  t.Line = line;
  t.Text = std::move(text);
  t.wasQuoted = quoted;
  return t;
}

TEST(LexerTest, LineBreaksAndNewLines) {
  // A heredoc adds two breaks for its marker lines: this text holds one, so the token spans three.
  // Quoted text counts just its own.
  EXPECT_EQ(tok("f", 3, "a\nb", U'<').NumLineBreaks(), 3);
  EXPECT_EQ(tok("f", 3, "a\nb", U'"').NumLineBreaks(), 1);

  // The steps below vary file, import chain and line in turn. Two tokens share a line only when
  // all three agree.
  Token a = tok("f", 1, "a");
  Token b = tok("f", 1, "b");
  EXPECT_FALSE(isNextOnNewLine(a, b));
  b.File = "g";
  EXPECT_TRUE(isNextOnNewLine(a, b));
  b.File = "f";
  b.imports = {"x:1 (import)"};
  EXPECT_TRUE(isNextOnNewLine(a, b));
  a.imports = {"x:2 (import)"};
  EXPECT_TRUE(isNextOnNewLine(a, b));
  a.imports = b.imports;
  EXPECT_FALSE(isNextOnNewLine(a, b));
  b.Line = 2;
  EXPECT_TRUE(isNextOnNewLine(a, b));

  // Clones do not share their import chain.
  Token c = a.Clone();
  c.imports.push_back("y:1 (import)");
  EXPECT_EQ(a.imports.size(), 1u);
}

}  // namespace
}  // namespace quarnfile
