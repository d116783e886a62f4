/*
 * Runs the HTTP app in-process on loopback addresses, sends it raw HTTP/1.1 requests and checks
 * the metrics text that its context's registry then yields. A configuration string goes into
 * Running, which loads and starts the app; Get sends a request through RoundTrip, and Exposition
 * renders the registry for substring, regex or SeriesValue checks. A failed load leaves the app
 * pointer null, so the tests assert on it before sending traffic. Several tests poll the
 * exposition, since a response can reach the client before its request has been counted.
 * MethodLabels alone needs no server.
 */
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
#include "quarn/admin.h"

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
  // Returns without touching the writer, so the status the client sees comes from how the server
  // answers the error, not from this handler.
  Error ServeHTTP(http::ResponseWriter&, http::Request&, Handler&) override { return errors::New("plain failure"); }
};

// Reads until Read reports an error, so the request has to ask for the connection to be closed, or
// the loop would keep waiting on a kept-alive one. A failed dial gives an empty string, which
// fails the caller's check on the status instead of stopping the test.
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

// Gathers from the registry of this one context, which is what lets a test with two running apps
// compare their counts separately.
std::string Exposition(testing::TestContext& tc) {
  auto [families, err] = tc.ctx.GetMetricsRegistry()->Gather();
  std::string out;
  metrics::WriteText(out, families);
  return out;
}

struct Running {
  // Declared before app so that it is destroyed after it: the app's last reference held here goes
  // while the context still exists.
  testing::TestContext tc;
  std::shared_ptr<App> app;
  std::string addr;

  explicit Running(const std::string& json, const std::string& server = "srv0") {
    static std::once_flag once;
    // Module registration is process-wide while many Running objects are made, so it happens once,
    // before the first configuration that may name the handler is loaded.
    std::call_once(once, [] { quarn::RegisterModule<PlainErrorHandler>(); });
    auto m = tc.ctx.LoadModuleByID("http", json::Raw(json));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Message());
    // Leaves app null and addr empty. A constructor cannot use a fatal assertion to end the test,
    // so callers check app themselves.
    if (!m.ok()) return;
    app = std::dynamic_pointer_cast<App>(*m);
    EXPECT_FALSE(app->Start());
    // The configurations listen on port 0, so the real port is known only after Start and is read
    // back from the listener.
    addr = app->Servers.at(server).Listeners()[0]->Addr().String();
  }
  // Runs before the members are destroyed, so the app stops serving while its context is still
  // alive; a failed load has nothing to stop.
  ~Running() {
    if (app) (void)app->Stop();
  }
  // The method goes out exactly as given, which lets tests send "get" or PROPFIND and see how it
  // is labelled. The close header is what ends RoundTrip's read loop.
  std::string Get(std::string_view host, std::string_view path, std::string_view method = "GET") {
    return RoundTrip(addr, std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                               "\r\nConnection: close\r\n\r\n");
  }
};

// %s takes the metrics object and %a the listen address. The last route has no matcher, so "/"
// falls through to it and gets 203 with a 5-byte body, while /status gives 502 with 1 byte; the
// size checks rely on those lengths. The host matcher, written with a capital, also makes
// a.example a named host for the per_host test.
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
  // The spaces around the code tie the check to the status line, where the code stands between the
  // protocol and the reason.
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
  // This family has no code or method label, so GET, "get" and PROPFIND add up to 3 in one series.
  // The duration family splits them: 2 under GET, because "get" is folded into it, and 1 under
  // OTHER.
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
  // Goes back to the first app after the second has served the same labels, so a series remembered
  // by label text alone could send this count to the wrong registry. The expected split is 2 + 1 =
  // 3 against 1.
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
    // Without observe_catchall_hosts, a host gets its own label only if a matcher names it.
    // "A.Example" is lower-cased to a.example, which the /fail route names even though this
    // request is for "/"; b.example is named nowhere and becomes "_other".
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
  // 120 distinct hosts against a limit of 100: the first 100 get labels and the remaining 20 share
  // "_other", so 101 labels are expected.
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
    // A scrape holds running totals, so both results start afresh on each try; adding scrapes
    // together would count requests twice.
    hosts.clear();
    total = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), series); it != std::sregex_iterator(); ++it) {
      hosts.insert((*it)[1]);
      total += std::stoll((*it)[2]);
    }
  }
  EXPECT_EQ(hosts.size(), Metrics::kMaxObservedHosts + 1);  // plus the shared "_other"
  EXPECT_TRUE(hosts.contains("_other"));
  // Shows that the 20 hosts past the limit are still counted, not dropped.
  EXPECT_EQ(total, static_cast<int64_t>(kHosts));
}

// The value of one exposed series, or -1 when it is not there.
double SeriesValue(const std::string& text, const std::string& series) {
  // The series must be spelled with its full label set in exposed order. The leading newline stops
  // a match in the middle of a longer name, and the trailing space marks where the value starts.
  // Returning -1 keeps a missing series distinct from one that is 0.
  const std::string line = series + " ";
  size_t at = text.find("\n" + line);
  if (at == std::string::npos) return -1;
  at += 1 + line.size();
  return std::stod(text.substr(at, text.find('\n', at) - at));
}

// Threads serving requests side by side (each keeps its own shards and all share the
// route's table of series) add up exactly at scrape time.
TEST(HTTPMetrics, ConcurrentRequestsSumExactly) {
  Running r(Site("{}"));
  ASSERT_TRUE(r.app);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread sends 10 of its 40 requests to /status, 80 in all. For even t these fall on
        // even i and use GET, for odd t on odd i and use POST, so both methods see both codes: 40
        // requests each for 502 and 120 each for 203.
        const bool status = (t + i) % 4 == 0;
        if (r.Get("a.example", status ? "/status" : "/", i % 2 == 0 ? "GET" : "POST").find(status ? " 502 " : " 203 ") !=
            std::string::npos) {
          ok++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  // Workers only count successes, and the total is checked here after the joins. It is fatal
  // because the sums below assume that all 320 requests were answered as expected.
  ASSERT_EQ(ok.load(), kThreads * kEach);
  int statuses = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) statuses += (t + i) % 4 == 0;
  }
  const int plain = kThreads * kEach - statuses;
  // A request is observed as its handler returns, which may come after its response.
  std::string text;
  for (int tries = 0; tries < 200; ++tries) {
    text = Exposition(r.tc);
    if (SeriesValue(text, R"(quarn_http_requests_total{handler="static_response",server="srv0"})") ==
        kThreads * kEach) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(SeriesValue(text, R"(quarn_http_requests_total{handler="static_response",server="srv0"})"),
            kThreads * kEach);
  EXPECT_EQ(SeriesValue(text, R"(quarn_http_requests_in_flight{handler="static_response",server="srv0"})"), 0);
  double by_status = 0;
  for (const char* method : {"GET", "POST"}) {
    // Pairs each code with its route's body length, so the response size sum must be the request
    // count times that length: 120 GETs answered 203 give 600 bytes.
    for (const auto& [code, bytes] : {std::pair{"203", 5}, std::pair{"502", 1}}) {
      const std::string labels = std::string(R"({code=")") + code + R"(",handler="static_response",method=")" +
                                 method + R"(",server="srv0"})";
      const double n = SeriesValue(text, "quarn_http_request_duration_seconds_count" + labels);
      EXPECT_GT(n, 0) << labels;
      EXPECT_EQ(SeriesValue(text, "quarn_http_response_duration_seconds_count" + labels), n) << labels;
      EXPECT_EQ(SeriesValue(text, "quarn_http_request_size_bytes_count" + labels), n) << labels;
      EXPECT_EQ(SeriesValue(text, "quarn_http_response_size_bytes_sum" + labels), n * bytes) << labels;
      by_status += std::string(code) == "502" ? n : 0;
    }
  }
  EXPECT_EQ(by_status, statuses);
  // The two methods together must account for the 240 plain requests, 1200 bytes.
  EXPECT_EQ(SeriesValue(text, R"(quarn_http_response_size_bytes_sum{code="203",handler="static_response",method="GET",server="srv0"})") +
                SeriesValue(text, R"(quarn_http_response_size_bytes_sum{code="203",handler="static_response",method="POST",server="srv0"})"),
            plain * 5);
}

// More (status, method) pairs than a route's table holds: each pair still counts into
// its own series under its own labels.
TEST(HTTPMetrics, ManyStatusAndMethodPairsKeepTheirOwnSeries) {
  // The status comes from the query parameter s, so a single route can produce as many codes as
  // the test asks for.
  Running r(R"({"metrics":{},"servers":{"srv0":{"listen":["127.0.0.9:0"],"routes":[
      {"handle":[{"handler":"static_response","status_code":"{http.request.uri.query.s}"}]}]}}})");
  ASSERT_TRUE(r.app);
  const std::vector<std::string> methods = {"GET", "put", "DELETE", "PROPFIND"};
  constexpr int kStatuses = 20;  // times 4 methods: more than the table's slots
  for (int i = 0; i < kStatuses; ++i) {
    for (size_t m = 0; m < methods.size(); ++m) {
      const std::string status = std::to_string(400 + i);
      // Methods at odd positions, "put" and PROPFIND, are sent twice and the others once.
      // Neighbouring pairs thus have different counts, and a request counted under another
      // method's labels would show.
      for (size_t n = 0; n <= m % 2; ++n) {
        EXPECT_THAT(r.Get("x.example", "/?s=" + status, methods[m]), HasSubstr(" " + status + " "));
      }
    }
  }
  std::string text;
  // The last pair requested, sent twice, so the polling below waits for its count to reach 2. The
  // loop condition also stores each scrape in text, which the checks then use.
  const std::string last = R"(quarn_http_request_duration_seconds_count{code="419",handler="static_response",method="OTHER",server="srv0"})";
  for (int tries = 0; tries < 200 && SeriesValue(text = Exposition(r.tc), last) != 2; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < kStatuses; ++i) {
    for (size_t m = 0; m < methods.size(); ++m) {
      const std::string labels = R"({code=")" + std::to_string(400 + i) + R"(",handler="static_response",method=")" +
                                 std::string(quarn::kSanitizedMethods[quarn::SanitizedMethodIndex(methods[m])]) +
                                 R"(",server="srv0"})";
      EXPECT_EQ(SeriesValue(text, "quarn_http_request_duration_seconds_count" + labels), 1.0 + m % 2) << labels;
      EXPECT_EQ(SeriesValue(text, "quarn_http_response_duration_seconds_count" + labels), 1.0 + m % 2) << labels;
    }
  }
  // Each status receives 1 + 2 + 1 + 2 = 6 requests over the four methods, 120 in total.
  EXPECT_EQ(SeriesValue(text, R"(quarn_http_requests_total{handler="static_response",server="srv0"})"),
            kStatuses * 6);
}

TEST(HTTPMetrics, MethodLabels) {
  struct Case {
    std::string_view method, label;
  };
  // A known method is accepted in all upper or all lower case; mixed case, near misses such as
  // "GETS" and "GE", and the empty string become OTHER. The index lookup and SanitizeMethod must
  // agree on every row.
  for (const Case& c : std::vector<Case>{{"GET", "GET"},
                                         {"get", "GET"},
                                         {"Get", "OTHER"},
                                         {"PATCH", "PATCH"},
                                         {"HEAD", "HEAD"},
                                         {"put", "PUT"},
                                         {"pUT", "OTHER"},
                                         {"POST", "POST"},
                                         {"delete", "DELETE"},
                                         {"DELETe", "OTHER"},
                                         {"OPTION", "OTHER"},
                                         {"options", "OPTIONS"},
                                         {"CONNECT", "CONNECT"},
                                         {"trace", "TRACE"},
                                         {"PROPFIND", "OTHER"},
                                         {"GETS", "OTHER"},
                                         {"GE", "OTHER"},
                                         {"", "OTHER"},
                                         {"OTHER", "OTHER"}}) {
    EXPECT_EQ(quarn::kSanitizedMethods[quarn::SanitizedMethodIndex(c.method)], c.label) << c.method;
    EXPECT_EQ(quarn::SanitizeMethod(c.method), c.label) << c.method;
  }
}

// A server's deprecated per-server metrics turning per_host on after an earlier
// server's routes made the families without the host label: requests to either server
// are observed with the families' own labels (they used to end the process).
TEST(HTTPMetrics, PerHostSetLateKeepsTheFamiliesLabels) {
  const char* site = R"({"metrics":{},"servers":{
      "a":{"listen":["127.0.0.8:0"],"routes":[{"handle":[{"handler":"static_response","status_code":201}]}]},
      "b":{"listen":["127.0.0.7:0"],"metrics":{"per_host":true},
           "routes":[{"handle":[{"handler":"static_response","status_code":202}]}]}}})";
  Running r(site, "a");
  ASSERT_TRUE(r.app);
  // Running keeps the address of server "a" alone, so that of "b" is read here. The codes 201 and
  // 202 tell which server answered.
  const std::string b_addr = r.app->Servers.at("b").Listeners()[0]->Addr().String();
  EXPECT_THAT(r.Get("a.example", "/"), HasSubstr(" 201 "));
  EXPECT_THAT(RoundTrip(b_addr, "GET / HTTP/1.1\r\nHost: b.example\r\nConnection: close\r\n\r\n"), HasSubstr(" 202 "));
  std::string text;
  for (int tries = 0; tries < 200; ++tries) {
    text = Exposition(r.tc);
    if (SeriesValue(text, R"(quarn_http_requests_total{handler="static_response",server="b"})") == 1 &&
        SeriesValue(text, R"(quarn_http_requests_total{handler="static_response",server="a"})") == 1) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(SeriesValue(text, R"(quarn_http_requests_total{handler="static_response",server="a"})"), 1);
  EXPECT_EQ(SeriesValue(text, R"(quarn_http_requests_total{handler="static_response",server="b"})"), 1);
  // The label set is fixed when the families are made, so no series may carry a host label, not
  // even those of the server that asked for one.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("host=")));
}

}  // namespace
}  // namespace quarnhttp
