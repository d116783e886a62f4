/*
 * Tests the request body handler and its directive. Serve runs a handler in front of a next
 * handler that reads the whole body, and records in a Served what that next handler saw, so a test
 * can tell a refusal before the next handler from a read that fails inside it. StringBody is the
 * body put into the request; it hands out a fixed text and remembers being closed. The directive
 * tests go through the site adapter instead and compare JSON or error text.
 */
#include "modules/quarnhttp/requestbody/requestbody.h"

#include <gtest/gtest.h>

#include <cstring>

#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/http/body_limit.h"
#include "quarnconfig/httpquarnfile/adapt_test_support.h"

namespace requestbody {
namespace {

using quarnhttp::testing::StatefulRequest;

// The text is handed out across as many reads as the caller's buffer needs. The end is reported by
// a separate call after the last byte, never together with data.
class StringBody final : public http::Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t len) override {
    if (pos_ >= s_.size()) return net::ErrEOF();
    size_t n = std::min(len, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Close() override {
    closed = true;
    return {};
  }
  // Lets a test that kept its own pointer check that the handler closed the body it replaced.
  bool closed = false;

 private:
  std::string s_;
  size_t pos_ = 0;
};

// When the handler refuses the request by itself, only err is set and the other fields keep these
// defaults.
struct Served {
  Error err;
  bool next_called = false;
  std::string read;
  // Kept apart from err: the next handler returns success even when its read failed, so a late 413
  // shows up here alone.
  Error read_err;
  int64_t content_length = 0;
};

Served Serve(RequestBody& rb, StatefulRequest& sr) {
  Served out;
  testsupport::ResponseRecorder w;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter&, http::Request& r) -> Error {
    out.next_called = true;
    // Taken inside the next handler, since this is the length as the handler under test passed it
    // on.
    out.content_length = r.content_length;
    out.read_err = http::ReadAll(*r.body, out.read);
    return {};
  });
  out.err = rb.ServeHTTP(w, sr.req, *next);
  return out;
}

// Covers both places where the limit can strike. A declared length of 11 against a limit of 10 is
// refused before the next handler runs. With -1 there is no length to compare, so the next handler
// runs and its read fails. Exactly 10 bytes still pass, and a limit of 0 lets all 11 through.
TEST(RequestBody, Limits) {
  struct Case {
    const char* name;
    std::string body;
    int64_t declared;  // -1: chunked
    int64_t max;
    bool next;         // the next handler runs
    bool read_413;     // its read fails with 413
  } cases[] = {
      {"declared over the limit", "01234567890", 11, 10, false, false},
      {"chunked over the limit", "01234567890", -1, 10, true, true},
      {"chunked at the limit", "0123456789", -1, 10, true, false},
      {"declared under", "012", 3, 10, true, false},
      {"no limit", "01234567890", 11, 0, true, false},
  };
  for (const Case& c : cases) {
    StatefulRequest sr;
    sr.req.body = std::make_shared<StringBody>(c.body);
    sr.req.content_length = c.declared;
    RequestBody rb;
    rb.MaxSize = c.max;
    Served s = Serve(rb, sr);
    EXPECT_EQ(s.next_called, c.next) << c.name;
    // The next handler did not run, so there is no read result to check.
    if (!c.next) {
      EXPECT_EQ(quarnhttp::StatusOf(s.err), 413) << c.name;
      EXPECT_NE(s.err.Message().find("http: request body too large"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_FALSE(s.err) << c.name;
    if (c.read_413) {
      ASSERT_TRUE(s.read_err) << c.name;
      EXPECT_EQ(quarnhttp::StatusOf(s.read_err), 413) << c.name;
      // The bytes within the limit still arrive before the error: "0123456789" out of the 11 sent.
      EXPECT_EQ(s.read, c.body.substr(0, 10)) << c.name;
    } else {
      EXPECT_FALSE(s.read_err) << c.name << ": " << s.read_err.Message();
      EXPECT_EQ(s.read, c.body) << c.name;
    }
  }
}

// Compares pointers, not contents: with a limit set, the next handler must still receive the very
// NoBody instance, so that code comparing against it keeps working.
TEST(RequestBody, NoBodyIsNotWrapped) {
  StatefulRequest sr;
  sr.req.body = http::NoBody::Instance();
  RequestBody rb;
  rb.MaxSize = 10;
  std::shared_ptr<http::Body> seen;
  testsupport::ResponseRecorder w;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter&, http::Request& r) -> Error {
    seen = r.body;
    return {};
  });
  EXPECT_FALSE(rb.ServeHTTP(w, sr.req, *next));
  EXPECT_EQ(seen, http::NoBody::Instance());
}

TEST(RequestBody, SetReplacesTheBody) {
  struct Case {
    const char* set;
    std::string want;
  } cases[] = {
      {"uri={http.request.uri}", "uri=/p?q=1"},
      {"keep {unknown.placeholder}", "keep {unknown.placeholder}"},
  };
  for (const Case& c : cases) {
    StatefulRequest sr;
    sr.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
    sr.req.request_uri = "/p?q=1";
    sr.req.url.path = "/p";
    sr.req.url.raw_query = "q=1";
    // The test holds its own pointer because the handler puts another body into the request, and
    // closed is checked after that.
    auto old = std::make_shared<StringBody>("old body");
    sr.req.body = old;
    sr.req.content_length = 8;
    RequestBody rb;
    rb.Set = c.set;
    Served s = Serve(rb, sr);
    EXPECT_TRUE(old->closed);
    EXPECT_EQ(s.read, c.want);
    // The length must follow the new text: "uri=/p?q=1" has 10 bytes where the old body declared
    // 8. A placeholder that is not known stays in the text as written.
    EXPECT_EQ(s.content_length, static_cast<int64_t>(c.want.size()));
  }
  // A set text longer than the limit: 413 at once.
  StatefulRequest sr;
  RequestBody rb;
  rb.Set = "01234567890";
  rb.MaxSize = 10;
  Served s = Serve(rb, sr);
  EXPECT_FALSE(s.next_called);
  EXPECT_EQ(quarnhttp::StatusOf(s.err), 413);
}

// Sizes become plain byte counts: 1MiB gives 1048576 and 1MB gives 1000000. The path matcher turns
// into a "match" entry, which is absent when the directive has no matcher.
TEST(RequestBodyDirective, AdaptsAndRefuses) {
  EXPECT_TRUE(httpquarnfile::testing::SiteRoutesAre(
      "\trequest_body /upload {\n\t\tmax_size 1MiB\n\t\tset \"x\"\n\t}",
      R"([{"match":[{"path":["/upload"]}],"handle":[{"handler":"request_body","max_size":1048576,"set":"x"}]}])"));
  EXPECT_TRUE(httpquarnfile::testing::SiteRoutesAre(
      "\trequest_body {\n\t\tmax_size 1MB\n\t}", R"([{"handle":[{"handler":"request_body","max_size":1000000}]}])"));
  struct Case {
    const char* site;
    const char* want;
  } cases[] = {
      {"\trequest_body {\n\t\tmax_size\n\t}", "wrong argument count"},
      {"\trequest_body {\n\t\tmax_size 1 2\n\t}", "wrong argument count"},
      {"\trequest_body {\n\t\tmax_size lots\n\t}", "parsing max_size: "},
      {"\trequest_body {\n\t\tmaxsize 1\n\t}", "unrecognized request_body subdirective 'maxsize'"},
      // A token after the matcher would leave the block unread: refused.
      {"\trequest_body /x 10MB {\n\t\tmax_size 1\n\t}", "unexpected argument '10MB'"},
  };
  for (const Case& c : cases) EXPECT_TRUE(httpquarnfile::testing::SiteFails(c.site, c.want)) << c.site;
}

}  // namespace
}  // namespace requestbody
