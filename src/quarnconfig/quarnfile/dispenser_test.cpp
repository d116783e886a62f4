/*
 * Pins down cursor positions, nesting and error texts of the Dispenser on small inputs that are
 * tokenized first. Many checks look at the cursor after a call that returned false, because
 * callers continue reading from there. Reset followed by Next brings a dispenser back to its first
 * token between checks.
 */
#include "quarnconfig/quarnfile/dispenser.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarnfile {
namespace {

// A tokenizing error is recorded as a test failure and gives an empty dispenser, so the calling
// test still runs on.
Dispenser lex(std::string_view input, std::string_view file = "Testfile") {
  auto tokens = Tokenize(input, file);
  EXPECT_TRUE(tokens.ok()) << tokens.error().Message();
  return Dispenser(tokens.ok() ? *tokens : std::vector<Token>{});
}

// Token positions used below: 0 reverse_proxy, 1 /api, 2 localhost:9000, 3 "{", 4 lb_policy, 5
// first, 6 "}".
constexpr std::string_view kProxy = "reverse_proxy /api localhost:9000 {\n  lb_policy first\n}\n";

TEST(DispenserTest, WalkThroughDirectiveWithBlock) {
  Dispenser d = lex(kProxy);
  ASSERT_TRUE(d.Next());
  EXPECT_EQ(d.Cursor(), 0);
  EXPECT_EQ(d.RemainingArgs(), (std::vector<std::string>{"/api", "localhost:9000"}));
  EXPECT_EQ(d.Cursor(), 2);

  // Passes over the brace at 3 and lands on the first token inside the block.
  EXPECT_TRUE(d.NextBlock(0));
  EXPECT_EQ(d.Cursor(), 4);
  EXPECT_EQ(d.Nesting(), 1);
  EXPECT_EQ(d.Val(), "lb_policy");
  EXPECT_TRUE(d.NextArg());
  EXPECT_EQ(d.Cursor(), 5);
  // The "}" is on the next line, so it is no argument and the cursor stays.
  EXPECT_FALSE(d.NextArg());
  EXPECT_EQ(d.Cursor(), 5);

  EXPECT_FALSE(d.NextBlock(0));
  EXPECT_EQ(d.Cursor(), 6);
  EXPECT_EQ(d.Val(), "}");
  EXPECT_EQ(d.Nesting(), 0);

  d.Reset();
  d.Next();
  EXPECT_EQ(d.CountRemainingArgs(), 2);
  EXPECT_EQ(d.Cursor(), 0);
  std::string one;
  // One target but two arguments: "/api" is stored, the second is found at 2, and the cursor steps
  // back to 1.
  EXPECT_FALSE(d.AllArgs({&one}));
  EXPECT_EQ(one, "/api");
  EXPECT_EQ(d.Cursor(), 1);

  d.Reset();
  d.Next();
  std::string a, b;
  EXPECT_TRUE(d.AllArgs({&a, &b}));
  EXPECT_EQ(b, "localhost:9000");
  std::string x, y, z;
  d.Reset();
  d.Next();
  // The third target finds no argument, so z keeps its initial value while x and y are filled.
  EXPECT_FALSE(d.Args({&x, &y, &z}));
  EXPECT_EQ(y, "localhost:9000");
  EXPECT_EQ(z, "");
}

TEST(DispenserTest, EmptyList) {
  Dispenser d;
  EXPECT_FALSE(d.Next());
  Dispenser e;
  // NextArg steps from -1 to 0 without looking at the length, unlike Next. No token exists at 0,
  // so the reads below give empty values.
  EXPECT_TRUE(e.NextArg());
  EXPECT_EQ(e.Cursor(), 0);
  EXPECT_EQ(e.Val(), "");
  EXPECT_EQ(e.Line(), 0);
  EXPECT_EQ(e.File(), "");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(e.ScalarVal()));
}

TEST(DispenserTest, EmptyBlockAndBraces) {
  Dispenser d = lex("dir { }\n");
  d.Next();
  // False here does not mean that nothing was read: the cursor has passed "{" and stands on "}".
  EXPECT_FALSE(d.NextBlock(0));
  EXPECT_EQ(d.Val(), "}");
  EXPECT_EQ(d.Nesting(), 0);

  // A quoted "{" is an argument; a bare one is not.
  Dispenser q = lex("dir a \"{\"\n");
  q.Next();
  EXPECT_EQ(q.RemainingArgs(), (std::vector<std::string>{"a", "{"}));
  Dispenser bare = lex("dir a {\n}\n");
  bare.Next();
  EXPECT_EQ(bare.RemainingArgs(), (std::vector<std::string>{"a"}));

  // A closing brace followed on its line by another token.
  Dispenser n = lex("dir {\n  a\n} b\n");
  n.Next();
  EXPECT_TRUE(n.NextBlock(0));
  EXPECT_EQ(n.Val(), "a");
  // Next reaches "}", but "b" follows on the same line, so the cursor moves on to it and nesting
  // is not lowered.
  EXPECT_TRUE(n.NextBlock(0));
  EXPECT_EQ(n.Val(), "b");
  EXPECT_EQ(n.Nesting(), 1);

  // Nested braces are shown to the loop, the outer ones are not.
  Dispenser nest = lex("dir {\n  sub {\n    x\n  }\n}\n");
  nest.Next();
  std::vector<std::string> seen;
  while (nest.NextBlock(0)) seen.push_back(nest.Val());
  EXPECT_EQ(seen, (std::vector<std::string>{"sub", "{", "x", "}"}));
}

// The heredoc token spans several lines, and "200" after the closing marker still counts as being
// on its line. The marker's indentation is removed from the content, so "  hi" becomes "hi".
TEST(DispenserTest, HeredocArgumentOnMarkerLine) {
  Dispenser d = lex("respond <<EOF\n  hi\n  EOF 200\nnext\n");
  d.Next();
  EXPECT_EQ(d.RemainingArgs(), (std::vector<std::string>{"hi", "200"}));
  EXPECT_TRUE(d.NextLine());
  EXPECT_EQ(d.Val(), "next");
}

TEST(DispenserTest, ValRawAndSegment) {
  Dispenser d = lex("dir \"q a\" `b` <<E\nx\nE c\n");
  d.Next();
  // The first two arguments regain their own quote characters; the heredoc "x" and the plain "c"
  // have none to regain.
  EXPECT_EQ(d.RemainingArgsRaw(), (std::vector<std::string>{"\"q a\"", "`b`", "x", "c"}));

  Dispenser s = lex("a 1 {\n  b {\n    c\n  }\n}\nz\n");
  s.Next();
  // Eight tokens are expected, from "a" to the outer "}", including the braces that NextBlock
  // itself does not show.
  std::vector<Token> seg = s.NextSegment();
  std::vector<std::string> texts;
  for (const auto& t : seg) texts.push_back(t.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "1", "{", "b", "{", "c", "}", "}"}));
  EXPECT_EQ(s.Val(), "}");
  // The outer cursor was left on the segment's end, so reading resumes with the next directive.
  EXPECT_TRUE(s.Next());
  EXPECT_EQ(s.Val(), "z");

  s.Reset();
  s.SetContext("matcher_name", std::string("m"));
  s.Next();
  Dispenser sub = s.NewFromNextSegment();
  EXPECT_EQ(sub.Cursor(), -1);
  EXPECT_EQ(sub.Tokens().size(), 8u);
  // Tokens pass to the new dispenser, but the context does not; the original keeps its entry.
  EXPECT_EQ(sub.GetContextString("matcher_name"), "");
  EXPECT_EQ(s.GetContextString("matcher_name"), "m");
  s.SetContext("n", 5);
  // A stored value that is not a string reads as empty, the same as a missing key.
  EXPECT_EQ(s.GetContextString("n"), "");
  EXPECT_EQ(s.GetContext("missing"), nullptr);
}

TEST(DispenserTest, Delete) {
  Dispenser d = lex("a b c d");
  d.Next();
  d.Next();
  // Deletes "b" at 1 and moves the cursor to 0, so Next gives "c" and no token is skipped.
  auto& after = d.Delete();
  EXPECT_EQ(after.size(), 3u);
  EXPECT_TRUE(d.Next());
  EXPECT_EQ(d.Val(), "c");

  Dispenser n = lex("a b c d");
  n.Next();
  n.Next();
  EXPECT_EQ(n.DeleteN(3).size(), 4u);  // only two tokens up to the cursor
  n.Next();
  // With the cursor at 2 there are exactly three tokens to remove, leaving "d" and a cursor of -1.
  EXPECT_EQ(n.DeleteN(3).size(), 1u);
  EXPECT_EQ(n.Cursor(), -1);
  n.Next();
  EXPECT_EQ(n.Val(), "d");

  Dispenser none = lex("a");
  // Before the first Next there is no current token, so nothing is removed.
  EXPECT_EQ(none.Delete().size(), 1u);
}

TEST(DispenserTest, ScalarVal) {
  struct Case {
    std::string input;
    Scalar want;
  };
  // Covers the order of the attempts, integer then float then boolean then text, and the quoting
  // that bypasses them. "1e400" overflows a double and "1.5x" has a stray letter, so both stay
  // text.
  const Case cases[] = {
      {"42", std::int64_t{42}},
      {"\"42\"", std::string("42")},
      {"-7", std::int64_t{-7}},
      {"+7", std::int64_t{7}},
      {"1", std::int64_t{1}},
      {"0", std::int64_t{0}},
      {"1.5e3", 1500.0},
      {"-2e3", -2000.0},
      {"99999999999999999999", 1e20},
      {"1e400", std::string("1e400")},
      {"Inf", HUGE_VAL},
      {"-infinity", -HUGE_VAL},
      {"True", true},
      {"t", true},
      {"FALSE", false},
      {"yes", std::string("yes")},
      {"1.5x", std::string("1.5x")},
      {"`true`", std::string("true")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Dispenser d = lex(c.input);
    d.Next();
    EXPECT_EQ(d.ScalarVal(), c.want);
  }
  // Checked apart from the table because NaN does not compare equal to itself.
  Dispenser nan = lex("NaN");
  nan.Next();
  auto v = nan.ScalarVal();
  ASSERT_TRUE(std::holds_alternative<double>(v));
  EXPECT_TRUE(std::isnan(std::get<double>(v)));
}

TEST(DispenserTest, ErrorPositions) {
  Dispenser d = lex("a\nb {\n", "Quarnfile");
  d.Next();
  d.Next();
  const Error base = errors::New("bad thing");
  Error e = d.WrapErr(base);
  EXPECT_EQ(e.Message(), "bad thing, at Quarnfile:2");
  EXPECT_TRUE(errors::Is(e, base));
  EXPECT_EQ(d.Err("oops").Message(), "oops, at Quarnfile:2");
  EXPECT_EQ(d.Errf("n=%d", 3).Message(), "n=3, at Quarnfile:2");
  EXPECT_EQ(d.EOFErr().Message(), "unexpected EOF, at Quarnfile:2");
  EXPECT_EQ(d.ArgErr().Message(), "wrong argument count or unexpected line ending after 'b', at Quarnfile:2");
  // On the "{" itself, ArgErr names the brace instead of the argument count.
  d.Next();
  EXPECT_EQ(d.ArgErr().Message(), "unexpected token '{', expecting argument, at Quarnfile:2");
  EXPECT_EQ(d.SyntaxErr("}").Message(),
            "syntax error: unexpected token '{', expecting '}', at Quarnfile:2 import chain: ['']");

  // A token built by hand sets an import chain directly, without any import being carried out.
  Token w;
  w.File = "/x/a.conf";
  w.imports = {"Quarnfile:3 (import)", "/y:1 (import s)"};
  w.Line = 7;
  w.Text = "w";
  Dispenser i(std::vector<Token>{w});
  i.Next();
  EXPECT_EQ(i.Err("bad").Message(),
            "bad, at /x/a.conf:7 import chain ['Quarnfile:3 (import)','/y:1 (import s)']");
  // SyntaxErr writes a colon after "import chain", WrapErr does not.
  EXPECT_EQ(i.SyntaxErr("{").Message(),
            "syntax error: unexpected token 'w', expecting '{', at /x/a.conf:7 import chain: ['Quarnfile:3 "
            "(import)','/y:1 (import s)']");
}

TEST(DispenserTest, LineTests) {
  Dispenser d = lex("a b\nc");
  EXPECT_TRUE(d.isNewLine());
  // Before the first token isNewLine is true, but isNextOnNewLine is false.
  EXPECT_FALSE(d.isNextOnNewLine());
  d.Next();
  EXPECT_FALSE(d.isNextOnNewLine());
  d.Next();
  EXPECT_FALSE(d.isNewLine());
  EXPECT_TRUE(d.isNextOnNewLine());
  d.Next();
  EXPECT_TRUE(d.isNewLine());
  // "c" is the last token, which counts as the end of a line even without a line feed.
  EXPECT_TRUE(d.isNextOnNewLine());
  EXPECT_FALSE(d.Next());
  EXPECT_TRUE(d.Prev());
  d.Reset();
  EXPECT_FALSE(d.Prev());
  d.Next();
  // The move from 0 to -1 happens although the result is false, as the cursor check shows.
  EXPECT_FALSE(d.Prev());
  EXPECT_EQ(d.Cursor(), -1);
}

}  // namespace
}  // namespace quarnfile
