/*
 * Runs whole configuration texts through Parse and compares the blocks, or the exact error
 * message. Most tests use small inputs for one rule each; the last feeds very deep input on a pool
 * thread. Placeholders read the process environment, so tests that need them set variables through
 * ScopedEnv, which must stay alive until the text is parsed.
 */
#include "quarnconfig/quarnfile/parse.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "platform/task/pool.h"
#include "quarnconfig/quarnfile/formatter.h"
#include "platform/testsupport/pool_thread.h"

namespace quarnfile {
namespace {

std::vector<std::string> texts(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.Text);
  return out;
}

// Sets a variable for one scope, or unsets it when value is null. The name is kept as a pointer
// and must outlive the object, as string literals do. The end of the scope unsets the variable
// whatever it held before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ParseTest, EnvironmentPlaceholders) {
  ScopedEnv unset("QUARN_TEST_UNSET", nullptr);
  ScopedEnv empty("QUARN_TEST_EMPTY", "");
  // The value holds its own placeholder: a scan that looked at inserted text again would never
  // finish.
  ScopedEnv set("QUARN_TEST_SET", "v{$QUARN_TEST_SET}");
  // A set but empty variable beats the default, an unset one takes it, and unset without a default
  // leaves nothing, hence the two spaces in "a  b". A missing name or closing brace leaves the
  // text alone.
  const std::pair<std::string, std::string> cases[] = {
      {"a {$QUARN_TEST_UNSET:default} b", "a default b"},
      {"a {$QUARN_TEST_UNSET} b", "a  b"},
      {"{$QUARN_TEST_EMPTY:default}|{$QUARN_TEST_EMPTY}", "|"},
      {"{$}", "{$}"},
      {"x{$}{$QUARN_TEST_UNSET:d}", "x{$}d"},
      {"{$QUARN_TEST_UNSET:a:b}", "a:b"},
      {"{$QUARN_TEST_SET}", "v{$QUARN_TEST_SET}"},  // values are not expanded again
      {"{$QUARN_TEST_UNSET", "{$QUARN_TEST_UNSET"},
      {"{$QUARN TEST UNSET:sp}", "sp"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(replaceEnvVars(in), want) << in;
}

TEST(ParseTest, EnvironmentEverywhereInRawText) {
  // The value spans three lines and brings its own braces, so one placeholder yields a whole site
  // block.
  ScopedEnv host("QUARN_TEST_HOST", "example.com {\n  respond hi\n}");
  ScopedEnv word("QUARN_TEST_WORD", "inner");
  // Its line feed ends the comment that holds the placeholder, which makes from_comment a
  // directive of its own.
  ScopedEnv nl("QUARN_TEST_NL", "x\n  from_comment");
  const std::string input =
      "{$QUARN_TEST_HOST}\n"
      "b {\n"
      "  a \"q {$QUARN_TEST_WORD}\" `{$QUARN_TEST_WORD}` # c {$QUARN_TEST_NL}\n"
      "  h <<EOF\n"
      "    {$QUARN_TEST_WORD}\n"
      "    EOF\n"
      "}\n";
  auto blocks = Parse("Quarnfile", input);
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].GetKeysText(), (std::vector<std::string>{"example.com"}));
  EXPECT_EQ(texts((*blocks)[0].Segments[0]), (std::vector<std::string>{"respond", "hi"}));
  ASSERT_EQ((*blocks)[1].Segments.size(), 3u);
  EXPECT_EQ(texts((*blocks)[1].Segments[0]), (std::vector<std::string>{"a", "q inner", "inner"}));
  EXPECT_EQ(texts((*blocks)[1].Segments[1]), (std::vector<std::string>{"from_comment"}));
  EXPECT_EQ(texts((*blocks)[1].Segments[2]), (std::vector<std::string>{"h", "inner"}));
  // The substituted line feeds count as lines of the file.
  EXPECT_EQ((*blocks)[1].Keys[0].Line, 4);
}

TEST(ParseTest, Addresses) {
  struct Case {
    std::string input;
    std::vector<std::string> keys;
    bool has_braces;
  };
  // A comma lets the list run on to the next line, and may stand alone. In the fourth case the
  // brace is on its own line: the block is still read, but HasBraces stays false. Empty quoted
  // text adds no key.
  const Case cases[] = {
      {"a, b {\n}", {"a", "b"}, true},
      {"a,\nb {\n}", {"a", "b"}, true},
      {"a , b {\n}", {"a", "b"}, true},
      {"a b\n{\n  d\n}", {"a", "b"}, false},
      {"only.address", {"only.address"}, false},
      {"\"\" a {\n}", {"a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto blocks = Parse("Quarnfile", c.input);
    ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
    ASSERT_EQ(blocks->size(), 1u);
    EXPECT_EQ((*blocks)[0].GetKeysText(), c.keys);
    EXPECT_EQ((*blocks)[0].HasBraces, c.has_braces);
  }
}

TEST(ParseTest, Blocks) {
  auto blocks = Parse("Quarnfile",
                      "{\n  debug\n}\n\n"
                      "a.com {\n  dir1 x {\n    sub 1\n  }\n  dir2 y \"{\" {}  z\n}\n"
                      "(snip) {\n  s1\n}\n"
                      "&(route) {\n  r1 a\n}\n");
  ASSERT_TRUE(blocks.ok()) << blocks.error().Message();
  // Four blocks are written but three come back, since a snippet is only stored for later import.
  ASSERT_EQ(blocks->size(), 3u);
  const auto& global = (*blocks)[0];
  EXPECT_TRUE(global.Keys.empty());
  EXPECT_TRUE(global.HasBraces);
  EXPECT_EQ(texts(global.Segments[0]), (std::vector<std::string>{"debug"}));

  const auto& site = (*blocks)[1];
  ASSERT_EQ(site.Segments.size(), 2u);
  EXPECT_EQ(site.Segments[0].Directive(), "dir1");
  EXPECT_EQ(texts(site.Segments[0]), (std::vector<std::string>{"dir1", "x", "{", "sub", "1", "}"}));
  // The quoted brace opens nothing, and "{}" is an ordinary argument because another token follows
  // it on the line.
  EXPECT_EQ(texts(site.Segments[1]), (std::vector<std::string>{"dir2", "y", "{", "{}", "z"}));

  const auto& route = (*blocks)[2];
  EXPECT_TRUE(route.IsNamedRoute);
  ASSERT_EQ(route.Keys.size(), 1u);
  EXPECT_EQ(route.Keys[0].Text, "route");
  EXPECT_EQ(route.Keys[0].Line, 14);  // the line of its "{"
  // The whole body becomes one segment behind the route's name, braces included.
  ASSERT_EQ(route.Segments.size(), 1u);
  EXPECT_EQ(texts(route.Segments[0]), (std::vector<std::string>{"route", "{", "r1", "a", "}"}));
}

TEST(ParseTest, WithoutBraces) {
  auto blocks = Parse("Quarnfile", "a.com b.com\nd1 x\nd2 y z\n");
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_FALSE((*blocks)[0].HasBraces);
  ASSERT_EQ((*blocks)[0].Segments.size(), 2u);
  EXPECT_EQ(texts((*blocks)[0].Segments[1]), (std::vector<std::string>{"d2", "y", "z"}));

  // Empty global braces give neither keys nor segments, so parseAll adds no block for them.
  auto empty_global = Parse("Quarnfile", "{\n}\na {\n}\n");
  ASSERT_TRUE(empty_global.ok());
  ASSERT_EQ(empty_global->size(), 1u);
  EXPECT_EQ((*empty_global)[0].GetKeysText(), (std::vector<std::string>{"a"}));
}

TEST(ParseTest, DispenseDirective) {
  auto blocks = Parse("Quarnfile", "a {\n  x 1\n  y 2\n  x 3 {\n    z\n  }\n}\n");
  ASSERT_TRUE(blocks.ok());
  Dispenser d = (*blocks)[0].DispenseDirective("x");
  // Both x directives are joined in file order, nested block included, and y is left out.
  EXPECT_EQ(texts(d.Tokens()), (std::vector<std::string>{"x", "1", "x", "3", "{", "z", "}"}));
  // The cursor starts before the first token, so that the first Next lands on it.
  EXPECT_EQ(d.Cursor(), -1);
}

TEST(ParseTest, Errors) {
  // Where a missing brace is noticed decides the message: inside a nested block it is an
  // unexpected EOF, in the outer block a syntax error naming the last token. The heredoc row shows
  // that lexer errors pass through with no file position added.
  const std::pair<std::string, std::string> cases[] = {
      {"a {\n  b {\n", "unexpected EOF, at Quarnfile:2"},
      {"a {\n  b\n", "syntax error: unexpected token 'b', expecting '}', at Quarnfile:2 import chain: ['']"},
      {"a,\n", "unexpected EOF, at Quarnfile:1"},
      {"a, {\n}", "Expected another address but had '{' - check for extra comma, at Quarnfile:1"},
      {"a{\n}",
       "Site addresses cannot end with a curly brace: 'a{' - put a space between the token and the brace, "
       "at Quarnfile:1"},
      {"a,b {\n}",
       "Site addresses cannot contain a comma ',': 'a,b' - put a space after the comma to separate site "
       "addresses, at Quarnfile:1"},
      {"@m {\n}", "request matchers may not be defined globally, they must be in a site block; found @m, at Quarnfile:1"},
      {"a {\n  d { x\n  }\n}", "Unexpected next token after '{' on same line, at Quarnfile:2"},
      {"a {\n  d\n  {\n  }\n}",
       "Unexpected '{' on a new line; did you mean to place the '{' on the previous line?, at Quarnfile:3"},
      {"a {\n  d {}\n}", "Unexpected '{}' at end of line, at Quarnfile:2"},
      {"a {\n  d x }\n}", "Unexpected '}' because no matching opening brace, at Quarnfile:2"},
      {"(s) {\n}\n(s) {\n}", "redeclaration of previously declared snippet s, at Quarnfile:3"},
      {"(s)\nx\n", "syntax error: unexpected token 'x', expecting '{', at Quarnfile:2 import chain: ['']"},
      {"(s) {\n  a\n", "syntax error: unexpected token 'a', expecting '}', at Quarnfile:2 import chain: ['']"},
      {"<<EOF\n", "incomplete heredoc <<EOF on line #2, expected ending marker EOF"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto got = Parse("Quarnfile", input);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(ParseTest, InputIsNotChanged) {
  ScopedEnv v("QUARN_TEST_V", "x");
  const std::string input = "{$QUARN_TEST_V} {\n}\n";
  const std::string copy = input;
  auto got = Parse("f", input);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(input, copy);
}

}  // namespace
}  // namespace quarnfile

namespace quarnfile {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Snippet i imports snippet i+1; the last one holds a directive.
std::string SnippetChain(int n) {
  std::string out;
  // With n = 2, s0 imports s1, s1 imports s2, s2 holds leaf, and site starts the chain at s0.
  for (int i = 0; i < n; ++i) {
    out += "(s" + std::to_string(i) + ") {\n\timport s" + std::to_string(i + 1) + "\n}\n";
  }
  return out + "(s" + std::to_string(n) + ") {\n\tleaf\n}\nsite {\n\timport s0\n}\n";
}

// Deep nesting and long chains of snippet imports are read (and formatted) without
// recursion, on the stack a loop thread has.
TEST(ParseTest, DeepInputOnASmallStack) {
  constexpr int kDeep = 100000;
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  };
  // Nesting is a counter in directive(), so 100000 levels need no stack. With braces on one line,
  // the first opens the site, the second is taken as a directive's first token, and the third
  // fails because another token follows it on the line. The 5000 chain and the self-import must
  // end in an error instead of expanding on.
  const Case cases[] = {
      {"nested blocks", "site {\n" + Repeat("a {\n", kDeep) + Repeat("}\n", kDeep) + "}\n", true},
      {"unclosed nested blocks", "site {\n" + Repeat("a {\n", kDeep), false},
      {"braces on one line", "site " + Repeat("{ ", kDeep) + Repeat("} ", kDeep), false},
      {"snippet chain", SnippetChain(150), true},
      {"snippet chain too large to expand", SnippetChain(5000), false},
      {"snippet importing itself", "(s) {\n\timport s\n}\nsite {\n\timport s\n}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::OnPoolThread([&] {
      auto blocks = Parse("Quarnfile", c.input);
      EXPECT_EQ(blocks.ok(), c.ok) << (blocks.ok() ? "" : blocks.error().Message());
      // Format must give output even for the texts that Parse rejects.
      EXPECT_FALSE(Format(c.input).empty());
    });
  }
}

}  // namespace
}  // namespace quarnfile
