/*
 * Checks the error handler from both ends: what ServeHTTP returns for a JSON configuration, and
 * which fields the Quarnfile directive fills. The first test runs its table with and without
 * Provision, because the status is parsed in a different place in each case and the outcome has to
 * be the same. Each row of either table gets a fresh handler, so nothing carries over between
 * rows.
 */
#include "modules/quarnhttp/errorhandler.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/test_support.h"

namespace quarnhttp {
namespace {

using testing::StatefulRequest;

TEST(StaticError, StatusAndMessage) {
  struct Case {
    std::string name;
    std::string config;
    int want_status;
    // An empty string demands an empty cause; any other text only has to occur in it. For the
    // status "abc" with the error "x", the cause is the parse error, not "x".
    std::string want_message;  // the HandlerError's cause
  } cases[] = {
      {"defaults", "{}", 500, ""},
      {"status and message", R"({"status_code":404,"error":"no such thing"})", 404, "no such thing"},
      {"status as text", R"({"status_code":"403"})", 403, ""},
      {"status from a placeholder", R"({"status_code":"{test.code}"})", 418, ""},
      {"known placeholders in the message expand, unknown ones stay",
       R"({"error":"{test.name} and {nobody.knows}"})", 500, "world and {nobody.knows}"},
      {"a placeholder to a non-number is 500", R"({"status_code":"{test.name}"})", 500, "invalid syntax"},
      {"an unknown placeholder status is 500", R"({"status_code":"{nobody.knows}"})", 500, "invalid syntax"},
      {"not a number", R"({"status_code":"abc","error":"x"})", 500, "invalid syntax"},
      {"status above 999 is 500", R"({"status_code":4040})", 500, "outside 100-999"},
      {"status below 100 is 500", R"({"status_code":"42"})", 500, "outside 100-999"},
      {"status 0 is 500", R"({"status_code":0})", 500, "outside 100-999"},
  };
  for (bool provision : {true, false}) {
    for (const auto& c : cases) {
      std::string label = c.name + (provision ? " (provisioned)" : "");
      StaticError h;
      ASSERT_FALSE(json::Unmarshal(c.config, h, {.disallow_unknown_fields = true})) << label;
      if (provision) {
        testing::TestContext tc;
        // Has to succeed for the unusable statuses too, since their error is reported only when a
        // request is served.
        ASSERT_FALSE(h.Provision(tc.ctx));
      }
      StatefulRequest sr;
      // Set as a number, so the placeholder case also covers the way from a number to text and
      // back to the status 418.
      GetReplacer(sr.req).Set("test.code", 418);
      GetReplacer(sr.req).Set("test.name", "world");
      testsupport::ResponseRecorder w;
      bool next_ran = false;
      auto next = MakeHandlerFunc([&](http::ResponseWriter&, http::Request&) -> Error {
        next_ran = true;
        return {};
      });
      Error err = h.ServeHTTP(w, sr.req, *next);
      const HandlerError* he = AsHandlerErrorDirect(err);
      ASSERT_NE(he, nullptr) << label;
      EXPECT_EQ(he->StatusCode, c.want_status) << label;
      if (c.want_message.empty()) {
        EXPECT_EQ(he->Err.Message(), "") << label;
      } else {
        EXPECT_NE(he->Err.Message().find(c.want_message), std::string::npos) << label << ": " << he->Err.Message();
      }
      EXPECT_EQ(he->ID.size(), 9u) << label;
      EXPECT_FALSE(next_ran) << label;
      // The recorder's code stays 0 because the handler writes no response; it only returns the
      // error.
      EXPECT_EQ(w.code, 0) << label;
    }
  }
}

TEST(StaticError, Quarnfile) {
  struct Case {
    std::string input;
    std::string want_status;
    std::string want_message;
    // When set, only the error is checked and the resulting fields are not looked at.
    std::string want_error = {};
  } cases[] = {
      {"error 404", "404", ""},
      {"error 4040", "", "4040"},
      {"error 000", "", "000"},
      {"error \"Not here\" 404", "404", "Not here"},
      {"error 404 {\n message \"gone\"\n}", "404", "gone"},
      {"error", "", "", "wrong argument count"},
      {"error a 404 x", "", "", "wrong argument count"},
      {"error oops {\n message again\n}", "", "", "message already specified"},
      {"error 500 {\n message\n}", "", "", "wrong argument count"},
      {"error 500 {\n message a b\n}", "", "", "wrong argument count"},
      {"error 500 {\n status 404\n}", "", "", "unrecognized subdirective 'status'"},
  };
  // A lone argument is a status or a message depending on its form: 404 is taken as a status,
  // while 4040 and 000 become the message.
  for (const auto& c : cases) {
    StaticError h;
    Error err = testing::UnmarshalQuarnfileText(c.input, h);
    if (!c.want_error.empty()) {
      EXPECT_TRUE(testing::ErrorContains(err, c.want_error)) << c.input;
      continue;
    }
    ASSERT_FALSE(err) << c.input << ": " << err.Message();
    EXPECT_EQ(h.StatusCode.String(), c.want_status) << c.input;
    EXPECT_EQ(h.ErrorMessage, c.want_message) << c.input;
  }
}

}  // namespace
}  // namespace quarnhttp
