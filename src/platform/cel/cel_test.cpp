/*
 * Tests the expression engine from source text to printed value. The Eval helper takes an
 * expression through compiling or parsing, planning and evaluation and turns each outcome, errors
 * included, into one string, so most tests are tables of expressions and wanted texts. Others run
 * very deep inputs on a thread with a small stack, read the checker's result types, or set up an
 * Env with their own variables, functions and decorators. Results from the small-stack threads
 * come back through static strings, read after the thread is joined.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include "platform/cel/env.h"

namespace cel {
namespace {

// Evaluates src without variables; the debugging text of the value, or "error: ..." with
// the message of a compile or evaluation error.
std::string Eval(const std::string& src, bool check = true) {
  // A new Env for each call, so no case sees what another declared.
  Env env;
  // Without check the type checker is skipped, and a type mismatch can show up only when the
  // expression is evaluated.
  auto ast = check ? env.Compile(src) : env.Parse(src);
  if (!ast) return "compile error: " + ast.error().Message();
  auto prog = env.MakeProgram(*ast);
  // Planning failures get the same prefix as compile failures, so a wanted text starting with
  // "compile error" doesn't tell which of the two steps refused.
  if (!prog) return "compile error: " + prog.error().Message();
  MapActivation act;
  Value v = (*prog)->Eval(act);
  // Evaluation has no separate failure path: an error is an ordinary Value and must be asked for
  // before printing.
  if (v.IsError()) return "error: " + v.AsError().message;
  return DebugString(v);
}

// want is compared as a whole, so a change to an error's wording or position fails the case.
struct Case {
  const char* expr;
  const char* want;
};

// Numbers of different types meet in two ways. The checker refuses 1 == 1.0, but behind dyn the
// two compare by value and are equal. dyn(1u) < -1 must be false: converting -1 to unsigned would
// make it huge and the answer true. Division truncates and the remainder takes the dividend's
// sign: 7 / -3 is -2, so 7 % -3 is 7 - 6 = 1. int() truncates towards zero too, hence 42 + 3 - 3 =
// 42.
TEST(CelEval, Values) {
  // An error gives way to a deciding operand on either side: 1 / 0 == 1 || true is true. In [0,
  // 1].all(...) the first element fails and the second gives true, which decides nothing, so the
  // error stays. Time zones shift whole fields: Kathmandu is 5:45 ahead, so minute 31 becomes 31 +
  // 45 = 76, which is 16 of the next hour. Printed values are in debugging form, with strings
  // quoted and unsigned integers ending in u.
  const Case cases[] = {
      {"1 + 2 * 3", "7"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0x10 + 1u == 17u", "compile error: <input>:1:6: found no matching overload for '_+_' applied to '(int, uint)'"},
      {"7 / 2", "3"},
      {"7 % -3", "1"},
      {"7.0 / 2.0", "3.5"},
      {"'ab' + \"cd\"", "\"abcd\""},
      {"size(b'\\x00\\xff' + b'a')", "3"},
      {"size('héllo')", "5"},
      {"size(b'héllo')", "6"},
      {"[1, 2] + [3]", "[1, 2, 3]"},
      {"{'a': 1}['a']", "1"},
      {"{'a': 1}.a", "1"},
      {"2 in [1, 2]", "true"},
      {"'b' in {'a': 1}", "false"},
      {"1 == 1.0", "compile error: <input>:1:3: found no matching overload for '_==_' applied to '(int, double)'"},
      {"dyn(1) == 1.0", "true"},
      {"dyn(1u) < -1", "false"},
      {"1 < 2u", "true"},
      {"true ? 'a' : 'b'", "\"a\""},
      {"!true || false", "false"},
      {"r'\\d' == '\\\\d'", "true"},
      {"'''a\nb'''", "\"a\nb\""},
      {"'\\u00e9' == 'é'", "true"},
      {"int('42') + int(3.9) + int(-3.9)", "42"},
      {"uint(42) + uint('1')", "43u"},
      {"double('1.5')", "1.5"},
      {"string(1.5) + string(10) + string(true) + string(b'x')", "\"1.510truex\""},
      {"string(1e20)", "\"1e+20\""},
      {"string(123456.0)", "\"123456\""},
      {"string(1234567.0)", "\"1.234567e+06\""},
      {"bool('true') && !bool('f')", "true"},
      {"type(1) == int && type('a') == string && type([]) == list", "true"},
      {"'abc'.startsWith('ab') && 'abc'.endsWith('bc') && 'abc'.contains('b')", "true"},
      {"'abc123'.matches('^[a-z]+\\\\d+$')", "true"},
      {"matches('abc', 'c$')", "true"},
      {"[1, 2, 3].all(x, x > 0)", "true"},
      {"[1, 2, 3].exists(x, x > 2)", "true"},
      {"[1, 2, 3].exists_one(x, x > 1)", "false"},
      {"[1, 2, 3].map(x, x * 2)", "[2, 4, 6]"},
      {"[1, 2, 3].map(x, x > 1, x * 10)", "[20, 30]"},
      {"[1, 2, 3].filter(x, x != 2)", "[1, 3]"},
      {"{'a': 1, 'b': 2}.all(k, k in ['a', 'b'])", "true"},
      {"has({'a': 1}.a) && !has({'a': 1}.b)", "true"},
      {"[1, 0].exists(x, 1 / x == 1)", "true"},
      {"[0, 1].all(x, 1 / x == 1)", "error: divide by zero"},
      {"false && 1 / 0 == 1", "false"},
      {"1 / 0 == 1 || true", "true"},
      {"cel.bind(x, 2, x * x)", "4"},
      {"timestamp('2009-02-13T23:31:30Z') + duration('1h')", "timestamp(1234571490s+0ns)"},
      {"string(timestamp('2009-02-13T23:31:30.5+01:00'))", "\"2009-02-13T22:31:30.5Z\""},
      {"string(duration('1m1ms'))", "\"60.001s\""},
      {"timestamp('2009-02-13T23:31:30Z').getFullYear()", "2009"},
      {"timestamp('2009-02-13T23:31:30Z').getDayOfWeek()", "5"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('+02:00')", "1"},
      {"duration('90m').getHours()", "1"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('America/New_York')", "18"},
      {"timestamp('2009-07-13T23:31:30Z').getHours('America/New_York')", "19"},  // summer time
      {"timestamp('2009-02-13T23:31:30Z').getMinutes('Asia/Kathmandu')", "16"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('../../etc/passwd')", "error: unknown time zone: ../../etc/passwd"},
      {"timestamp('2009-02-13T23:31:30Z') - timestamp('2009-02-13T23:31:00Z') == duration('30s')", "true"},
      {"'hello'.charAt(1) + 'hello'.substring(1, 3) + 'a,b'.split(',')[1]", "\"eelb\""},
      {"'  x '.trim() + ['a', 'b'].join('-') + 'AbC'.lowerAscii()", "\"xa-babc\""},
      {"'aaa'.replace('a', 'b', 2) + string('abc'.indexOf('c'))", "\"bba2\""},
      {"math.greatest(1, 5, 3) + math.least([4, 2])", "7"},
      {"math.bitShiftLeft(1, 4)", "16"},
      {"lists.range(4).slice(1, 3) + [[5], [6, [7]]].flatten() + [3, 1, 3].distinct().sort().reverse()",
       "[1, 2, 5, 6, [7], 3, 1]"},
      {"[[1], [[2]]].flatten(5)", "[1, 2]"},
      {"'%s|%d|%.2f|%e|%b|%o|%x|%X|%%'.format(['a', -5, 2.345, 1.0, 5, 8, 255, b'\\xff'])",
       "\"a|-5|2.35|1.000000e+00|101|10|ff|FF|%\""},
      {"'%s'.format([{'b': [1, 2.5], 'a': null}])", "\"{a: null, b: [1, 2.5]}\""},
  };
  // Each failure prints its expression, and the remaining cases still run.
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

// Overflow has to be caught before the machine operation, since signed overflow is undefined in
// C++. -9223372036854775808 / -1 would be 2^63, one more than the largest int, and the remainder
// by -1 is refused with it although its mathematical value is 0. 4611686018427387904 is 2^62, so
// doubling it just passes the limit.
TEST(CelEval, ErrorsAreValuesNeverCrashes) {
  // The pattern '(' + string(x) exists only during evaluation, so the bad expression "(1" is an
  // evaluation error, where a constant pattern is refused earlier. '%s %s' with one argument fails
  // at its second clause, which asks for index 1. The last second of year 9999 is a valid
  // timestamp; adding one second is not.
  const Case cases[] = {
      {"9223372036854775807 + 1", "error: integer overflow"},
      {"-9223372036854775808 - 1", "error: integer overflow"},
      {"-(-9223372036854775808)", "error: integer overflow"},
      {"-9223372036854775808 / -1", "error: integer overflow"},
      {"-9223372036854775808 % -1", "error: integer overflow"},
      {"0u - 1u", "error: integer overflow"},
      {"18446744073709551615u + 1u", "error: integer overflow"},
      {"4611686018427387904 * 2", "error: integer overflow"},
      {"1 % 0", "error: modulus by zero"},
      {"[1][1]", "error: index out of bounds: 1"},
      {"[1][-1]", "error: index out of bounds: -1"},
      {"{'a': 1}['b']", "error: no such key: b"},
      {"int(1e19)", "error: range error"},
      {"uint(-1)", "error: range error"},
      {"int('x')", "error: cannot convert \"x\" to int"},
      {"string(b'\\xff')", "error: invalid UTF-8 in bytes, cannot convert to string"},
      {"timestamp('10000-01-01T00:00:00Z')", "error: cannot parse \"10000-01-01T00:00:00Z\" as a timestamp"},
      {"timestamp('9999-12-31T23:59:59Z') + duration('1s')", "error: timestamp out of range"},
      {"duration('1x')", "error: cannot parse \"1x\" as a duration"},
      {"[1].exists(x, 'a'.matches('(' + string(x)))", "error: invalid regular expression '(1': missing ): (1"},
      {"{'a': 1, 'a': 2}", "error: Failed with repeated key"},
      {"'a'.substring(2)", "error: index out of range: 2"},
      {"[1].slice(1, 0)", "error: cannot slice(1, 0), start index must be less than or equal to end index"},
      {"[1, 'a'].sort()", "error: list elements must have the same type"},
      {"lists.range(100000000)", "error: lists.range() size exceeds the limit of 1000000"},
      {"'%s %s'.format([1])", "error: index 1 out of range"},
      {"'%q'.format([1])", "error: could not parse formatting clause: unrecognized formatting clause \"q\""},
      {"'%d'.format(['x'])", "error: error during formatting: decimal clause can only be used on integers, was given string"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

// Columns count from 1. A missing operand is reported just past the end, column 4 for "1 +", an
// overload mismatch at the operator, and a bad macro argument at the argument itself: column 9 in
// [1].all(1, true).
TEST(CelCompile, ErrorsWithPositions) {
  // 9223372036854775808 is 2^63 and too large by one, yet the same digits after a minus sign are
  // accepted among the value cases, so the sign has to be taken together with the literal.
  const Case cases[] = {
      {"1 +", "compile error: <input>:1:4: Syntax error: mismatched input '<EOF>' expecting an expression"},
      {"x", "compile error: <input>:1:1: undeclared reference to 'x' (in container '')"},
      {"1 + 'a'", "compile error: <input>:1:3: found no matching overload for '_+_' applied to '(int, string)'"},
      {"'a'.matches('(')", "compile error: invalid regular expression '(': missing ): ("},
      {"[1].all(1, true)", "compile error: <input>:1:9: argument must be a simple name"},
      {"has(a)", "compile error: <input>:1:5: invalid argument to has() macro"},
      {"'abc", "compile error: <input>:1:1: Syntax error: unterminated string literal"},
      {"9223372036854775808", "compile error: <input>:1:1: invalid int literal"},
      {"18446744073709551616u", "compile error: <input>:1:1: invalid uint literal"},
      {"if", "compile error: <input>:1:1: Syntax error: reserved identifier: if"},
      {"'\\q'", "compile error: <input>:1:1: Syntax error: invalid escape sequence \\q"},
      {"1 # 2", "compile error: <input>:1:3: Syntax error: token recognition error at: '#'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

TEST(CelCompile, DeepNestingIsRefusedNotOverflowed) {
  // Parentheses, operators, prefix signs and list brackets each nest in their own way, so each
  // gets its own input. The message is searched for, not compared, because the text around it may
  // vary with the position.
  const std::string parens = std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_NE(Eval(parens).find("nesting exceeds the limit"), std::string::npos);
  std::string chain = "1";
  // No brackets here, but + groups to the left, so each addition puts the tree so far one level
  // lower.
  for (int i = 0; i < 50000; i++) chain += " + 1";
  EXPECT_NE(Eval(chain).find("nesting exceeds the limit"), std::string::npos);
  EXPECT_NE(Eval(std::string(100000, '!') + "true").find("nesting exceeds the limit"), std::string::npos);
  std::string lists = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_NE(Eval(lists).find("nesting exceeds the limit"), std::string::npos);
  // What the conformance data nests still works.
  EXPECT_EQ(Eval(std::string(32, '(') + "7" + std::string(32, ')')), "7");
}

// Runs body on a thread with a pooled thread's stack: 256 KiB, larger in
// sanitizer builds, whose instrumented frames are larger (as the pool's are).
void OnSmallStack(void* (*body)(void*)) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Eight times the normal size: 2 MiB.
  constexpr size_t kStack = 8 * 256 * 1024;
#else
  constexpr size_t kStack = 256 * 1024;
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size applies only to threads created with attr afterwards.
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t t;
  // ASSERT_EQ needs a function that returns void. On failure it leaves this function at once, so a
  // thread that never started is not joined.
  ASSERT_EQ(pthread_create(&t, &attr, body, nullptr), 0);
  // The callers read what body wrote right after this function returns; the join makes sure those
  // writes are finished and visible.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// A refused input may still have been parsed into a tree far deeper than the
// limit (a long operator chain, chains inside parentheses): going away, it
// must not overflow a pooled thread's stack.
TEST(CelCompile, RefusedDeepTreesGoOnASmallStack) {
  // Static because body must convert to a plain function pointer, which a lambda with captures
  // can't do.
  static std::string results;
  // The static keeps its text if the test runs again in the same process.
  results.clear();
  auto body = [](void*) -> void* {
    // The sum leans left through the operands of +, while the ".b" chain does the same through
    // Select targets, so teardown is tried along both kinds of link.
    std::string chain = "1";
    for (int i = 0; i < 200000; i++) chain += "+1";
    std::string members = "a";
    for (int i = 0; i < 100000; i++) members += ".b";
    // Each level's chain hangs below the level inside it: the heights add up.
    std::string nested = std::string(kMaxNesting - 2, '(') + "1";
    // The parentheses alone stay below kMaxNesting; the depth comes from 2000 multiplications at
    // each of the kMaxNesting - 2 levels, every chain having the previous one as its leftmost
    // operand.
    for (int depth = 0; depth < kMaxNesting - 2; depth++) {
      for (int i = 0; i < 2000; i++) nested += "*1";
      nested += ")";
    }
    // The strings are built and destroyed on the small stack too, but their text is on the heap;
    // what matters is the trees made and dropped within Eval.
    for (const std::string& e : {chain, members, nested}) {
      // Both outcomes leave a word, so a mismatch shows which of the three inputs was accepted.
      results += Eval(e).find("nesting exceeds the limit") != std::string::npos ? "refused|" : "accepted|";
    }
    return nullptr;
  };
  OnSmallStack(body);
  EXPECT_EQ(results, "refused|refused|refused|");
}

// Expressions are compiled and evaluated on pooled threads with small stacks: the
// deepest input the limits allow must fit in 256 KiB.
TEST(CelCompile, DeepestInputFitsASmallStack) {
  // Appended to by the thread and compared after the join, as the lambda can't capture a local.
  static std::string results;
  auto body = [](void*) -> void* {
    // The innermost expression counts as a level as well, hence one parenthesis fewer than the
    // limit.
    std::string parens = std::string(kMaxNesting - 1, '(') + "1" + std::string(kMaxNesting - 1, ')');
    // A list or a call is two levels: its brackets and each element expression.
    std::string lists = std::string(kMaxNesting / 2 - 1, '[') + "1" + std::string(kMaxNesting / 2 - 1, ']');
    std::string calls;
    // Every int( stands for two levels, as a list does, so half of kMaxNesting is the most that
    // fits. The conversions leave the value 1 unchanged.
    for (int i = 0; i < kMaxNesting / 2 - 1; i++) calls += "int(";
    calls += "1" + std::string(kMaxNesting / 2 - 1, ')');
    std::string chain = "1";
    // kMaxTreeDepth - 2 additions to the first 1 give kMaxTreeDepth - 1, the number the final
    // comparison wants.
    for (int i = 0; i < kMaxTreeDepth - 2; i++) chain += " + 1";
    std::string comprehensions = "true";
    // Wraps the expression from the inside out, with a variable of its own per level, x0
    // innermost. The lists have one element, so this strains depth and not the iteration limit.
    for (int i = 0; i < 20; i++) comprehensions = "[1].all(x" + std::to_string(i) + ", " + comprehensions + ")";
    // The order here must match the pieces of the wanted string below.
    for (const std::string& e : {parens, lists, calls, chain, comprehensions}) results += Eval(e) + "|";
    return nullptr;
  };
  OnSmallStack(body);
  EXPECT_EQ(results, "1|" + std::string(kMaxNesting / 2 - 1, '[') + "1" + std::string(kMaxNesting / 2 - 1, ']') + "|1|" +
                         std::to_string(kMaxTreeDepth - 1) + "|true|");
}

// Chains of && and || are evaluated as one node: the outcome must stay what the
// nested pairs give, whichever operand holds the decision, an error or a non-bool.
TEST(CelEval, LogicChainsDecideAsNestedPairs) {
  // A false anywhere decides an && chain and a true decides an || chain, even after errors.
  // Otherwise the first failing operand is reported: 1 % 0 == 1 && [1][1] == 1 && true gives the
  // modulus error, not the index error. A non-bool counts as an error at its own place, so true &&
  // dyn(1) && [1][1] == 1 reports the missing overload and the swapped order reports the index.
  // dyn is needed to get a plain number past the checker.
  const Case cases[] = {
      {"[1][1] == 1 && false && true", "false"},
      {"true && true && [1][1] == 1", "error: index out of bounds: 1"},
      {"true && [1][1] == 1 && 1 % 0 == 1", "error: index out of bounds: 1"},
      {"1 % 0 == 1 && [1][1] == 1 && false", "false"},
      {"1 % 0 == 1 && [1][1] == 1 && true", "error: modulus by zero"},
      {"true && true && true && true && true", "true"},
      {"true && true && true && true && false", "false"},
      {"false || [1][1] == 1 || true", "true"},
      {"false || false || [1][1] == 1", "error: index out of bounds: 1"},
      {"false || 1 % 0 == 1 || [1][1] == 1", "error: modulus by zero"},
      {"false || false || false", "false"},
      {"(true && false) || (false || true) && true", "true"},
      {"true && dyn(1) && true", "error: no such overload: _&&_"},
      {"true && dyn(1) && [1][1] == 1", "error: no such overload: _&&_"},
      {"true && [1][1] == 1 && dyn(1)", "error: index out of bounds: 1"},
      {"dyn(1) || true || false", "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
  // Unchecked, the same chains take the same ways.
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expr, false), c.want) << c.expr << " (unchecked)";
}

TEST(CelEval, ComprehensionsAreBounded) {
  // 10^12 iterations would never end; the limit turns it into an error.
  const std::string big = "[" + std::string("0,", 0) + "]";
  // Holds the numbers 0 to 999 as a list literal.
  std::string list = "[";
  for (int i = 0; i < 1000; i++) list += (i ? "," : "") + std::to_string(i);
  list += "]";
  // One loop over the list is only 1000 steps, well within the limit, but three nested ones make
  // 1000 * 1000 * 1000 = 10^9. The error therefore shows that steps are counted across nested
  // loops together. The innermost body is true, so no all() can stop early.
  EXPECT_EQ(Eval(list + ".all(a, " + list + ".all(b, " + list + ".all(c, true)))"),
            "error: comprehension exceeds the limit of 1000000 iterations");
}

// The types come from the checker alone; nothing is evaluated. Mixed elements don't fail: [1, 'a']
// falls back to list(dyn).
TEST(CelCheck, ResultTypes) {
  const Case cases[] = {
      {"1 + 2", "int"},
      {"[1, 2]", "list(int)"},
      {"[1, 'a']", "list(dyn)"},
      {"{'a': 1}", "map(string, int)"},
      {"[1].map(x, x * 2)", "list(int)"},
      {"[1].all(x, x > 0)", "bool"},
      {"dyn(1)", "dyn"},
      {"type(1)", "type(int)"},
      {"timestamp('2000-01-01T00:00:00Z')", "google.protobuf.Timestamp"},
  };
  for (const Case& c : cases) {
    Env env;
    auto ast = env.Compile(c.expr);
    // Stops the test here, because the next statement reads the compiled result.
    ASSERT_TRUE(ast.ok()) << c.expr << ": " << ast.error().Message();
    EXPECT_EQ(TypeName(*ast->result_type), c.want) << c.expr;
  }
}

// Inputs the fuzz targets found, kept so that they stay harmless.
TEST(CelFuzzRegressions, Inputs) {
  // The doubled backslashes reach the expression as escapes, but each \x8c is a raw byte already
  // in the source text. Those are continuation bytes with no lead byte, so the literal is refused
  // before trim() could run.
  const Case cases[] = {
      {"'\\u201atext05F\\u3000\x8c\x8c\x8c\x8c\x8c'.trim() == 'te|t'",
       "compile error: <input>:1:1: Syntax error: invalid UTF-8 in string literal"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

TEST(CelEval, StringFunctionsTakeInvalidUTF8) {
  // Request text is not checked: the string functions must cope with any bytes.
  Env env;
  // The bytes must come in through a variable, since a string literal holding them would be
  // refused as invalid UTF-8.
  env.AddVariable("s", Type::String());
  MapActivation act;
  // 0xE3 opens a three-byte character, so it and the first two 0x8c bytes are valid; the other 128
  // are stray continuation bytes. The spaces and the x give trim and the searches something to
  // find.
  act.Bind("s", Value::String(std::string("\xe3") + std::string(130, '\x8c') + " x "));
  // The results are dropped: what is tested is that every call compiles, is planned and returns,
  // whatever it returns.
  for (const char* expr : {"s.trim()", "s.charAt(1)", "s.substring(1)", "s.indexOf('x')", "s.lastIndexOf('x')",
                           "size(s)", "s.split('')", "s.replace('', '-')", "s.upperAscii()", "strings.quote(s)",
                           "s.matches('x')"}) {
    auto ast = env.Compile(expr);
    ASSERT_TRUE(ast.ok()) << expr;
    auto prog = env.MakeProgram(*ast);
    ASSERT_TRUE(prog.ok()) << expr;
    (void)(*prog)->Eval(act);
  }
}

TEST(CelProgram, OutlivesItsEnv) {
  // Declared outside the block so that it is still there once env and the compiled expression are
  // destroyed.
  std::shared_ptr<const Program> prog;
  {
    Env env;
    FunctionDecl f;
    f.name = "f";
    f.overloads.push_back({"f_string", {Type::String()}, Type::String(), false,
                           [](std::span<const Value> a) { return Value::String(a[0].AsString() + "!"); }});
    // AddFunction returns an Error, which tests false when there is none.
    ASSERT_FALSE(env.AddFunction(f));
    // Mixes a declared function with built-in ones, so the program depends on both after env is
    // gone. size('abc') + 1 is 4, f makes it "4!", and the upper-cased x gives "4!X".
    auto ast = env.Compile("f(string(size('abc') + 1)) + 'x'.upperAscii()");
    ASSERT_TRUE(ast.ok());
    auto p = env.MakeProgram(*ast, false);
    ASSERT_TRUE(p.ok());
    // Shares ownership; p itself goes at the end of the block.
    prog = *p;
  }
  EXPECT_EQ(DebugString(prog->Eval(MapActivation())), "\"4!X\"");
}

// Shows that a decorator can swap a call's implementation while the program is planned, and that
// it can leave other calls as they are.
TEST(CelEnv, DeclaredFunctionsAndDecorators) {
  Env env;
  env.AddVariable("n", Type::Int());
  FunctionDecl twice;
  twice.name = "twice";
  twice.overloads.push_back({"twice_int", {Type::Int()}, Type::Int(), false,
                             [](std::span<const Value> a) { return Value::Int(a[0].AsInt() * 2); }});
  ASSERT_FALSE(env.AddFunction(twice));
  EXPECT_TRUE(env.AddFunction(twice)) << "a repeated overload ID is refused";
  int decorated = 0;
  env.AddDecorator([&](PlanCall& call) -> Error {
    // Returning an empty Error without calling Replace keeps the call unchanged. ArgConstant gives
    // something false for an argument that isn't a constant.
    if (call.function() != "twice" || !call.ArgConstant(0)) return {};
    decorated++;
    const int64_t v = call.ArgConstant(0)->AsInt();
    // v is captured by value because the new function runs during evaluation, after the decorator
    // has returned. The factor 100 instead of 2 makes the replacement visible in the result.
    call.Replace("twice_const", 0, [v](std::span<const Value>) { return Value::Int(v * 100); });
    return {};
  });
  auto run = [&](const char* src) {
    auto ast = env.Compile(src);
    // EXPECT is used since ASSERT would need a plain return, which a lambda returning a number
    // can't have.
    EXPECT_TRUE(ast.ok()) << ast.error().Message();
    auto prog = env.MakeProgram(*ast);
    EXPECT_TRUE(prog.ok());
    MapActivation act;
    act.Bind("n", Value::Int(5));
    return (*prog)->Eval(act).AsInt();
  };
  // n is a variable, so the decorator passes the call by and the declared function gives 5 * 2 =
  // 10.
  EXPECT_EQ(run("twice(n)"), 10);
  EXPECT_EQ(decorated, 0);
  // 3 is a constant, so the replacement gives 3 * 100 = 300; the declared function would have
  // given 6.
  EXPECT_EQ(run("twice(3)"), 300);
  EXPECT_EQ(decorated, 1);
  // The declared parameter type is enforced at compile time, before any program exists.
  EXPECT_FALSE(env.Compile("twice('a')").ok());
}

}  // namespace
}  // namespace cel
