// Deeply nested input on the small stacks that pool and loop threads have: refused
// beyond the limit, and every recursive walk over a tree at the limit fits.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/json/json.h"
#include "platform/task/pool.h"
#include "platform/text/format.h"
#include "platform/testsupport/pool_thread.h"

namespace {

// Builds deeply nested documents as plain text and runs the JSON functions over them through
// testsupport::OnPoolThread. Each Shape turns a level count into a document by way of Nested, and
// Rec takes such documents through its Value, Raw and vector fields. Input past json::kMaxDepth
// must fail, with IsTooDeep telling the depth error from others, while input at the limit must
// survive decoding, copying, comparing, encoding and destruction.
std::string Nested(int depth, const char* open, const char* close, const char* inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Upto divides by levels and rounds down, so "mixed" at 256 repeats its opening 128 times, and at
// 255 only 127 times, giving 254 levels.
struct Shape {
  const char* name;
  const char* open;
  const char* close;
  const char* inner;
  int levels;  // per open
  // The nesting `levels` deep at most.
  std::string Upto(int levels_max) const { return Nested(levels_max / levels, open, close, inner); }
};

const Shape kShapes[] = {
    {"arrays", "[", "]", "", 1},
    {"objects", "{\"a\":", "}", "1", 1},
    {"mixed", "[{\"k\":", "}]", "null", 2},
};

struct Rec {
  json::Value v;
  json::Raw raw;
  std::vector<json::Value> list;
  QUARN_JSON_FIELDS(Rec, QUARN_FIELD(v, "v"), QUARN_FIELD(raw, "raw"), QUARN_FIELD(list, "list"))
};

// Other syntax errors share the SyntaxError type, so the message decides; a success gives false.
bool IsTooDeep(const Error& err) {
  auto* se = errors::As<json::SyntaxError>(err);
  return se && se->msg == "exceeded max depth";
}

TEST(JSONDepth, DeepInputIsRefusedEverywhereOnASmallStack) {
  for (const Shape& s : kShapes) {
    // The smallest step past the limit is two because "mixed" opens two levels at a time:
    // kMaxDepth + 1 would round down to the limit itself and be accepted.
    for (int attack : {json::kMaxDepth + 2, 5000, 100000}) {
      SCOPED_TRACE(text::Sprintf("%s, %d deep", s.name, attack));
      const std::string doc = s.Upto(attack);
      const std::string in_record = "{\"v\":" + doc + "}";
      testsupport::OnPoolThread([&] {
        json::Value v;
        EXPECT_TRUE(IsTooDeep(json::Unmarshal(doc, v)));
        EXPECT_TRUE(IsTooDeep(json::DecodeFirst(doc, v)));
        EXPECT_FALSE(json::Parse(doc).ok());
        Rec r;
        EXPECT_TRUE(IsTooDeep(json::Unmarshal(in_record, r)));
        EXPECT_TRUE(IsTooDeep(json::Unmarshal("{\"raw\":" + doc + "}", r)));
        EXPECT_TRUE(IsTooDeep(json::Unmarshal("{\"list\":[" + doc + "]}", r)));
        EXPECT_FALSE(json::Valid(doc));
        std::string out;
        EXPECT_TRUE(IsTooDeep(json::Compact(out, doc)));
        EXPECT_TRUE(IsTooDeep(json::Indent(out, doc, "", "  ")));
      });
    }
  }
}

TEST(JSONDepth, LimitIsExact) {
  json::Value v;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that decoding
  // succeeded.
  EXPECT_FALSE(json::Unmarshal(Nested(json::kMaxDepth, "[", "]"), v));
  EXPECT_TRUE(IsTooDeep(json::Unmarshal(Nested(json::kMaxDepth + 1, "[", "]"), v)));
  // A caller placing the value inside a tree asks for less.
  EXPECT_FALSE(json::Unmarshal(Nested(10, "[", "]"), v, {.max_depth = 10}));
  EXPECT_TRUE(IsTooDeep(json::Unmarshal(Nested(11, "[", "]"), v, {.max_depth = 10})));
  // And never for more than the limit.
  EXPECT_TRUE(IsTooDeep(json::Unmarshal(Nested(json::kMaxDepth + 1, "[", "]"), v, {.max_depth = 1 << 30})));
}

// What a tree at the limit goes through, all on a small stack.
TEST(JSONDepth, TreesAtTheLimitFitASmallStack) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const std::string doc = s.Upto(json::kMaxDepth);
    testsupport::OnPoolThread([&] {
      {
        json::Value v;
        // A failed ASSERT returns from this lambda only, so the loop still goes on to the next
        // shape.
        ASSERT_FALSE(json::Unmarshal(doc, v));
        json::Value copy = v;
        EXPECT_TRUE(copy == v);
        json::Value assigned;
        assigned = copy;
        EXPECT_TRUE(assigned == v);
        std::string out;
        ASSERT_FALSE(json::Marshal(v, out));
        // The text comes back unchanged because the shapes have no spaces and a Value writes its
        // empty innermost array as [], where an empty vector would become null.
        EXPECT_EQ(out, doc);
        std::string indented;
        EXPECT_FALSE(json::Marshal(v, indented, {.prefix = "", .indent = "\t"}));
        std::string shown;
        v.Format(shown, text::Spec{});
        EXPECT_FALSE(shown.empty());
      }  // destruction is recursive too
      Rec r;
      // The record's own nesting counts: raw sits inside one object, leaving kMaxDepth - 1, and a
      // list element sits inside an object and an array, leaving kMaxDepth - 2.
      ASSERT_FALSE(json::Unmarshal(
          "{\"raw\":" + s.Upto(json::kMaxDepth - 1) + ",\"list\":[" + s.Upto(json::kMaxDepth - 2) + "]}", r));
      std::string out;
      EXPECT_FALSE(json::Marshal(r, out));
      EXPECT_TRUE(json::Equal(r, r));
      std::string compact;
      EXPECT_FALSE(json::Compact(compact, doc));
    });
  }
}

}  // namespace
