/*
 * Checks index parsing, entity tags, path access and "@id" removal, mostly through tables of
 * cases. The access cases each start from a freshly parsed tree, so an edit in one cannot affect
 * the next, and errors are matched by a fragment of their message.
 */
#include "quarn/config_tree.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "quarn/admin.h"

namespace quarn {
namespace {

// Wraps the text under "config", because the access paths begin with that segment: Tree("{}")
// holds {"config":{}}.
json::Value Tree(std::string_view config) {
  auto v = json::Parse(std::string("{\"config\":") + std::string(config) + "}");
  EXPECT_TRUE(v.ok());
  return *v;
}

// Encodes only what lies under "config", so expected fragments need no wrapper. Marshal returns an
// error that is true on failure, hence EXPECT_FALSE.
std::string Config(const json::Value& root) {
  std::string out;
  EXPECT_FALSE(json::Marshal(*root.Find("config"), out));
  return out;
}

TEST(ConfigTreeTest, CanonicalArrayIndex) {
  struct Case {
    std::string text;
    int64_t want;
    std::string err;
  };
  // "-1" is a valid result here, since refusing negative positions is the work of the array code.
  // "-0" and "+1" parse as numbers but do not print back the same.
  std::vector<Case> cases = {
      {"0", 0, ""}, {"7", 7, ""}, {"-1", -1, ""}, {"", 0, "empty index"},
      {"01", 0, "non-canonical array index"}, {"+1", 0, "non-canonical array index"},
      {"-0", 0, "non-canonical array index"}, {"x", 0, "invalid syntax"},
      {"99999999999999999999", 0, "out of range"},
  };
  for (const auto& c : cases) {
    auto r = parseCanonicalArrayIndex(c.text);
    if (c.err.empty()) {
      // Has to stop the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
    }
  }
}

TEST(ConfigTreeTest, Etag) {
  // Three hex digits are padded with thirteen zeros to the fixed width of sixteen.
  EXPECT_EQ(makeEtag("/config/", 0xabc), "\"/config/ 0000000000000abc\"");
  EXPECT_EQ(configHash("null\n"), configHash("null\n"));
  EXPECT_NE(configHash("null\n"), configHash("{}\n"));
}

TEST(ConfigTreeTest, AccessTable) {
  // routes holds one element, which makes 1 the first index past the end: PUT there appends, while
  // PATCH and DELETE are out of bounds. listen holds two plain strings, for reads of a single
  // element.
  const std::string base = R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80",":81"],"routes":[{"a":1}]}}}}})";
  struct Case {
    std::string method, path, body;
    std::string want_config;  // empty: unchanged
    std::string want_out;     // for GET
    std::string err;          // fragment
    // Zero also stands for an error that is not an APIError.
    int status = 0;           // APIError status expected
  };
  const std::string routes = "/config/apps/http/servers/srv0/routes";
  std::vector<Case> cases = {
      {"GET", "/config/apps/http/servers/srv0/listen/0", "", "", "\":80\"\n", "", 0},
      {"GET", "/config/apps/nothere", "", "", "null\n", "", 0},
      {"GET", "/config/apps/http/nothere/x", "", "", "", "invalid traversal path at: config/apps/http/nothere/x", 0},
      {"GET", "/config/apps/http/servers/srv0/listen/x", "", "", "",
       "[/config/apps/http/servers/srv0/listen/x] invalid array index 'x'", 0},
      {"POST", routes, R"({"b":2})", R"(routes":[{"a":1},{"b":2}])", "", "", 0},
      {"POST", routes + "/...", R"([{"b":2},{"c":3}])", R"(routes":[{"a":1},{"b":2},{"c":3}])", "", "", 0},
      {"POST", routes + "/...", R"({"b":2})", "", "", "final element is not an array", 0},
      {"POST", routes + "/7", R"({"b":2})", R"(routes":[{"a":1},{"b":2}])", "", "", 0},
      {"PUT", routes + "/0", R"({"z":0})", R"(routes":[{"z":0},{"a":1}])", "", "", 0},
      {"PUT", routes + "/1", R"({"z":0})", R"(routes":[{"a":1},{"z":0}])", "", "", 0},
      {"PATCH", routes + "/1", R"({"z":0})", "", "", "array index out of bounds: 1", 0},
      {"DELETE", routes + "/1", "", "", "", "array index out of bounds: 1", 0},
      {"DELETE", routes + "/01", "", "", "", "non-canonical array index", 0},
      {"DELETE", routes + "/0", "", R"(routes":[])", "", "", 0},
      {"PUT", "/config/logging/logs/default/level", "\"DEBUG\"", R"("logging":{"logs":{"default":{"level":"DEBUG"}}})", "", "", 0},
      {"PUT", "/config/apps/http", "{}", "", "", "[/config/apps/http] key already exists: http", 409},
      {"PATCH", "/config/nope", "1", "", "", "key does not exist: nope", 404},
      {"DELETE", "/config/nope", "", "", "", "key does not exist: nope", 404},
      {"POST", "/config/apps", "{\"x\":", "", "", "decoding request body", 0},
      {"POST", "/", "{}", "", "", "no traversable path", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    json::Value root = Tree(base);
    std::string out;
    // Only reads get an output string; the editing methods run with a null out.
    Error err = unsyncedConfigAccess(c.method, c.path, c.body, root, c.method == "GET" ? &out : nullptr);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
      // A plain error gives a null pointer and counts as 0, so a case that expects 0 also fails if
      // an APIError with a nonzero status turns up.
      const APIError* api = AsAPIError(err);
      EXPECT_EQ(api ? api->HTTPStatus : 0, c.status);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    if (c.method == "GET") {
      // Compared whole, including the line feed that ends each read value.
      EXPECT_EQ(out, c.want_out);
    }
    // A fragment such as routes":[] is searched for in the encoded tree, so a case spells out only
    // the part it edits.
    if (!c.want_config.empty()) {
      EXPECT_NE(Config(root).find(c.want_config), std::string::npos) << Config(root);
    }
  }
}

TEST(ConfigTreeTest, RemoveMetaFieldsWorksOnTheTree) {
  struct Case {
    std::string in, want;
  };
  // The member is tried first, last and nested in an array, with string, integer and fractional
  // values. A boolean "@id" is no identifier and has to stay.
  std::vector<Case> cases = {
      {R"({"@id":"a","x":1})", R"({"x":1})"},
      {R"({"x":1,"@id":5})", R"({"x":1})"},
      {R"({"x":[{"@id":1.5,"y":2}]})", R"({"x":[{"y":2}]})"},
      {R"({"@id":true,"x":1})", R"({"@id":true,"x":1})"},
      // A string that merely looks like an "@id" member stays as it is.
      {R"({"note":"\"@id\": \"x\","})", R"({"note":"\"@id\": \"x\","})"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) {
    std::string got = RemoveMetaFields(c.in);
    // Where nothing should be removed, the text must come back byte for byte. Otherwise both sides
    // are parsed and the trees compared, so the spacing chosen by the encoder does not matter.
    if (c.want == c.in) {
      EXPECT_EQ(got, c.in);
    } else {
      auto a = json::Parse(got);
      auto b = json::Parse(c.want);
      ASSERT_TRUE(a.ok() && b.ok()) << got;
      EXPECT_EQ(*a, *b) << got;
    }
  }
}

}  // namespace
}  // namespace quarn
