/*
 * Checks the template engine by parsing small texts, executing them against fixed data and
 * comparing the output or a part of the error message. Most tests are tables of rows handed to
 * RunCases, which gives each row a fresh Template, the functions of TestFuncs and the dot from
 * Data. Tests that need several parses, other delimiters, depth limits, error details or a shared
 * function table drive a Template directly. Functions, options and delimiters are set before
 * Parse, because parsing already depends on the delimiters and on which function names are known.
 */
#include "platform/template/template.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testsupport/pool_thread.h"

namespace tmpl {
namespace {

// A host object with a field, a niladic method and a method with arguments.
class Person final : public Object {
 public:
  // Ends up in error texts: the row for .P.Age expects "in type test.Person".
  std::string TypeName() const override { return "test.Person"; }
  // Fields and methods share this one entry point, and the result has three forms. A value is the
  // member's result; an error inside the Result means the member exists but failed, reported as
  // "error calling Fail: it failed"; nullopt means there is no such member, reported as "can't
  // evaluate field".
  std::optional<Result<Value>> Member(std::string_view name, std::span<const Value> args) override {
    if (name == "Name") return Result<Value>(Value("Ann"));
    if (name == "Greet") {
      // The count must be checked before args[0] is read, since indexing a span past its end is
      // undefined.
      if (args.size() != 1) return Result<Value>(errors::New("Greet takes one argument"));
      return Result<Value>(Value("hello " + ToText(args[0])));
    }
    if (name == "Fail") return Result<Value>(errors::New("it failed"));
    // Returns another object, so that .P.Self.Name has to look up a member on the result of a
    // member.
    if (name == "Self") return Result<Value>(Value(std::make_shared<Person>()));
    return std::nullopt;
  }
};

// Builds the dot for most tests. Expected outputs depend on these exact values: Str holds a "<" so
// that escaped and plain output differ.
Value Data() {
  Map m;
  m["Str"] = Value("a<b");
  m["Int"] = Value(7);
  m["Float"] = Value(1.5);
  m["True"] = Value(true);
  m["Empty"] = Value("");
  m["List"] = Value(List{Value("x"), Value("y"), Value("z")});
  m["Nums"] = Value(List{Value(3), Value(1), Value(2)});
  Map inner;
  inner["K"] = Value("v");
  m["Map"] = Value(inner);
  Map two;
  // Inserted in reverse, so the expected "map[a:1 b:2]" and the range output "a1b2" show key
  // order, not insertion order.
  two["b"] = Value(2);
  two["a"] = Value(1);
  m["Two"] = Value(two);
  m["P"] = Value(std::make_shared<Person>());
  // A key that is present with a nil value, unlike .Nope, which is absent; only the absent key is
  // subject to the missingkey option.
  m["Nil"] = Value();
  return Value(m);
}

// The number given to Fn is the argument count the engine enforces: {{upper}} fails with "want 1
// got 0". The lambdas therefore index their arguments without checking.
FuncMap TestFuncs() {
  FuncMap f;
  f["upper"] = Fn(1, [](std::span<const Value> a) -> Result<Value> {
    std::string s = ToText(a[0]);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(s);
  });
  f["join2"] = Fn(2, [](std::span<const Value> a) -> Result<Value> { return Value(ToText(a[0]) + "+" + ToText(a[1])); });
  // Doubles as a probe for short-circuiting: {{and false (fail)}} can only print "false" if this
  // is not called.
  f["fail"] = Fn(0, [](std::span<const Value>) -> Result<Value> { return errors::New("boom"); });
  f["zero"] = Fn(0, [](std::span<const Value>) -> Result<Value> { return Value(0); });
  return f;
}

// A non-empty err marks a row that must fail, and want is then ignored. Because err comes last and
// has a default, rows that succeed leave it out.
struct Case {
  const char* name;
  const char* text;
  const char* want;     // expected output, when err is empty
  const char* err = ""; // a substring of the expected error
};

// An error from Parse and one from Execute go through the same check, so a row doesn't say which
// stage should fail. The ASSERT macros return from this function, so a row that fails one skips
// the rest of its table, while a failed EXPECT lets the next row run.
void RunCases(const std::vector<Case>& cases, const char* option = nullptr) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Template t("page");
    t.Funcs(TestFuncs());
    if (option) {
      ASSERT_FALSE(t.Option(option));
    }
    std::string out;
    Error e = t.Parse(c.text);
    // Executes only after a successful parse; otherwise the parse error stays in e for the checks
    // below.
    if (!e) e = t.Execute(out, Data());
    if (*c.err) {
      ASSERT_TRUE(e) << "output: " << out;
      EXPECT_NE(e.Message().find(c.err), std::string::npos) << e.Message();
    } else {
      ASSERT_FALSE(e) << e.Message();
      EXPECT_EQ(out, c.want);
    }
  }
}

// The last row pins the whole error form: lines count from 1, while column 2 is the zero-based
// offset of the first byte after "{{".
TEST(TemplateTest, ActionsAndFields) {
  RunCases({
      {"plain text", "hello", "hello"},
      {"empty", "", ""},
      {"field", "{{.Str}}", "a<b"},
      {"int and float", "{{.Int}} {{.Float}}", "7 1.5"},
      {"nested map", "{{.Map.K}}", "v"},
      {"missing key", "{{.Nope}}", "<no value>"},
      {"object field", "{{.P.Name}}", "Ann"},
      {"object method with argument", "{{.P.Greet \"Bob\"}}", "hello Bob"},
      {"object method through pipe", "{{\"Cy\" | .P.Greet}}", "hello Cy"},
      {"object chain", "{{.P.Self.Name}}", "Ann"},
      {"dollar", "{{with .Map}}{{$.Int}}{{end}}", "7"},
      {"list prints", "{{.List}}", "[x y z]"},
      {"map prints sorted", "{{.Two}}", "map[a:1 b:2]"},
      {"nil prints no value", "{{.Nil}}", "<no value>"},
      {"string literal", "{{\"q\\n\"}}", "q\n"},
      {"raw string", "{{`a\\n`}}", "a\\n"},
      {"char constant", "{{'a'}}", "97"},
      {"numbers", "{{0x1F}} {{-3}} {{1_000}} {{2.5e1}}", "31 -3 1000 25"},
      {"bool and nil", "{{true}} {{print nil}}", "true <nil>"},
      {"comment", "a{{/* note */}}b", "ab"},
      {"parenthesized chain", "{{(.Map).K}}", "v"},
      {"unknown object member", "{{.P.Age}}", "", "can't evaluate field Age in type test.Person"},
      {"field of nil", "{{.Nil.X}}", "", "nil pointer evaluating interface {}.X"},
      {"field of string", "{{.Str.X}}", "", "can't evaluate field X in type string"},
      {"method error carries position", "{{.P.Fail}}",
       "", "template: page:1:2: executing \"page\" at <.P.Fail>: error calling Fail: it failed"},
  });
}

// A dash trims only when white space separates it from the action's content, which is why {{-3}}
// prints a negative number.
TEST(TemplateTest, TrimMarkers) {
  RunCases({
      {"trim both", "a  {{- .Int -}}  \n b", "a7b"},
      {"trim left only", "a \n{{- .Int }} b", "a7 b"},
      {"trim right only", "a {{ .Int -}}\n\t b", "a 7b"},
      {"dash without space is a number", "{{-3}}", "-3"},
      {"trimmed comment", "x  {{- /* c */ -}}  y", "xy"},
  });
}

// In the break and continue rows the test for "y" comes before the element is printed, so x, y, z
// gives "x" with break and "xz" with continue. Declarations and assignments print nothing: the
// variables row yields just 7 and then 9.
TEST(TemplateTest, ControlStructures) {
  RunCases({
      {"if true", "{{if .True}}yes{{end}}", "yes"},
      {"if empty string", "{{if .Empty}}yes{{else}}no{{end}}", "no"},
      {"else if chain", "{{if .Empty}}1{{else if .Int}}2{{else}}3{{end}}", "2"},
      {"if zero", "{{if zero}}1{{else}}0{{end}}", "0"},
      {"with", "{{with .Map}}{{.K}}{{end}}", "v"},
      {"with else", "{{with .Empty}}x{{else}}none{{end}}", "none"},
      {"else with", "{{with .Empty}}x{{else with .Str}}{{.}}{{end}}", "a<b"},
      {"range list", "{{range .List}}[{{.}}]{{end}}", "[x][y][z]"},
      {"range index and element", "{{range $i, $e := .List}}{{$i}}={{$e}} {{end}}", "0=x 1=y 2=z "},
      {"range one variable is the element", "{{range $e := .List}}{{$e}}{{end}}", "xyz"},
      {"range map in key order", "{{range $k, $v := .Two}}{{$k}}{{$v}}{{end}}", "a1b2"},
      {"range int", "{{range 3}}{{.}}{{end}}", "012"},
      {"range empty else", "{{range .Nil}}x{{else}}empty{{end}}", "empty"},
      {"break", "{{range .List}}{{if eq . \"y\"}}{{break}}{{end}}{{.}}{{end}}", "x"},
      {"continue", "{{range .List}}{{if eq . \"y\"}}{{continue}}{{end}}{{.}}{{end}}", "xz"},
      {"variables", "{{$x := .Int}}{{$x}}{{$x = 9}}{{$x}}", "79"},
      {"variable scope ends at end", "{{if true}}{{$y := 1}}{{end}}{{$y}}", "", "undefined variable \"$y\""},
      {"assignment inside range reaches outside", "{{$n := 0}}{{range .List}}{{$n = .}}{{end}}{{$n}}", "z"},
      {"define and template", "{{define \"t\"}}<{{.}}>{{end}}{{template \"t\" .Int}}", "<7>"},
      {"template without pipeline has nil dot", "{{define \"t\"}}{{.}}{{end}}{{template \"t\"}}", "<no value>"},
      {"block", "{{block \"b\" .Str}}[{{.}}]{{end}}", "[a<b]"},
      {"missing template", "{{template \"nope\"}}", "", "no such template \"nope\""},
      {"break outside range", "{{break}}", "", "{{break}} outside {{range}}"},
  });
}

// The functions and, or return the deciding argument, not a bool: "and 1 0 2" gives 0, and "and 1
// 2" gives the last one, 2. With .Int at 7, "eq .Int 1 7" is true because one match suffices. A
// piped value becomes the last argument, so "b" | join2 "a" prints "a+b". The print function puts
// a space only between two operands that are both not strings, hence "1 2a3".
TEST(TemplateTest, BuiltinFunctions) {
  RunCases({
      {"and or", "{{and 1 0 2}} {{or 0 \"\" 3}} {{and 1 2}}", "0 3 2"},
      {"and stops early", "{{and false (fail)}}", "false"},
      {"or stops early", "{{or true (fail)}}", "true"},
      {"not", "{{not .Empty}}", "true"},
      {"len", "{{len .Str}} {{len .List}} {{len .Two}}", "3 3 2"},
      {"len of int", "{{len 3}}", "", "len of type int"},
      {"index", "{{index .List 1}} {{index .Two \"b\"}} {{index .Map \"nope\"}}", "y 2 <no value>"},
      {"index out of range", "{{index .List 5}}", "", "index out of range: 5"},
      {"slice", "{{slice .Str 1}} {{slice .List 1 2}}", "<b [y]"},
      {"print spacing", "{{print 1 2 \"a\" 3}}", "1 2a3"},
      {"println", "{{println 1 \"a\"}}", "1 a\n"},
      {"printf", "{{printf \"%d-%s-%5.2f-%q\" .Int \"s\" .Float \"x\"}}", "7-s- 1.50-\"x\""},
      {"html", "{{html .Str \"&'\\\"\"}}", "a&lt;b&amp;&#39;&#34;"},
      {"html one string", "{{.Str | html}}", "a&lt;b"},
      {"js", "{{js \"a'b<\"}}", "a\\'b\\u003C"},
      {"urlquery", "{{urlquery \"a b&c\"}}", "a+b%26c"},
      {"eq several", "{{eq .Int 1 7}} {{eq .Str \"x\"}}", "true false"},
      {"eq int and float", "{{eq 2 2.0}}", "true"},
      {"ne lt le gt ge", "{{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}}", "true true true true false"},
      {"lt of bools", "{{lt true false}}", "", "invalid type for comparison"},
      {"eq of incompatible types", "{{eq 1 \"1\"}}", "", "incompatible types for comparison"},
      {"pipeline feeds last argument", "{{\"b\" | join2 \"a\"}}", "a+b"},
      {"function in argument", "{{join2 (upper \"x\") .Str}}", "X+a<b"},
      {"custom function error", "{{fail}}", "", "error calling fail: boom"},
      {"wrong arg count", "{{upper}}", "", "wrong number of args for upper: want 1 got 0"},
  });
}

TEST(TemplateTest, ParseErrors) {
  RunCases({
      {"unknown function", "{{nofunc 1}}", "", "template: page:1: function \"nofunc\" not defined"},
      {"unclosed action", "{{.Str", "", "unclosed action"},
      {"missing end", "{{if .True}}x", "", "unexpected EOF"},
      {"stray end", "x{{end}}", "", "unexpected {{end}}"},
      {"line number", "a\nb\n{{if}}", "", "template: page:3: missing value for command"},
      {"undefined variable", "{{$z}}", "", "undefined variable \"$z\""},
      {"unterminated string", "{{\"abc}}", "", "unterminated quoted string"},
      {"bad number", "{{12x}}", "", "bad number syntax"},
      {"unclosed comment", "{{/* x }}", "", "unclosed comment"},
      {"define inside a construct", "{{if 1}}{{define \"x\"}}{{end}}{{end}}", "", "unexpected <define>"},
  });
}

TEST(TemplateTest, MissingKeyOptions) {
  // The nil given for the missing key still prints as "<no value>" and counts as false in the if,
  // so nothing follows the bar.
  RunCases({{"zero", "{{.Nope}}|{{if .Nope}}x{{end}}", "<no value>|"}}, "missingkey=zero");
  RunCases({{"error", "{{.Nope}}", "", "map has no entry for key \"Nope\""}}, "missingkey=error");
  Template t("x");
  EXPECT_TRUE(t.Option("missingkey=bogus"));
}

TEST(TemplateTest, CustomDelimiters) {
  Template t("d");
  t.Delims("[[", "]]");
  // With other delimiters "{{.Int}}" is plain text, and so is a closing "]]" outside an action.
  // The markers trim the text around the action but not the spaces inside the literal " x ".
  ASSERT_FALSE(t.Parse("{{.Int}} [[.Int]] [[- \" x \" -]] ]]"));
  std::string out;
  ASSERT_FALSE(t.Execute(out, Data()));
  EXPECT_EQ(out, "{{.Int}} 7 x ]]");
}

TEST(TemplateTest, RecursionIsBounded) {
  Template t("r");
  // The loop has no condition, so only the depth limit ends it. Parsing succeeds because the
  // recursion happens in execution.
  ASSERT_FALSE(t.Parse("{{define \"loop\"}}x{{template \"loop\" .}}{{end}}{{template \"loop\" .}}"));
  std::string out;
  Error e = t.Execute(out, Data());
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("exceeded maximum template depth (100)"), std::string::npos) << e.Message();

  std::string deep;
  // Opens 105 constructs and closes none. The missing ends alone would also be an error, so the
  // message is compared to show that the depth limit came first.
  for (int i = 0; i < MaxParseDepth + 5; ++i) deep += "{{if 1}}";
  Template p("p");
  Error pe = p.Parse(deep);
  ASSERT_TRUE(pe);
  EXPECT_NE(pe.Message().find("max nesting depth exceeded"), std::string::npos) << pe.Message();

  std::string parens = "{{";
  for (int i = 0; i < MaxParseDepth + 5; ++i) parens += "(";
  Template q("q");
  EXPECT_TRUE(q.Parse(parens));
}

TEST(TemplateTest, DefinitionsJoinTheSet) {
  Template t("main");
  // The template "part" does not exist yet; its name is looked up at execution, so it may be
  // defined by a later Parse.
  ASSERT_FALSE(t.Parse("main body {{template \"part\" .}}"));
  ASSERT_FALSE(t.Parse("{{define \"part\"}}P{{.Int}}{{end}}"));  // does not replace the body
  EXPECT_TRUE(t.Defined("part"));
  std::string out;
  ASSERT_FALSE(t.Execute(out, Data()));
  EXPECT_EQ(out, "main body P7");
  // Execute and ExecuteTemplate append to out, so the earlier output has to be cleared first.
  out.clear();
  ASSERT_FALSE(t.ExecuteTemplate(out, "part", Data()));
  EXPECT_EQ(out, "P7");
  EXPECT_TRUE(t.ExecuteTemplate(out, "none", Data()));

  Template empty("e");
  std::string o2;
  Error e = empty.Execute(o2, Data());
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("incomplete or empty template"), std::string::npos);
}

// A detail attached by a function must still be found by errors::As after the engine has added its
// position text around the error.
TEST(TemplateTest, FunctionErrorIsWrapped) {
  struct Marker final : errors::Detail {
    int code = 42;
  };
  Template t("w");
  FuncMap f;
  f["mark"] = Fn(0, [](std::span<const Value>) -> Result<Value> { return errors::WithDetail("marked", Marker{}); });
  t.Funcs(f);
  ASSERT_FALSE(t.Parse("a{{mark}}"));
  std::string out;
  Error e = t.Execute(out, Value());
  ASSERT_TRUE(e);
  const Marker* m = errors::As<Marker>(e);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->code, 42);
}

}  // namespace
}  // namespace tmpl

namespace tmpl {
namespace {

// The deepest templates the bounds allow run on the small stacks of pool threads.
TEST(TemplateTest, DeepestTemplatesFitAPoolThreadStack) {
  // An ASSERT that fails in here returns from the lambda only.
  testsupport::OnPoolThread([] {
    Template t("r");
    // The dot is true at every level, so the recursion runs into MaxExecDepth and Execute returns
    // an error, with an if and a template call on the stack for each level.
    ASSERT_FALSE(t.Parse("{{define \"loop\"}}{{if .}}x{{template \"loop\" .}}{{end}}{{end}}{{template \"loop\" .}}"));
    std::string out;
    EXPECT_TRUE(t.Execute(out, Value(true)));

    std::string deep, close;
    // Each level nests one construct; its three parentheses nest three more at the innermost.
    for (int i = 0; i < MaxParseDepth - 4; ++i) {
      // The condition is non-empty at each level, so every body is entered: print turns the dot
      // into "1", and passes it on, and so does or. 96 constructs plus 3 parentheses make 99, just
      // under MaxParseDepth.
      deep += "{{with (or (and 1 (print .)) 2)}}";
      close += "{{end}}";
    }
    Template p("p");
    ASSERT_FALSE(p.Parse(deep + "y" + close));
    std::string out2;
    ASSERT_FALSE(p.Execute(out2, Value(1)));
    EXPECT_EQ(out2, "y");
  });
}

}  // namespace
}  // namespace tmpl

namespace tmpl {
namespace {

// Lookup goes from the template's own functions to the shared table and then to the built-ins:
// "who" comes from own, and the shared "len" hides the built-in one.
TEST(TemplateTest, SharedFunctionsComeAfterOwnOnes) {
  // Static because SharedFuncs does not copy the table, which must outlive the template.
  static const FuncMap shared = [] {
    FuncMap m;
    m["who"] = Fn(0, [](std::span<const Value>) -> Result<Value> { return Value("shared"); });
    m["only"] = Fn(0, [](std::span<const Value>) -> Result<Value> { return Value("only-shared"); });
    m["len"] = Fn(1, [](std::span<const Value>) -> Result<Value> { return Value("shared-len"); });
    return m;
  }();
  Template t("s");
  FuncMap own;
  own["who"] = Fn(0, [](std::span<const Value>) -> Result<Value> { return Value("own"); });
  t.SharedFuncs(shared).Funcs(own);
  ASSERT_FALSE(t.Parse("{{who}} {{only}} {{len \"abc\"}}"));
  std::string out;
  ASSERT_FALSE(t.Execute(out, Value()));
  EXPECT_EQ(out, "own only-shared shared-len");
}

}  // namespace
}  // namespace tmpl
