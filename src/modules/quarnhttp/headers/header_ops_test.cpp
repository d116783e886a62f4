/*
 * Tests header operations from four sides: applying them to a plain header, applying them to a
 * request with its host, the errors of provisioning and validation, and building them from single
 * header lines. The table tests decode operations from JSON into a fresh object, apply them to a
 * small header or request and compare what is left. For plain headers the result is flattened to
 * text in field order, so order and repeated fields count as much as values. Placeholders come
 * from one small fixed replacer; tests that need none pass NoPlaceholders(). The header-line test
 * runs the other way and compares the operations it built as JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/quarnhttp/headers/headers.h"
#include "platform/json/json.h"

namespace headers {
namespace {

// Uses Add, not a set, so that a repeated name stays as separate fields in the given order; the
// case with X-A, Other, X-A depends on that.
http::Header MakeHeader(const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Header h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

// Walks the fields by index, so duplicates and their order show up in the text. Nothing is
// escaped: a cookie a=1 reads "Set-Cookie=a=1". An empty header gives "", and since each field
// adds at least "=", the separator is missing only before the first one.
std::string Dump(const http::Header& h) {
  std::string out;
  for (size_t i = 0; i < h.Size(); i++) {
    if (!out.empty()) out += "|";
    out += h.At(i).key + "=" + h.At(i).value;
  }
  return out;
}

// An empty "in" means the operations start from a header without fields, and an empty "want" means
// that no field may remain.
struct OpsCase {
  const char* name;
  const char* ops_json;
  std::vector<std::pair<std::string, std::string>> in;
  const char* want;  // fields in order, "Key=value|..."
};

// Each case: operations as JSON, a header before, the header after.
const OpsCase kOps[] = {
    {"clear runs first, then add and set", R"({"delete":["*"],"add":{"X-A":["1"]},"set":{"X-B":["2"]}})",
     {{"Server", "q"}, {"X-C", "3"}}, "X-A=1|X-B=2"},
    {"set joins values with a comma", R"({"set":{"X-A":["1","2"]}})", {{"X-A", "0"}}, "X-A=1,2"},
    {"set of several cookies keeps one line each", R"({"set":{"Set-Cookie":["a=1","b=2"]}})",
     {{"Set-Cookie", "old=1"}}, "Set-Cookie=a=1|Set-Cookie=b=2"},
    {"set of one cookie", R"({"set":{"set-cookie":["a=1"]}})", {}, "Set-Cookie=a=1"},
    {"set with no values leaves one empty value", R"({"set":{"X-E":[]}})", {{"X-E", "x"}}, "X-E="},
    {"names differing in case merge, the first sorting name first", R"({"set":{"x-foo":["b"],"X-Foo":["a"]}})", {},
     "X-Foo=a,b"},
    {"add appends, canonical name", R"({"add":{"x-list":["b"]}})", {{"X-List", "a"}}, "X-List=a|X-List=b"},
    {"set keeps the first field of its name and drops the rest", R"({"set":{"x-a":["n"]}})",
     {{"X-A", "1"}, {"Other", "o"}, {"X-A", "2"}}, "X-A=n|Other=o"},
    {"a name that is no token is added as written", R"({"add":{"x a":["1"]},"set":{"y b":["2"]}})", {{"Y b", "0"}},
     "Y b=2|x a=1"},
    {"an escaped brace in a value loses its backslash", R"({"set":{"X":["\\{a}"]},"add":{"Y":["\\{b}"]}})", {},
     "Y={b}|X={a}"},
    {"delete by prefix wildcard", R"({"delete":["X-*"]})", {{"x-custom", "1"}, {"X-Other", "2"}, {"Y-X", "3"}},
     "Y-X=3"},
    {"delete by suffix wildcard", R"({"delete":["*-id"]})", {{"Request-Id", "1"}, {"Idem", "2"}}, "Idem=2"},
    {"delete by contained text", R"({"delete":["*forward*"]})", {{"X-Forwarded-For", "1"}, {"Via", "2"}}, "Via=2"},
    {"delete of two stars removes every field", R"({"delete":["**"]})", {{"A", "1"}, {"B", "2"}}, ""},
    {"delete by plain name in any case", R"({"delete":["content-type"]})", {{"Content-Type", "x"}, {"A", "1"}},
     "A=1"},
    {"replace in every field", R"({"replace":{"*":[{"search":"a","replace":"b"}]}})", {{"X", "aa"}, {"Y", "ca"}},
     "X=bb|Y=cb"},
    {"replace by regular expression with a submatch",
     R"j({"replace":{"X-N":[{"search_regexp":"(\\d+)","replace":"n$1"}]}})j", {{"X-N", "x12"}}, "X-N=xn12"},
    {"named submatch and a dollar sign",
     R"j({"replace":{"X-N":[{"search_regexp":"(?<num>\\d+)","replace":"${num}$$"}]}})j", {{"X-N", "a7"}}, "X-N=a7$"},
    {"empty search inserts around every character", R"({"replace":{"X":[{"replace":"-"}]}})", {{"X", "ab"}},
     "X=-a-b-"},
    {"replace on a name in another case", R"({"replace":{"x-a":[{"search":"1","replace":"2"}]}})",
     {{"X-A", "11"}, {"X-B", "1"}}, "X-A=22|X-B=1"},
    {"placeholder in a value", R"({"set":{"X-P":["v={t.val}"]}})", {}, "X-P=v=42"},
    {"unknown placeholder stays as written", R"({"set":{"X-P":["{nope.x}"]}})", {}, "X-P={nope.x}"},
    {"placeholder in a field name", R"({"add":{"X-{t.name}":["1"]}})", {}, "X-Dyn=1"},
    {"placeholder regexp that expands to an invalid expression changes nothing",
     R"({"replace":{"X":[{"search_regexp":"{t.bad}","replace":"z"}]}})", {{"X", "a(b"}}, "X=a(b"},
    {"placeholder regexp that compiles", R"({"replace":{"X":[{"search_regexp":"{t.re}","replace":"z"}]}})",
     {{"X", "a1b22"}}, "X=azbz"},
    {"delete entry from a placeholder", R"({"delete":["{t.star}"]})", {{"A", "1"}}, ""},
};

// The values are chosen for what they turn into once expanded: "X-{t.name}" becomes X-Dyn, which
// shows that the name is made canonical after expansion, not before.
std::shared_ptr<quarn::Replacer> TestReplacer() {
  auto repl = quarn::NewEmptyReplacer();
  repl->Set("t.val", "42");
  repl->Set("t.name", "dyn");
  // An unclosed group: the expression "{t.bad}" can only fail once it is expanded, after Provision
  // has already succeeded.
  repl->Set("t.bad", "(");
  repl->Set("t.re", "\\d+");
  // Expands to the clear-all entry, so "*" must also work when it comes out of a placeholder.
  repl->Set("t.star", "*");
  return repl;
}

TEST(HeaderOpsTest, ApplyTo) {
  auto repl = TestReplacer();
  for (const auto& c : kOps) {
    SCOPED_TRACE(c.name);
    HeaderOps ops;
    // Error tests true when it holds a failure, so ASSERT_FALSE means success here. A failed
    // ASSERT ends the whole test, while a mismatch in the final EXPECT lets the later cases run.
    ASSERT_FALSE(json::Unmarshal(c.ops_json, ops)) << c.ops_json;
    ASSERT_FALSE(ops.validate());
    ASSERT_FALSE(ops.Provision());
    http::Header h = MakeHeader(c.in);
    ops.ApplyTo(h, *repl);
    EXPECT_EQ(Dump(h), c.want);
  }
}

// Fills the fields directly and skips Provision, so ApplyTo has to work while prepared_ is still
// nullptr. The name "x-b" is left in lower case on purpose: it must still fall under "X-*".
TEST(HeaderOpsTest, UnprovisionedOpsApplyTheSame) {
  HeaderOps ops;
  ops.Delete = {"X-*"};
  ops.Set["x-b"] = {"1"};
  http::Header h = MakeHeader({{"X-A", "1"}, {"Keep", "k"}});
  ops.ApplyTo(h, NoPlaceholders());
  EXPECT_EQ(Dump(h), "Keep=k");  // X-B was set, then deleted by the wildcard
}

TEST(HeaderOpsTest, ProvisionAndValidateErrors) {
  HeaderOps bad;
  ASSERT_FALSE(json::Unmarshal(R"j({"replace":{"X-A":[{"search":"a"},{"search_regexp":"("}]}})j", bad));
  // Provision compiles the fixed expressions, and the second entry, "(", does not compile. The
  // index in the message counts from zero, so that entry is "replacement 1". Only the beginning of
  // the message is compared, which leaves the wording of the expression error open.
  Error err = bad.Provision();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("replacement 1 for header field 'X-A': ")) << err.Message();

  HeaderOps both;
  ASSERT_FALSE(json::Unmarshal(R"({"replace":{"x-b":[{"search":"a","search_regexp":"b"}]}})", both));
  // validate() runs without Provision before it, and its message names the field as written,
  // "x-b", not in canonical form.
  err = both.validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot specify both a substring search and a regular expression search for field 'x-b'");

  HeaderOps ph;  // an expression with placeholders is only compiled per request
  // Taken literally, "({x}" has an unclosed group, so success here shows that Provision did not
  // try to compile it.
  ASSERT_FALSE(json::Unmarshal(R"j({"replace":{"X":[{"search_regexp":"({x}"}]}})j", ph));
  EXPECT_FALSE(ph.Provision());
}

// The text between the first "{" and its "}" must not be empty. In "{}{x}" the first pair is
// empty, so the answer is false although a real placeholder follows.
TEST(HeaderOpsTest, HasPlaceholder) {
  EXPECT_TRUE(hasPlaceholder("{x}"));
  EXPECT_TRUE(hasPlaceholder("a{x}b"));
  EXPECT_FALSE(hasPlaceholder("{}"));
  EXPECT_FALSE(hasPlaceholder("{"));
  EXPECT_FALSE(hasPlaceholder("{}{x}"));  // only the first brace counts
  EXPECT_FALSE(hasPlaceholder("plain"));
}

struct RequestCase {
  const char* name;
  const char* ops_json;
  bool header_host;  // the header map has its own Host entry before the call
  const char* want_host;
};

// Each request starts with host "orig.example", which the operations see as a field named Host.
// Replacing "orig" with "new" therefore gives "new.example", and deleting Host, by name or by
// wildcard, gives an empty host.
TEST(HeaderOpsTest, ApplyToRequestHost) {
  const RequestCase cases[] = {
      {"set changes the host", R"({"set":{"Host":["example"]}})", false, "example"},
      {"set keeps the header map's own entry", R"({"set":{"Host":["example"]}})", true, "example"},
      {"add appends and wins", R"({"add":{"Host":["other"]}})", false, "other"},
      {"delete leaves it empty", R"({"delete":["Host"]})", false, ""},
      {"delete of every field", R"({"delete":["*"]})", false, ""},
      {"wildcard matching host", R"({"delete":["ho*"]})", false, ""},
      {"replace edits it", R"({"replace":{"Host":[{"search":"orig","replace":"new"}]}})", false, "new.example"},
      {"other fields leave it alone", R"({"set":{"X-A":["1"]}})", false, "orig.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderOps ops;
    ASSERT_FALSE(json::Unmarshal(c.ops_json, ops));
    ASSERT_FALSE(ops.Provision());
    http::Request r;
    r.host = "orig.example";
    r.header.Add("Accept", "*/*");
    if (c.header_host) r.header.Add("Host", "in-map");
    ops.ApplyToRequest(r, NoPlaceholders());
    EXPECT_EQ(r.host, c.want_host);
    // The Host field shown to the operations must not stay behind in the map. A map that had its
    // own Host entry gets exactly that one back, even when the operations set Host; otherwise no
    // Host may be left.
    if (c.header_host) {
      EXPECT_EQ(r.header.Values("Host"), std::vector<std::string>{"in-map"});
    } else {
      EXPECT_FALSE(r.header.Has("Host"));
    }
  }
  // The table checks only Host, so this case also makes sure that "*" empties the header map
  // itself.
  HeaderOps all;
  all.Delete = {"*"};
  http::Request r;
  r.host = "h";
  r.header.Add("Accept", "x");
  all.ApplyToRequest(r, NoPlaceholders());
  EXPECT_TRUE(r.header.empty());
  EXPECT_EQ(r.host, "");
}

TEST(HeaderOpsTest, ApplyHeaderOpLines) {
  // A replacement that is present, even an empty one, is distinct from std::nullopt: with "X-Foo
  // a" the line is a set, with "X-Foo a b" a replace.
  struct Line {
    const char* field;
    const char* value;
    std::optional<std::string> replacement;
  };
  struct Case {
    const char* name;
    std::vector<Line> lines;
    bool with_resp;
    const char* want_json;  // of the response side (or of the operations without one)
  };
  // Set and add store canonical names, so "+x-a" and "+X-A" collect under X-A. Delete, replace and
  // the require of a default keep the name as written: "-server" stays "server", and
  // "?cache-control" sets Cache-Control but requires "cache-control" to be absent.
  const Case cases[] = {
      {"plain set, canonical name", {{"x-served", "1", std::nullopt}}, true, R"({"set":{"X-Served":["1"]}})"},
      {"add", {{"+x-a", "1", std::nullopt}, {"+X-A", "2", std::nullopt}}, true, R"({"add":{"X-A":["1","2"]}})"},
      {"delete defers, name as written", {{"-server", "", std::nullopt}}, true,
       R"({"delete":["server"],"deferred":true})"},
      {"deferred set", {{">X-Final", "yes", std::nullopt}}, true, R"({"set":{"X-Final":["yes"]},"deferred":true})"},
      {"default sets a require without deferring", {{"?cache-control", "max-age=60", std::nullopt}}, true,
       R"({"set":{"Cache-Control":["max-age=60"]},"require":{"headers":{"cache-control":null}}})"},
      {"replacement, not a set", {{"X-Foo", "a", std::string("b")}}, true,
       R"({"replace":{"X-Foo":[{"search":"a","replace":"b"}]}})"},
      {"deferred replacement keeps the name as written", {{">x-foo", "a", std::string("b")}}, true,
       R"({"replace":{"x-foo":[{"search":"a","replace":"b"}]},"deferred":true})"},
      {"later set replaces", {{"X-A", "1", std::nullopt}, {"x-a", "2", std::nullopt}}, true,
       R"({"set":{"X-A":["2"]}})"},
      {"request side: delete does not defer", {{"-X-A", "", std::nullopt}}, false, R"({"delete":["X-A"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RespHeaderOps resp;
    HeaderOps req;
    for (const auto& l : c.lines) {
      // The first two arguments overlap on purpose: resp.Ops takes the operation, while the
      // pointer to resp gives access to Require and Deferred, which "?", "-" and ">" need.
      Error err = c.with_resp ? applyHeaderOp(resp.Ops, &resp, l.field, l.value, l.replacement)
                              : applyHeaderOp(req, nullptr, l.field, l.value, l.replacement);
      ASSERT_FALSE(err) << err.Message();
    }
    Result<std::string> got = c.with_resp ? json::Marshal(resp) : json::Marshal(req);
    ASSERT_TRUE(got.ok());
    // Both sides are parsed before comparing, so the spacing of the JSON text does not matter.
    json::Value g, w;
    ASSERT_FALSE(json::Unmarshal(*got, g));
    ASSERT_FALSE(json::Unmarshal(c.want_json, w));
    EXPECT_EQ(g, w) << *got;
  }
  // Without a response side there is no Require to hold the condition of a default, so "?" is an
  // error, and the message repeats the field with its prefix.
  HeaderOps req;
  Error err = applyHeaderOp(req, nullptr, "?X-Foo", "a", std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "?X-Foo: the default header modifier ('?') can only be used on response headers; for conditional "
            "manipulation of request headers, use matchers");
}

}  // namespace
}  // namespace headers
