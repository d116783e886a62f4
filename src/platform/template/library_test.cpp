/*
 * Runs small templates through the general function library and compares what they print, or the
 * error they give, with the expected text. The rows of one table drive a single loop: the row's
 * text is parsed into a new template that has the shared functions, then executed with an empty
 * value as data. A failure from either step ends up in the same error variable, so a row needn't
 * say which step should fail. Expected lists and maps are written in their printed form, such as
 * [1 2] or map[a:1].
 */
#include "platform/template/library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/template/template.h"

namespace tmpl {
namespace {

// One row of the table. When err is non-empty the template has to fail and want is not looked at.
struct Case {
  const char* text;
  const char* want;
  // A part of the expected message, searched for anywhere in it, so the template name and position
  // around it don't matter.
  const char* err = "";
};

TEST(LibraryTest, Functions) {
  // Some rows pin down edge cases: untilStep 1 7 3 gives [1 4] because the limit 7 is excluded,
  // merge keeps the first dictionary's a:1 over a:2, and toDecimal reads "777" as octal, 7*64 +
  // 7*8 + 7 = 511.
  for (const Case& c : std::vector<Case>{
           {"{{trim \"  a b \"}}|{{trimAll \"-\" \"--x--\"}}|{{trimPrefix \"ab\" \"abc\"}}|{{trimSuffix \"c\" \"abc\"}}",
            "a b|x|c|ab"},
           {"{{upper \"aB\"}} {{lower \"aB\"}} {{title \"hello world\"}}", "AB ab Hello World"},
           {"{{repeat 3 \"ab\"}} {{substr 1 3 \"hello\"}} {{trunc 2 \"hello\"}} {{trunc -2 \"hello\"}}", "ababab el he lo"},
           {"{{contains \"ell\" \"hello\"}} {{hasPrefix \"he\" \"hello\"}} {{hasSuffix \"x\" \"hello\"}}", "true true false"},
           {"{{replace \"a\" \"b\" \"banana\"}} {{join \",\" (splitList \":\" \"a:b:c\")}}", "bbnbnb a,b,c"},
           {"{{quote \"a\" \"b\"}} {{squote \"c\"}} {{cat \"x\" nil \"y\"}}", "\"a\" \"b\" 'c' x y"},
           {"{{indent 2 \"a\\nb\"}}|{{nospace \" a b \"}}|{{abbrev 5 \"hello world\"}}", "  a\n  b|ab|he..."},
           {"{{regexMatch \"^a.c$\" \"abc\"}} {{regexFind \"[0-9]+\" \"ab12cd\"}} {{regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"${1}W\"}}",
            "true 12 -W-xxW-"},
           {"{{regexReplaceAll \"a(?P<x>x*)b\" \"-axb-\" \"[$x|$$|$1W|\\\\]\"}}", "-[x|$||\\]-"},
           {"{{regexFindAll \"[a-c]\" \"abcd\" -1}} {{regexFindAll \"[a-c]\" \"abcd\" 2}}", "[a b c] [a b]"},
           {"{{regexMatch \"(\" \"x\"}}", "", "error parsing regexp"},
           {"{{default \"d\" \"\"}} {{default \"d\" \"v\"}} {{empty 0}} {{coalesce \"\" 0 \"z\"}} {{ternary 1 2 false}}",
            "d v true z 2"},
           {"{{list 1 2 3 | first}} {{last (list 1 2 3)}} {{rest (list 1 2 3)}} {{initial (list 1 2 3)}}", "1 3 [2 3] [1 2]"},
           {"{{append (list 1) 2}} {{prepend (list 1) 0}} {{concat (list 1) (list 2 3)}} {{reverse (list 1 2)}}",
            "[1 2] [0 1] [1 2 3] [2 1]"},
           {"{{uniq (list 1 1 2)}} {{has 2 (list 1 2)}} {{without (list 1 2 3) 2}} {{compact (list 0 1 \"\" 2)}}",
            "[1 2] true [1 3] [1 2]"},
           {"{{sortAlpha (list \"b\" \"a\")}} {{until 3}} {{untilStep 1 7 3}}", "[a b] [0 1 2] [1 4]"},
           {"{{$d := dict \"a\" 1 \"b\" 2}}{{get $d \"a\"}} {{hasKey $d \"b\"}} {{keys $d}} {{values $d}}", "1 true [a b] [1 2]"},
           {"{{$d := dict \"a\" 1}}{{$_ := set $d \"c\" 3}}{{$d}} {{unset $d \"a\"}} {{pick (dict \"x\" 1 \"y\" 2) \"y\"}}",
            "map[a:1 c:3] map[c:3] map[y:2]"},
           {"{{merge (dict \"a\" 1) (dict \"a\" 2 \"b\" 3)}} {{omit (dict \"a\" 1 \"b\" 2) \"a\"}}", "map[a:1 b:3] map[b:2]"},
           {"{{add 1 2 3}} {{sub 5 2}} {{mul 2 3}} {{div 7 2}} {{mod 7 2}} {{max 1 5 3}} {{min 4 2}} {{add1 1}}",
            "6 3 6 3 1 5 2 2"},
           {"{{add 1 0.5}} {{floor 1.5}} {{ceil 1.2}} {{round 1.25 1}}", "1.5 1 2 1.3"},
           {"{{div 1 0}}", "", "integer divide by zero"},
           {"{{atoi \"42\"}} {{int \"7\"}} {{float64 \"1.5\"}} {{toString 3}} {{toDecimal \"777\"}}", "42 7 1.5 3 511"},
           {"{{b64enc \"hi\"}} {{b64dec \"aGk=\"}} {{sha256sum \"abc\"}}",
            "aGk= hi ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {"{{len uuidv4}}", "36"},
           {"{{base \"/a/b.txt\"}} {{dir \"/a/b.txt\"}} {{ext \"x/y.tar.gz\"}} {{clean \"/a/../b/\"}} {{isAbs \"a\"}}",
            "b.txt /a .gz /b false"},
           {"{{typeOf 1}} {{kindOf (list)}} {{kindIs \"string\" \"x\"}} {{deepEqual (list 1) (list 1)}}", "int slice true true"},
           {"{{(toDate \"2006-01-02\" \"2024-03-05\").Year}} {{date \"2006\" (toDate \"2006-01-02\" \"2024-03-05\")}}",
            "2024 2024"},
           {"{{now | typeOf}}", "time.Time"},
       }) {
    SCOPED_TRACE(c.text);
    // A new template for each row, so that no row can lean on an earlier one.
    Template t("lib");
    // Has to come before Parse, because the parser can reject a function name it doesn't know.
    t.SharedFuncs(GeneralFunctions());
    std::string out;
    Error e = t.Parse(c.text);
    if (!e) e = t.Execute(out, Value());
    if (*c.err) {
      // A failed ASSERT leaves the whole test, so the rows after it don't run; the EXPECT checks
      // let the loop go on.
      ASSERT_TRUE(e) << out;
      EXPECT_NE(e.Message().find(c.err), std::string::npos) << e.Message();
    } else {
      ASSERT_FALSE(e) << e.Message();
      EXPECT_EQ(out, c.want);
    }
  }
}

}  // namespace
}  // namespace tmpl
