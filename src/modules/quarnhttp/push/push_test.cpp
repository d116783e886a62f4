/*
 * Runs the push handler against a recording writer and compares the exact list of promises made.
 * Handlers are configured from JSON and provisioned as in normal use, while a small inner handler
 * plays the rest of the route by setting a Link field and writing a status. The tests cover Link
 * parsing on its own, the order of configured and Link pushes, the headers sent along, and the
 * effect of a failing push.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/push/push.h"
#include "modules/quarnhttp/responsewriter.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/json/json.h"

namespace push {
namespace {

using quarnhttp::testing::StatefulRequest;

// A writer that can push, recording each promise; fails from the fail_at-th push on.
class PushRecorder final : public testsupport::ResponseRecorder, public http::Pusher {
 public:
  // A refused push is not recorded, so the count stays at fail_at and later calls fail too. With
  // fail_at 1, the first call sees a count of 0 and succeeds, and the second sees 1 and fails. A
  // negative value turns failures off.
  Error Push(std::string_view target, const http::PushOptions* opts) override {
    if (fail_at >= 0 && static_cast<int>(pushed.size()) >= fail_at) return http::ErrNotSupported();
    pushed.push_back((opts ? opts->method : std::string("GET")) + " " + std::string(target));
    if (opts) headers.push_back(opts->header);
    return {};
  }
  std::vector<std::string> pushed;
  std::vector<http::Header> headers;
  int fail_at = -1;
};

TEST(PushTest, ParseLinkHeader) {
  std::vector<linkResource> got =
      parseLinkHeader("</a.css>; rel=preload; as=style, </b.js>;nopush , bad>part<, <https://x/c>;rel=\"x\"");
  // Four entries go in and three come out: "bad>part<" has its brackets in the wrong order.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].uri, "/a.css");
  EXPECT_EQ(got[0].params.at("rel"), "preload");
  EXPECT_EQ(got[0].params.at("as"), "style");
  EXPECT_EQ(got[1].uri, "/b.js");
  EXPECT_EQ(got[1].params.at("nopush"), "nopush");
  EXPECT_EQ(got[2].params.at("rel"), "\"x\"");  // quotation marks stay
  EXPECT_TRUE(parseLinkHeader("").empty());
  EXPECT_TRUE(parseLinkHeader("no brackets").empty());
}

struct Case {
  const char* name;
  const char* config;
  bool marker;                 // the request is itself a push
  const char* link;            // the Link field the inner handler sets ("" none)
  bool write_header;           // the inner handler calls WriteHeader
  std::vector<std::string> want;
};

// In the first row the configured resources come before the Link targets. The nopush entry and the
// absolute address are left out, while </o> is pushed although its rel is "next", because rel
// plays no part in the choice.
TEST(PushTest, ServeHTTP) {
  const Case cases[] = {
      {"resources then local Link targets",
       R"({"resources":[{"target":"/r1"},{"method":"HEAD","target":"/r/{http.request.header.X-Nope}"}]})", false,
       "</s.css>; rel=preload, </j.js>; rel=preload; nopush, <https://cdn.example/x.js>; rel=preload, </o>; rel=next",
       true, {"GET /r1", "HEAD /r/.", "GET /s.css", "GET /o"}},
      {"a pushed request pushes nothing", R"({"resources":[{"target":"/r1"}]})", true, "</s.css>", true, {}},
      {"a body without WriteHeader pushes no Link targets", R"({})", false, "</s.css>", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h;
    ASSERT_FALSE(json::Unmarshal(c.config, h));
    ASSERT_FALSE(h.Provision(quarn::Context()));
    StatefulRequest sr;
    // Supplies the HTTP placeholders, which the first row needs for its target naming a request
    // header.
    sr.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
    if (c.marker) sr.req.header.Add("Quarn-Push", "1");
    PushRecorder rec;
    auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request&) -> Error {
      if (*c.link) w.Header().Set("Link", c.link);
      if (c.write_header) w.WriteHeader(200);
      (void)w.Write("x");
      return {};
    });
    // Success is expected in each row, and the body check below shows that the response passes
    // through whether or not anything was pushed.
    ASSERT_FALSE(h.ServeHTTP(rec, sr.req, *next));
    EXPECT_EQ(rec.pushed, c.want);
    EXPECT_EQ(rec.body, "x");
  }
}

// The configuration lists no resources, so any promise recorded here comes from the Link field.
TEST(PushTest, PushedHeadersAndOnePushPerRequest) {
  const char* cfg = R"({"headers":{"set":{"X-Extra":["e"]},"delete":["User-Agent"]}})";
  Handler h;
  ASSERT_FALSE(json::Unmarshal(cfg, h));
  ASSERT_FALSE(h.Provision(quarn::Context()));
  StatefulRequest sr;
  for (const char* f : {"Accept", "Accept-Encoding", "Accept-Language", "Cache-Control", "User-Agent", "Cookie",
                        "Authorization"}) {
    // All fields get the same value because the checks below are mostly about which of them reach
    // the push.
    sr.req.header.Add(f, "v");
  }
  PushRecorder rec;
  // Two push handlers in one route: the Link targets go once.
  auto inner = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request&) -> Error {
    w.Header().Set("Link", "</a>");
    // Two status writes pass through two wrappers. The inner wrapper pushes /a on the 103 and
    // marks the request, so the outer one finds the mark, and so do both on the 200.
    w.WriteHeader(103);
    w.WriteHeader(200);
    return {};
  });
  Handler second;
  ASSERT_FALSE(json::Unmarshal(cfg, second));
  ASSERT_FALSE(second.Provision(quarn::Context()));
  auto mid = quarnhttp::MakeHandlerFunc(
      [&](http::ResponseWriter& w, http::Request& r) -> Error { return second.ServeHTTP(w, r, *inner); });
  ASSERT_FALSE(h.ServeHTTP(rec, sr.req, *mid));
  ASSERT_EQ(rec.pushed, std::vector<std::string>{"GET /a"});
  const http::Header& ph = rec.headers[0];
  EXPECT_EQ(ph.Get("Quarn-Push"), "1");
  EXPECT_EQ(ph.Get("X-Extra"), "e");
  EXPECT_EQ(ph.Get("Accept-Language"), "v");
  // User-Agent is copied from the request and then removed by the configured delete; Cookie and
  // Authorization are not copied in the first place.
  EXPECT_FALSE(ph.Has("User-Agent"));
  EXPECT_FALSE(ph.Has("Cookie"));
  EXPECT_FALSE(ph.Has("Authorization"));
}

TEST(PushTest, FirstFailureEndsPushing) {
  Handler h;
  ASSERT_FALSE(json::Unmarshal(R"({"resources":[{"target":"/1"},{"target":"/2"},{"target":"/3"}]})", h));
  ASSERT_FALSE(h.Provision(quarn::Context()));
  StatefulRequest sr;
  PushRecorder rec;
  // /1 succeeds, /2 is refused and /3 is not attempted. The handler still reports success, and the
  // 204 reaches the client's writer.
  rec.fail_at = 1;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request&) -> Error {
    w.WriteHeader(204);
    return {};
  });
  ASSERT_FALSE(h.ServeHTTP(rec, sr.req, *next));
  EXPECT_EQ(rec.pushed, std::vector<std::string>{"GET /1"});
  EXPECT_EQ(rec.code, 204);
}

}  // namespace
}  // namespace push
