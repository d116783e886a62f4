/*
 * Runs log_append handlers in front of a small final handler and compares the resulting log fields
 * as one string. The table test configures them through JSON and chains them in route order; the
 * other two call a single handler directly, for a failing route and for a body over the limit. A
 * recorder stands in for the client, so the tests can also check that the response itself was left
 * alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "modules/quarnhttp/extra_log_fields.h"
#include "modules/quarnhttp/logging/log_append.h"
#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/json/json.h"

namespace quarnhttp::logging {
namespace {

using quarnhttp::testing::StatefulRequest;

// The access-log fields of one request, "key=value" (strings) or "key#value" (numbers).
std::string FieldsOf(const RequestState& s) {
  std::string out;
  // A request with no field list and one with an empty list both give an empty string, which is
  // what the unknown placeholder case expects.
  if (!s.LogFieldsIfAny()) return out;
  for (const logger::Field& f : s.LogFieldsIfAny()->Fields()) {
    if (!out.empty()) out += ' ';
    if (f.type == logger::FieldType::kInt64) {
      out += std::string(f.key) + "#" + std::to_string(f.integer);
    } else if (f.type == logger::FieldType::kString) {
      out += std::string(f.key) + "=" + std::string(f.str);
    } else {
      // The question mark makes a field of an unexpected type visible, since no expected string
      // contains it.
      out += std::string(f.key) + "?" + f.text;
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<const char*> configs;  // handlers in route order
  const char* want;
};

TEST(LogAppendTest, Fields) {
  // Late fields are added as the calls return, so the inner handler comes first: configuring a,
  // then b, gives "k=b k=a". In the two "later" cases the final handler sets the variable, so the
  // early one finds none and logs the literal name.
  const Case cases[] = {
      {"a placeholder keeps its type", {R"({"key":"port","value":"{http.vars.num}"})"}, "port#42"},
      {"text around a placeholder is looked up as a variable, else literal",
       {R"({"key":"u","value":"user_{http.request.host}"})"}, "u=user_{http.request.host}"},
      {"a variable set later is found when taken late", {R"({"key":"v","value":"later"})"}, "v=set"},
      {"taken early, the variable does not exist yet", {R"({"key":"v","value":"later","early":true})"}, "v=later"},
      {"two fields with one key both stay",
       {R"({"key":"k","value":"a"})", R"({"key":"k","value":"b"})"}, "k=b k=a"},
      {"the response body", {R"({"key":"body","value":"{http.response.body}"})"}, "body=hello"},
      {"the response body in base64", {R"({"key":"b64","value":"{http.response.body_base64}"})"}, "b64=aGVsbG8="},
      {"an unknown placeholder is left out", {R"({"key":"n","value":"{nope.x}"})"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<LogAppend>> hs;
    for (const char* cfg : c.configs) {
      auto h = std::make_shared<LogAppend>();
      ASSERT_FALSE(json::Unmarshal(cfg, *h));
      hs.push_back(h);
    }
    StatefulRequest sr;
    // The state needs this provider to resolve names such as "http.vars.num"; the variable is
    // stored as an int64, hence "port#42".
    sr.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
    sr.state->SetVar("num", int64_t{42});
    testsupport::ResponseRecorder rec;
    auto last = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request& r) -> Error {
      quarnhttp::SetVar(r, "later", std::string("set"));
      (void)w.Write("hello");
      return {};
    });
    std::shared_ptr<quarnhttp::Handler> chain = last;
    // The chain is built from the last handler to the first, so the first configured one ends up
    // outermost.
    for (auto it = hs.rbegin(); it != hs.rend(); ++it) {
      auto h = *it;
      auto next = chain;
      // h and next are captured by value because both are locals of this loop round and the chain
      // is called after the loop.
      chain = quarnhttp::MakeHandlerFunc(
          [h, next](http::ResponseWriter& w, http::Request& r) -> Error { return h->ServeHTTP(w, r, *next); });
    }
    ASSERT_FALSE(chain->ServeHTTP(rec, sr.req));
    EXPECT_EQ(FieldsOf(*sr.state), c.want);
    EXPECT_EQ(rec.body, "hello");  // the response reaches the client unchanged
    EXPECT_EQ(rec.code, 200);
  }
}

TEST(LogAppendTest, ResponseBodyOnErrorWritesNoFalseSuccess) {
  LogAppend h;
  h.Key = "body";
  h.Value = "{http.response.body}";
  StatefulRequest sr;
  testsupport::ResponseRecorder rec;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter&, http::Request&) -> Error {
    return quarnhttp::HTTPError(502, errors::New("upstream read failed"));
  });
  Error err = h.ServeHTTP(rec, sr.req, *next);
  ASSERT_TRUE(err);
  EXPECT_EQ(quarnhttp::StatusOf(err), 502);
  // Code 0 shows that nothing was written through the recorder, not even by the copying writer,
  // while the field is still logged with an empty body.
  EXPECT_EQ(rec.code, 0);  // the server's error handling still chooses the status
  EXPECT_EQ(FieldsOf(*sr.state), "body=");
}

TEST(LogAppendTest, LoggedBodyIsCapped) {
  LogAppend h;
  h.Key = "body";
  h.Value = "{http.response.body}";
  StatefulRequest sr;
  testsupport::ResponseRecorder rec;
  // The body is 1048676 bytes long. The first write stores 10, and the second, of 1048666, crosses
  // the limit: 1048566 bytes of it are kept and 100 are left out of the log, though the client
  // receives them all.
  const std::string big(static_cast<size_t>(kMaxLoggedBodyBytes) + 100, 'x');
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request&) -> Error {
    (void)w.Write(big.substr(0, 10));
    (void)w.Write(big.substr(10));
    return {};
  });
  ASSERT_FALSE(h.ServeHTTP(rec, sr.req, *next));
  EXPECT_EQ(rec.body.size(), big.size());
  ASSERT_EQ(sr.state->LogFieldsIfAny()->Fields().size(), 1u);
  EXPECT_EQ(sr.state->LogFieldsIfAny()->Fields()[0].str.size(), static_cast<size_t>(kMaxLoggedBodyBytes));
}

}  // namespace
}  // namespace quarnhttp::logging
