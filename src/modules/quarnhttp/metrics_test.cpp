#include "modules/quarnhttp/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "modules/quarnhttp/app.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/metrics/exposition.h"
#include "platform/net/conn.h"

namespace quarnhttp {
namespace {

using ::testing::HasSubstr;

// http.handlers.metrics_test_plain_error: fails with an error that carries no status.
class PlainErrorHandler final : public quarn::Module, public MiddlewareHandler {
 public:
  QUARN_JSON_FIELDS(PlainErrorHandler)
  quarn::ModuleInfo QuarnModule() const override {
    return {"http.handlers.metrics_test_plain_error", [] { return std::make_shared<PlainErrorHandler>(); }};
  }
  Error ServeHTTP(http::ResponseWriter&, http::Request&, Handler&) override { return errors::New("plain failure"); }
};

std::string RoundTrip(const std::string& addr, const std::string& request) {
  auto c = net::Dial(context::Background(), "tcp", addr);
  if (!c.ok()) return "";
  (void)(*c)->Write(request.data(), request.size());
  std::string out;
  char buf[4096];
  while (true) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  return out;
}

std::string Exposition(testing::TestContext& tc) {
  auto [families, err] = tc.ctx.GetMetricsRegistry()->Gather();
  std::string out;
  metrics::WriteText(out, families);
  return out;
}

struct Running {
  testing::TestContext tc;
  std::shared_ptr<App> app;
  std::string addr;

  explicit Running(const std::string& json) {
    static std::once_flag once;
    std::call_once(once, [] { quarn::RegisterModule<PlainErrorHandler>(); });
    auto m = tc.ctx.LoadModuleByID("http", json::Raw(json));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Message());
    if (!m.ok()) return;
    app = std::dynamic_pointer_cast<App>(*m);
    EXPECT_FALSE(app->Start());
    addr = app->Servers.at("srv0").Listeners()[0]->Addr().String();
  }
  ~Running() {
    if (app) (void)app->Stop();
  }
  std::string Get(std::string_view host, std::string_view path, std::string_view method = "GET") {
    return RoundTrip(addr, std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                               "\r\nConnection: close\r\n\r\n");
  }
};

const char* kSite = R"({"metrics":%s,"servers":{"srv0":{"listen":["%a"],"routes":[
    {"match":[{"host":["A.example"],"path":["/fail"]}],"handle":[{"handler":"metrics_test_plain_error"}]},
    {"match":[{"path":["/bad"]}],"handle":[{"handler":"static_response","status_code":"{http.nope}"},
                                        {"handler":"static_response","status_code":200}]},
    {"match":[{"path":["/status"]}],"handle":[{"handler":"static_response","status_code":502,"body":"x"}]},
    {"handle":[{"handler":"static_response","status_code":203,"body":"hello"}]}]}}})";

// Listeners are shared by address: each site listens on an address of its own.
std::string Site(std::string_view metrics) {
  static std::atomic<int> next{10};
  std::string s = kSite;
  s.replace(s.find("%s"), 2, metrics);
  s.replace(s.find("%a"), 2, "127.0.0." + std::to_string(next++) + ":0");
  return s;
}

TEST(HTTPMetrics, FamiliesAndLabelsAfterTraffic) {
  Running r(Site("{}"));
  ASSERT_TRUE(r.app);
  EXPECT_THAT(r.Get("a.example", "/"), HasSubstr(" 203 "));
  EXPECT_THAT(r.Get("a.example", "/", "get"), HasSubstr(" 203 "));
  r.Get("a.example", "/", "PROPFIND");
  EXPECT_THAT(r.Get("a.example", "/fail"), HasSubstr(" 500 "));
  const std::string text = Exposition(r.tc);
  for (const char* family : {"quarn_http_requests_in_flight", "quarn_http_request_errors_total",
                             "quarn_http_requests_total", "quarn_http_request_duration_seconds",
                             "quarn_http_request_size_bytes", "quarn_http_response_size_bytes",
                             "quarn_http_response_duration_seconds"}) {
    EXPECT_THAT(text, HasSubstr(std::string("# TYPE ") + family)) << family;
  }
  EXPECT_THAT(text, HasSubstr(R"(quarn_http_requests_total{handler="static_response",server="srv0"} 3)"));
  EXPECT_THAT(text, HasSubstr(
                        R"(quarn_http_request_duration_seconds_count{code="203",handler="static_response",method="GET",server="srv0"} 2)"));
  EXPECT_THAT(text, HasSubstr(R"(method="OTHER",server="srv0"} 1)"));
  // A plain handler error is answered with 500 and observed as one.
  EXPECT_THAT(text, HasSubstr(R"(quarn_http_request_errors_total{handler="metrics_test_plain_error",server="srv0"} 1)"));
  EXPECT_THAT(text, HasSubstr(
                        R"(quarn_http_request_duration_seconds_count{code="500",handler="metrics_test_plain_error",method="GET",server="srv0"} 1)"));
  EXPECT_THAT(text, HasSubstr(
                        R"(quarn_http_response_size_bytes_count{code="500",handler="metrics_test_plain_error",method="GET",server="srv0"} 1)"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("host=")));
}

// Threads keep the series they observe into; two configurations with the same labels
// (a reload, two apps) still count into their own families.
TEST(HTTPMetrics, EachConfigurationObservesIntoItsOwnSeries) {
  Running first(Site("{}"));
  Running second(Site("{}"));
  ASSERT_TRUE(first.app && second.app);
  for (int i = 0; i < 2; ++i) EXPECT_THAT(first.Get("a.example", "/"), HasSubstr(" 203 "));
  EXPECT_THAT(second.Get("a.example", "/"), HasSubstr(" 203 "));
  EXPECT_THAT(first.Get("a.example", "/"), HasSubstr(" 203 "));
  const std::string one = Exposition(first.tc), two = Exposition(second.tc);
  EXPECT_THAT(one, HasSubstr(R"(quarn_http_requests_total{handler="static_response",server="srv0"} 3)"));
  EXPECT_THAT(two, HasSubstr(R"(quarn_http_requests_total{handler="static_response",server="srv0"} 1)"));
  EXPECT_THAT(two, HasSubstr(
                       R"(quarn_http_response_duration_seconds_count{code="203",handler="static_response",method="GET",server="srv0"} 1)"));
  for (const std::string* text : {&one, &two}) {
    EXPECT_THAT(*text, HasSubstr(R"(quarn_http_requests_in_flight{handler="static_response",server="srv0"} 0)"));
  }
}

TEST(HTTPMetrics, HostLabelsAreBounded) {
  std::string text;
  {
    Running named(Site(R"({"per_host":true})"));
    ASSERT_TRUE(named.app);
    named.Get("A.Example", "/");
    named.Get("b.example", "/");
    text = Exposition(named.tc);
    EXPECT_THAT(text, HasSubstr(R"(quarn_http_requests_total{handler="static_response",host="a.example",server="srv0"} 1)"));
    EXPECT_THAT(text, HasSubstr(R"(quarn_http_requests_total{handler="static_response",host="_other",server="srv0"} 1)"));
  }

  Running all(Site(R"({"per_host":true,"observe_catchall_hosts":true})"));
  ASSERT_TRUE(all.app);
  const size_t kHosts = Metrics::kMaxObservedHosts + 20;
  for (size_t i = 0; i < kHosts; ++i) {
    std::string host = "h" + std::to_string(i) + ".example";
    EXPECT_THAT(all.Get(host, "/"), HasSubstr(" 203 ")) << host;
  }
  std::set<std::string> hosts;
  std::regex series(R"re(quarn_http_requests_total\{handler="static_response",host="([^"]+)",server="srv0"\} (\d+))re");
  int64_t total = 0;
  // A request is observed as its handler returns, which may come after its response.
  for (int tries = 0; tries < 200 && total < static_cast<int64_t>(kHosts); ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = Exposition(all.tc);
    hosts.clear();
    total = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), series); it != std::sregex_iterator(); ++it) {
      hosts.insert((*it)[1]);
      total += std::stoll((*it)[2]);
    }
  }
  EXPECT_EQ(hosts.size(), Metrics::kMaxObservedHosts + 1);  // plus the shared "_other"
  EXPECT_TRUE(hosts.contains("_other"));
  EXPECT_EQ(total, static_cast<int64_t>(kHosts));
}

}  // namespace
}  // namespace quarnhttp
