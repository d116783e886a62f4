/*
 * Checks the handler that sets request variables, from decoding its configuration to what the next
 * handler and the replacer see. Requests go through ServeHTTP with a small next handler that
 * records the call or returns an error. Values are checked by type as well as by text, because
 * later code may depend on an integer staying an integer. The last tests cover the JSON round trip
 * and the Quarnfile syntax.
 */
#include "modules/quarnhttp/vars.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/test_support.h"

namespace quarnhttp {
namespace {

using testing::StatefulRequest;

// Runs the same table with and without Provision, as the handler must give equal results whether
// or not its values were prepared beforehand.
TEST(VarsMiddleware, SetsVariablesAndPassesOn) {
  struct Want {
    std::string name;
    std::string text;
    // kOther compares the text only, as for lists and objects; kAbsent demands that the variable
    // isn't there at all, which differs from being empty.
    enum Kind { kString, kInt, kDouble, kBool, kOther, kAbsent } kind;
  };
  struct Case {
    std::string name;
    std::string config;
    std::vector<Want> want;
  } cases[] = {
      {"plain values keep their JSON types",
       R"({"s":"text","i":200,"f":1.5,"b":true,"l":[1,"a"],"o":{"k":"v"}})",
       {{"s", "text", Want::kString},
        {"i", "200", Want::kInt},
        {"f", "1.5", Want::kDouble},
        {"b", "true", Want::kBool},
        {"l", "[1 a]", Want::kOther},
        {"o", "map[k:v]", Want::kOther}}},
      {"placeholders in names and string values; unknown ones become empty",
       R"({"v_{test.name}":"{test.name}-{nobody.knows}","n_{test.name}":7})",
       {{"v_world", "world-", Want::kString}, {"n_world", "7", Want::kInt}, {"v_{test.name}", "", Want::kAbsent}}},
      {"a later value replaces an earlier one", R"({"pre":"new"})", {{"pre", "new", Want::kString}}},
      {"null removes a variable", R"({"pre":null})", {{"pre", "", Want::kAbsent}}},
  };
  for (bool provision : {true, false}) {
    for (const auto& c : cases) {
      std::string label = c.name + (provision ? " (provisioned)" : "");
      VarsMiddleware h;
      // Unknown fields are disallowed, yet free variable names must still decode, since the
      // object's members are the variables themselves.
      ASSERT_FALSE(json::Unmarshal(c.config, h, {.disallow_unknown_fields = true})) << label;
      if (provision) {
        testing::TestContext tc;
        ASSERT_FALSE(h.Provision(tc.ctx));
      }
      StatefulRequest sr;
      // The replacer value and the old variable must be in place before ServeHTTP. "v_{test.name}"
      // then becomes "v_world", and "pre" gives the replace and null cases something to act on.
      GetReplacer(sr.req).Set("test.name", "world");
      SetVar(sr.req, "pre", "old");
      testsupport::ResponseRecorder w;
      bool next_ran = false;
      auto next = MakeHandlerFunc([&](http::ResponseWriter&, http::Request&) -> Error {
        next_ran = true;
        return {};
      });
      EXPECT_FALSE(h.ServeHTTP(w, sr.req, *next)) << label;
      EXPECT_TRUE(next_ran) << label;
      for (const auto& want : c.want) {
        const quarn::AnyValue* v = GetVar(sr.req, want.name);
        if (want.kind == Want::kAbsent) {
          // This covers both the removed "pre" and the unexpanded name "v_{test.name}", which must
          // not be stored beside "v_world".
          EXPECT_EQ(v, nullptr) << label << ": " << want.name;
          continue;
        }
        ASSERT_NE(v, nullptr) << label << ": " << want.name;
        EXPECT_EQ(quarn::ToString(*v), want.text) << label << ": " << want.name;
        // The text "200" would look the same for a string and an integer, so the stored type is
        // checked too.
        switch (want.kind) {
          case Want::kString: EXPECT_NE(v->As<std::string>(), nullptr) << label << ": " << want.name; break;
          case Want::kInt: EXPECT_NE(v->As<int64_t>(), nullptr) << label << ": " << want.name; break;
          case Want::kDouble: EXPECT_NE(v->As<double>(), nullptr) << label << ": " << want.name; break;
          case Want::kBool: EXPECT_NE(v->As<bool>(), nullptr) << label << ": " << want.name; break;
          default: break;
        }
      }
    }
  }
}

// A variable with this name must also be readable as a placeholder of the same name. The value is
// expanded first: with test.n set to the integer 1, "alice-{test.n}" becomes "alice-1" in both
// places.
TEST(VarsMiddleware, UserIDReachesTheReplacer) {
  VarsMiddleware h;
  ASSERT_FALSE(json::Unmarshal(R"({"http.auth.user.id":"alice-{test.n}"})", h));
  StatefulRequest sr;
  GetReplacer(sr.req).Set("test.n", 1);
  testsupport::ResponseRecorder w;
  auto next = MakeHandlerFunc([](http::ResponseWriter&, http::Request&) -> Error { return {}; });
  ASSERT_FALSE(h.ServeHTTP(w, sr.req, *next));
  EXPECT_EQ(GetReplacer(sr.req).GetString("http.auth.user.id").value_or(""), "alice-1");
  EXPECT_EQ(quarn::ToString(*GetVar(sr.req, "http.auth.user.id")), "alice-1");
}

// The handler has no variables here, so the 409 can come only from next and must arrive unchanged.
TEST(VarsMiddleware, NextErrorIsReturned) {
  VarsMiddleware h;
  StatefulRequest sr;
  testsupport::ResponseRecorder w;
  auto next = MakeHandlerFunc([](http::ResponseWriter&, http::Request&) -> Error { return HTTPError(409); });
  EXPECT_EQ(StatusOf(h.ServeHTTP(w, sr.req, *next)), 409);
}

TEST(VarsMiddleware, JSON) {
  VarsMiddleware h;
  // The names are in alphabetical order because the map writes them sorted; otherwise the output
  // could not equal the input. The null inside the list must survive as well.
  std::string in = R"({"a":1,"b":"x","c":[true,null],"d":1.5})";
  ASSERT_FALSE(json::Unmarshal(in, h));
  EXPECT_EQ(*json::Marshal(h), in);
  EXPECT_EQ(*json::Marshal(VarsMiddleware{}), "{}");
  VarsMiddleware bad;
  // The configuration has to be an object, so a list and a bare string are both refused.
  EXPECT_TRUE(json::Unmarshal("[1]", bad));
  EXPECT_TRUE(json::Unmarshal("\"x\"", bad));
}

// Unquoted 42, 1.5 and true become typed JSON values, while the quoted "7" stays a string. When a
// name stands both on the line and in the block, the block's value wins, as "a 2" does over "a 1".
// A name without a value, or with two, is an argument error in either place.
TEST(VarsMiddleware, Quarnfile) {
  struct Case {
    std::string input;
    std::string want_json;
    std::string want_error = {};
  } cases[] = {
      {"vars", "{}"},
      {"vars a b", R"({"a":"b"})"},
      {"vars n 42", R"({"n":42})"},
      {"vars {\n  i 1\n  f 1.5\n  t true\n  q \"7\"\n  s text\n}", R"({"f":1.5,"i":1,"q":"7","s":"text","t":true})"},
      {"vars a 1 {\n  a 2\n}", R"({"a":2})"},
      {"vars a", "", "wrong argument count"},
      {"vars a b c", "", "wrong argument count"},
      {"vars {\n  x\n}", "", "wrong argument count"},
      {"vars {\n  x 1 2\n}", "", "wrong argument count"},
  };
  for (const auto& c : cases) {
    VarsMiddleware h;
    Error err = testing::UnmarshalQuarnfileText(c.input, h);
    if (!c.want_error.empty()) {
      EXPECT_TRUE(testing::ErrorContains(err, c.want_error)) << c.input;
      continue;
    }
    ASSERT_FALSE(err) << c.input << ": " << err.Message();
    EXPECT_EQ(*json::Marshal(h), c.want_json) << c.input;
  }
}

}  // namespace
}  // namespace quarnhttp
