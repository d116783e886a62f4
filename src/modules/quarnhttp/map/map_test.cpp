/*
 * Checks the map handler from JSON configuration through to the text a later handler sees. Expand
 * decodes, provisions and validates a handler, then serves one request whose next handler expands
 * a given text. The lookup tests compare that text, while the configuration test stops at the
 * first error from provisioning or validation.
 */
#include <gtest/gtest.h>

#include <string>

#include "modules/quarnhttp/map/map.h"
#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/json/json.h"

namespace maphandler {
namespace {

using quarnhttp::testing::StatefulRequest;

// Runs the handler for a request to path and expands text in the next handler.
std::string Expand(const char* config, const std::string& path, const std::string& text) {
  Handler h;
  EXPECT_FALSE(json::Unmarshal(config, h)) << config;
  EXPECT_FALSE(h.Provision(quarn::Context()));
  EXPECT_FALSE(h.Validate());
  StatefulRequest sr;
  // Supplies the http.request placeholders that the configurations use as source and inside
  // outputs.
  sr.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
  sr.req.url.path = path;
  sr.req.host = "h.example";
  std::string out;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter&, http::Request& r) -> Error {
    // The text is expanded inside the next handler because the destinations exist on the replacer
    // only once ServeHTTP has added its provider. ReplaceKnown keeps unknown names as written,
    // which sets "{c}" apart from a destination with an empty value.
    out = quarnhttp::GetReplacer(r).ReplaceKnown(text, "");
    return {};
  });
  testsupport::ResponseRecorder rec;
  EXPECT_FALSE(h.ServeHTTP(rec, sr.req, *next));
  return out;
}

TEST(MapTest, Lookups) {
  // The rows overlap on purpose: "/x" matches both of the first two. The null in the first sends a
  // on to the second row, giving "y", while b stops at "x" and never reaches "z".
  const char* rows = R"j({"source":"{http.request.uri.path}","destinations":["{a}","{b}"],"mappings":[
      {"input":"/x","outputs":[null,"x"]},
      {"input_regexp":"^/x$","outputs":["y","z"]},
      {"input_regexp":"^/user/(\\w+)","outputs":["profile-$1","$1x"]},
      {"input":"/n","outputs":[7,1.5]},
      {"input":"/t","outputs":[true,"{http.request.host}"]}]})j";
  const struct {
    const char* path;
    const char* text;
    const char* want;
  } cases[] = {
      {"/x", "{a} {b}", "y x"},  // a skips the first row for the next one, b takes it
      {"/user/bob", "{a}|{b}", "profile-bob|"},  // $1x names a group that does not exist
      {"/n", "{a} {b}", "7 1.5"},
      {"/t", "{a} {b}", "true h.example"},
      {"/none", "[{a}][{b}]", "[][]"},  // known, empty
      {"/x", "{c}", "{c}"},             // not a destination
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Expand(rows, c.path, c.text), c.want);
  }
}

// The header is absent, so the source expands to "" and matches the row that has no input. That
// row gives a its value; its null for b leads to the second default, whose host placeholder is
// expanded.
TEST(MapTest, DefaultsAndEmptyInput) {
  const char* cfg = R"({"source":"{http.request.header.X-Nope}","destinations":["{a}","{b}"],
      "mappings":[{"outputs":["empty",null]}],"defaults":["da","db-{http.request.host}"]})";
  EXPECT_EQ(Expand(cfg, "/", "{a} {b}"), "empty db-h.example");
}

// The row does match and would give "m", but the request's own placeholders are asked first, so a
// destination cannot replace a name they already answer.
TEST(MapTest, EarlierProviderWins) {
  const char* cfg = R"({"source":"x","destinations":["{http.request.host}"],"mappings":[{"input":"x","outputs":["m"]}]})";
  EXPECT_EQ(Expand(cfg, "/", "{http.request.host}"), "h.example");
}

TEST(MapTest, ConfigurationErrors) {
  // The first three configurations fail in Provision, the rest get through it and fail in
  // Validate.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"destinations":["a"]})", "destination 0 must be a placeholder and only a placeholder, but got 'a'"},
      {R"({"destinations":["{a}","{a}{b}"]})",
       "destination 1 must be a placeholder and only a placeholder, but got '{a}{b}'"},
      {R"j({"destinations":["{a}"],"mappings":[{"input_regexp":"(","outputs":["x"]}]})j",
       "compiling regexp for mapping 0: "},
      {R"({"destinations":["{a}"],"defaults":["1","2"]})", "1 destinations != 2 defaults"},
      {R"({"destinations":["{a}"],"mappings":[{"input":"i","input_regexp":"r","outputs":["x"]}]})",
       "mapping 0 has both input and input_regexp fields specified, which is confusing"},
      {R"({"destinations":["{a}"],"mappings":[{"input":"i","outputs":["x"]},{"input":"i","outputs":["y"]}]})",
       "mapping 1 has a duplicate input 'i' previously used with mapping 0"},
      {R"({"destinations":["{a}"],"mappings":[{"input":"i","outputs":["x","y"]}]})",
       "mapping 0 has 2 outputs but there are 1 destinations defined"},
  };
  for (const auto& [cfg, want] : cases) {
    SCOPED_TRACE(cfg);
    Handler h;
    // Decoding must succeed for each configuration, so that the error under test comes from the
    // later steps.
    ASSERT_FALSE(json::Unmarshal(cfg, h));
    Error err = h.Provision(quarn::Context());
    // Validate runs only after a successful Provision, so an earlier error is not overwritten.
    if (!err) err = h.Validate();
    ASSERT_TRUE(err);
    // Only the start is compared, because the regexp case ends with the expression library's own
    // message.
    EXPECT_TRUE(err.Message().starts_with(want)) << err.Message();
  }
}

}  // namespace
}  // namespace maphandler
