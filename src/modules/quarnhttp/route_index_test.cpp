#include "modules/quarnhttp/route_index.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/host_matcher.h"
#include "modules/quarnhttp/matcher_test_support.h"
#include "modules/quarnhttp/routes.h"

namespace quarnhttp {
namespace {

using testing::TraceOf;

// Routes whose handlers record their index and pass the request on, so the trace shows
// every route that matched, in order.
RouteList TracedRoutes(testing::TestContext& tc, const std::vector<std::string>& match_sets) {
  testing::RegisterTestModules();
  std::string js = "[";
  for (size_t i = 0; i < match_sets.size(); i++) {
    if (i > 0) js += ',';
    js += "{";
    if (!match_sets[i].empty()) js += R"("match":)" + match_sets[i] + ",";
    js += R"("handle":[{"handler":"test","name":")" + std::to_string(i) + R"("}]})";
  }
  js += "]";
  RouteList routes;
  Error err = json::Unmarshal(js, routes);
  EXPECT_FALSE(err) << err.Message();
  err = ProvisionRoutes(routes, tc.ctx);
  EXPECT_FALSE(err) << err.Message();
  return routes;
}

// What the walk must give: every route whose matcher sets match, by the matchers alone.
std::string LinearTrace(const RouteList& routes, const std::string& host, const std::string& target) {
  std::string out;
  for (size_t i = 0; i < routes.size(); i++) {
    auto r = testing::RequestFor(target, host);
    auto m = routes[i].matcher_sets.AnyMatchWithError(r->req);
    if (m.ok() && *m) out += (out.empty() ? "" : ",") + ("h:" + std::to_string(i));
  }
  return out + (out.empty() ? "" : ",") + "next";
}

TEST(RouteIndex, AgreesWithTheLinearWalk) {
  testing::TestContext tc;
  std::vector<std::string> sets;
  for (int i = 0; i < 40; i++) {
    switch (i % 8) {
      case 0: sets.push_back(R"([{"host":["s)" + std::to_string(i) + R"(.example","Both.example"]}])"); break;
      case 1: sets.push_back(R"([{"path":["/p)" + std::to_string(i) + R"(/*","/shared*"]}])"); break;
      case 2: sets.push_back(R"([{"path":["/exact)" + std::to_string(i) + R"("]},{"host":["alt.example"]}])"); break;
      case 3:  // wildcard first labels are indexed by the rest; other wildcards are always candidates
        sets.push_back(i % 16 == 3 ? R"([{"host":["*.example","*.Deep.Example"]}])" : R"([{"host":["a.*.example"]}])");
        break;
      case 4: sets.push_back(R"([{"path":["*.php"]}])"); break;       // a suffix: always a candidate
      case 5: sets.push_back(R"([{"host":["s)" + std::to_string(i) + R"(.example"],"path":["/x/*"]}])"); break;
      case 6: sets.push_back(R"([{"path":["/g[a-c]/)" + std::to_string(i) + R"("]}])"); break;
      default: sets.push_back(i % 16 == 7 ? "" : R"([{"method":["POST"]}])"); break;
    }
  }
  sets.push_back(R"([{"path":["\\/p1/*x"]}])");  // a glob whose prefix is empty: a candidate for every path
  RouteList routes = TracedRoutes(tc, sets);
  ASSERT_NE(RouteIndex::Build(routes), nullptr);
  auto chain = CompileRoutes(routes, testing::TracingNext());
  const std::pair<std::string, std::string> requests[] = {
      {"s0.example", "/"},        {"S8.Example:8080", "/p9/a"}, {"both.example", "/shared"},
      {"x.example", "/p1/"},      {"s5.example", "/x/y"},       {"s13.example", "/X/Y/../z"},
      {"a.example", "/exact10"},  {"alt.example", "/"},         {"other", "/shared/x.php"},
      {"other", "/gb/6"},         {"other", "/gd/6"},           {"other", "//p17//a"},
      {"other", "/P25/%2e/b"},    {"other", "/p33./q"},         {"other", "/sharedZ"},
      {"[::1]:80", "/exact2"},    {"", "/"},                    {"A.example", "/"},
      {"a.b.example", "/"},       {"x.deep.EXAMPLE", "/"},      {"deep.example", "/"},
      {"example", "/"},           {".example", "/"},            {"x.example.", "/"},
      // A colon or a bracket in a whole word, in the last bytes, or alone.
      {"S16.EXAMPLE", "/"},       {"s16.example:", "/"},        {"s16.example:1:2", "/"},
      {"s16.exa]", "/"},          {"[s16.example]", "/"},       {"alt.exa:mple", "/"},
      {"alt.example:443", "/"},   {"s8.example]", "/"},         {":", "/"},
      {"other", "/p1/zx"},        {"other", "/P1/x"},           {"other", "/p1/z/x"},
  };
  for (const auto& [host, target] : requests) {
    auto r = testing::RequestFor(target, host);
    testsupport::ResponseRecorder w;
    ASSERT_FALSE(chain->ServeHTTP(w, r->req));
    EXPECT_EQ(TraceOf(r->req), LinearTrace(routes, host, target)) << host << " " << target;
  }
}

// Keys of every length up to a few words, found and missed by one byte at either end;
// routes taken on the index's word alone (an exact host, a path prefix) must be the
// ones the matchers take.
TEST(RouteIndex, KeysOfEveryLength) {
  testing::TestContext tc;
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> sets;
  for (size_t len = 1; len <= 20; len++) {
    const std::string name = letters.substr(0, len);
    sets.push_back(R"([{"host":[")" + name + R"("]}])");
    sets.push_back(R"([{"path":["/)" + name + R"(*"]}])");
    sets.push_back(R"([{"path":["/)" + name + R"(/x*y"]}])");  // a glob: its prefix is not enough
  }
  RouteList routes = TracedRoutes(tc, sets);
  ASSERT_NE(RouteIndex::Build(routes), nullptr);
  auto chain = CompileRoutes(routes, testing::TracingNext());
  for (size_t len = 1; len <= 20; len++) {
    std::string name = letters.substr(0, len);
    std::string first = name, last = name;
    first[0] = 'z';
    last[len - 1] = '0';
    std::string upper = name;
    upper[len - 1] = static_cast<char>(upper[len - 1] - 32);
    for (const std::string& host : {name, first, last, upper, upper + ":8080", name + "."}) {
      const std::string targets[] = {"/" + name,          "/" + first + "/q",       "/" + last,
                                     "/" + upper + "/x",  "/" + name + "/xzy",      "/" + name + "/xz",
                                     "/" + name + "/z",   "/" + name + "/x/../xy"};
      for (const std::string& target : targets) {
        auto r = testing::RequestFor(target, host);
        testsupport::ResponseRecorder w;
        ASSERT_FALSE(chain->ServeHTTP(w, r->req));
        EXPECT_EQ(TraceOf(r->req), LinearTrace(routes, host, target)) << host << " " << target;
      }
    }
  }
}

// A key that many routes share (its list is searched, not walked), and hosts and paths
// longer than a request's usual buffer.
TEST(RouteIndex, CrowdedKeysAndLongRequests) {
  testing::TestContext tc;
  const std::string long_name(300, 'n');
  std::vector<std::string> sets;
  for (int i = 0; i < 40; i++) {
    switch (i % 4) {
      case 0: sets.push_back(R"([{"host":["crowd.example"]}])"); break;
      case 1: sets.push_back(R"([{"path":["/c/*"]}])"); break;
      case 2: sets.push_back(R"([{"host":[")" + long_name + R"(.example"]}])"); break;
      default: sets.push_back(R"([{"path":["/)" + long_name + R"(/*"]}])"); break;
    }
  }
  RouteList routes = TracedRoutes(tc, sets);
  ASSERT_NE(RouteIndex::Build(routes), nullptr);
  auto chain = CompileRoutes(routes, testing::TracingNext());
  std::string upper_name = long_name;
  upper_name[299] = 'N';
  const struct {
    std::string host, target;
    bool any;  // some route matches
  } requests[] = {
      {"crowd.example", "/", true},
      {"Crowd.Example", "/c/x", true},
      {long_name + ".example", "/" + long_name + "/x", true},
      {upper_name + ".EXAMPLE:443", "/" + upper_name + "/../" + long_name + "/y", true},
      {long_name + "x.example", "/" + long_name + "x/", false},
      {"other", "/" + long_name, false},
  };
  for (const auto& c : requests) {
    auto r = testing::RequestFor(c.target, c.host);
    testsupport::ResponseRecorder w;
    ASSERT_FALSE(chain->ServeHTTP(w, r->req));
    EXPECT_EQ(TraceOf(r->req), LinearTrace(routes, c.host, c.target)) << c.host << " " << c.target;
    EXPECT_EQ(TraceOf(r->req) != "next", c.any) << c.host << " " << c.target;
  }
}

TEST(RouteIndex, ShortOrUnindexableListsGetNone) {
  testing::TestContext tc;
  std::vector<std::string> few(7, R"([{"host":["a.example"]}])");
  EXPECT_EQ(RouteIndex::Build(TracedRoutes(tc, few)), nullptr);
  for (const char* pattern : {"a.*.example", "*.*.example", "*", "*.{x.y}"}) {
    std::vector<std::string> fuzzy(20, std::string(R"([{"host":[")") + pattern + R"("]}])");
    EXPECT_EQ(RouteIndex::Build(TracedRoutes(tc, fuzzy)), nullptr) << pattern;
  }
  std::vector<std::string> wild(20, R"([{"host":["*.example"]}])");
  EXPECT_NE(RouteIndex::Build(TracedRoutes(tc, wild)), nullptr);
  // A set without a host or path promise makes the route a candidate for every request.
  std::vector<std::string> mixed(20, R"([{"host":["a.example"]},{"method":["GET"]}])");
  EXPECT_EQ(RouteIndex::Build(TracedRoutes(tc, mixed)), nullptr);
}

TEST(RouteIndex, GroupsAndTerminalRoutesStillApply) {
  testing::TestContext tc;
  testing::RegisterTestModules();
  std::string js = "[";
  for (int i = 0; i < 20; i++) {
    js += R"({"group":"g","match":[{"host":["h)" + std::to_string(i % 10) + R"(.example"]}],"handle":[{"handler":"test","name":")" +
          std::to_string(i) + R"("}]},)";
  }
  js += R"({"match":[{"path":["/t"]}],"terminal":true},{"handle":[{"handler":"test","name":"last"}]}])";
  RouteList routes;
  ASSERT_FALSE(json::Unmarshal(js, routes));
  ASSERT_FALSE(ProvisionRoutes(routes, tc.ctx));
  ASSERT_NE(RouteIndex::Build(routes), nullptr);
  auto chain = CompileRoutes(routes, testing::TracingNext());
  const struct {
    const char* host;
    const char* path;
    const char* want;
  } cases[] = {
      {"h3.example", "/", "h:3,h:last,next"},  // h3 also matches route 13: its group is taken
      {"h9.example", "/t", "h:9"},             // the terminal route ends the walk
      {"zz.example", "/", "h:last,next"},
  };
  for (const auto& c : cases) {
    auto r = testing::RequestFor(c.path, c.host);
    testsupport::ResponseRecorder w;
    ASSERT_FALSE(chain->ServeHTTP(w, r->req));
    EXPECT_EQ(TraceOf(r->req), c.want) << c.host << c.path;
  }
}

TEST(RouteIndex, MatchersBuiltInCodeWithoutProvisioning) {
  // Routes made in code may carry host matchers that were never provisioned (names not
  // lowered): the index must not rely on them.
  testing::RegisterTestModules();
  RouteList routes(12);
  for (size_t i = 0; i < routes.size(); i++) {
    auto host = std::make_shared<MatchHost>();
    host->Hosts = {"Site" + std::to_string(i) + ".Example"};
    MatcherSet set;
    ASSERT_FALSE(set.Add(host));
    routes[i].matcher_sets.sets.push_back(std::move(set));
    auto h = std::make_shared<testing::TestHandler>();
    h->name = std::to_string(i);
    ASSERT_FALSE(routes[i].AddHandler(h));
  }
  auto chain = CompileRoutes(routes, testing::TracingNext());
  auto r = testing::RequestFor("/", "site3.example");
  testsupport::ResponseRecorder w;
  ASSERT_FALSE(chain->ServeHTTP(w, r->req));
  EXPECT_EQ(TraceOf(r->req), "h:3,next");
}

}  // namespace
}  // namespace quarnhttp
