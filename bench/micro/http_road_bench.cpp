// The http app's request road alone (no sockets): a provisioned server with one
// static_response route answers a typical GET, with and without an access log that
// no logger takes, and with the idle timeouts off; with long route lists, a path
// regexp, a CEL expression, header operations with a rewrite, and basic authentication
// in front of the response. Reports the heap allocations each request makes (allocs_per_request).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "modules/quarnhttp/app.h"
#include "modules/quarnhttp/quarnauth/hashes.h"
#include "platform/text/base64.h"
#include "platform/logger/core.h"
#include "platform/logger/encoder.h"
#include "platform/logger/writer.h"
#include "platform/http/response.h"
#include "quarn/context.h"
#include "register.h"

// Heap allocations of the process so far (counted by logger_bench.cpp's operator new).
long long BenchHeapAllocations();

namespace {

// Takes the response and forgets it; keeps deadlines and flushes as a connection's
// writer does.
class DiscardWriter final : public http::ResponseWriter,
                            public http::Flusher,
                            public http::ReadDeadlineSetter,
                            public http::WriteDeadlineSetter {
 public:
  http::Header& Header() override { return header; }
  Result<size_t> Write(std::string_view data) override { return data.size(); }
  void WriteHeader(int) override {}
  Error FlushError() override { return {}; }
  Error SetReadDeadline(net::Deadline t) override {
    read_deadline = t;
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    write_deadline = t;
    return {};
  }
  http::Header header;
  net::Deadline read_deadline{}, write_deadline{};
};

struct Loaded {
  quarn::Config cfg;
  quarn::Context ctx;
  std::shared_ptr<quarnhttp::App> app;
};

quarnhttp::Server& Provision(std::string_view server_json) {
  RegisterAll();
  auto* l = new Loaded();  // lives for the process, as a running configuration would
  l->ctx = quarn::NewContext(quarn::Context(context::Background(), &l->cfg)).first;
  std::string json = R"({"servers":{"bench":)" + std::string(server_json) + "}}";
  auto m = l->ctx.LoadModuleByID("http", json::Raw(json));
  if (!m.ok()) {
    std::fprintf(stderr, "%s\n", m.error().Message().c_str());
    std::abort();
  }
  l->app = std::dynamic_pointer_cast<quarnhttp::App>(*m);
  return l->app->Servers.at("bench");
}

void RunRoad(benchmark::State& state, quarnhttp::Server& s, const char* host = "example.com",
             const char* path = "/", const char* authorization = nullptr, const char* query = "") {
  http::Request r;
  r.method = "GET";
  r.host = host;
  r.url.path = path;
  r.url.raw_query = query;
  r.request_uri = *query != 0 ? std::string(path) + "?" + query : std::string(path);
  r.remote_addr = "127.0.0.1:41918";
  r.header.Add("User-Agent", "wrk");
  r.header.Add("Accept", "*/*");
  if (authorization != nullptr) r.header.Add("Authorization", authorization);
  r.body = http::NoBody::Instance();
  DiscardWriter w;
  // One request first: what the first request fills (basic_auth's check cache, pooled
  // state) is not counted.
  s.ServeHTTP(w, r);
  long long allocs = 0;
  for (auto _ : state) {
    w.header.Clear();
    const long long before = BenchHeapAllocations();
    s.ServeHTTP(w, r);
    allocs += BenchHeapAllocations() - before;
  }
  state.counters["allocs_per_request"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

constexpr char kRoute[] = R"("routes":[{"handle":[{"handler":"static_response","body":"Hello, world!\n"}]}])";

void BM_HTTPRoadStaticResponse(benchmark::State& state) {
  static quarnhttp::Server& s = Provision(std::string("{") + kRoute + "}");
  RunRoad(state, s);
}
BENCHMARK(BM_HTTPRoadStaticResponse);

void BM_HTTPRoadStaticResponseNoIdleTimeouts(benchmark::State& state) {
  static quarnhttp::Server& s =
      Provision(std::string(R"({"read_idle_timeout":-1,"write_idle_timeout":-1,)") + kRoute + "}");
  RunRoad(state, s);
}
BENCHMARK(BM_HTTPRoadStaticResponseNoIdleTimeouts);

// The access entry encoded in JSON and dropped by the writer.
void BM_HTTPRoadStaticResponseAccessLog(benchmark::State& state) {
  static quarnhttp::Server& s = [] {
    quarnhttp::Server& srv = Provision(std::string(R"({"logs":{},)") + kRoute + "}");
    srv.access_logger = logger::Logger(
        logger::NewIOCore(logger::NewJSONEncoder(logger::ProductionEncoderConfig()), logger::Discard(),
                          logger::Level::kInfo),
        {}, "http.log.access");
    return std::ref(srv);
  }();
  RunRoad(state, s);
}
BENCHMARK(BM_HTTPRoadStaticResponseAccessLog);

void BM_HTTPRoadPathMatch(benchmark::State& state) {
  static quarnhttp::Server& s = Provision(
      R"({"routes":[{"match":[{"host":["other.example"]}],"handle":[{"handler":"static_response","body":"no"}]},
                    {"match":[{"path":["/"]}],"handle":[{"handler":"static_response","body":"Hello, world!\n"}]}]})");
  RunRoad(state, s);
}
BENCHMARK(BM_HTTPRoadPathMatch);

// n routes, each behind one matcher that make(i) writes; the request takes the last.
std::string ManyRoutes(int n, std::string (*make)(int)) {
  std::string routes;
  for (int i = 0; i < n; i++) {
    if (i > 0) routes += ',';
    routes += R"({"match":[{)" + make(i) + R"(}],"handle":[{"handler":"static_response","body":"Hello"}],"terminal":true})";
  }
  return R"({"routes":[)" + routes + "]}";
}
std::string HostMatcher(int i) { return R"("host":["site-)" + std::to_string(i) + R"(.example"])"; }
std::string PathMatcher(int i) { return R"("path":["/p-)" + std::to_string(i) + R"(/*"])"; }

void BM_HTTPRoad1000HostRoutes(benchmark::State& state) {
  static quarnhttp::Server& s = Provision(ManyRoutes(1000, HostMatcher));
  RunRoad(state, s, "site-999.example", "/");
}
BENCHMARK(BM_HTTPRoad1000HostRoutes);

std::string WildcardHostMatcher(int i) { return R"("host":["*.site-)" + std::to_string(i) + R"(.example"])"; }

void BM_HTTPRoad1000WildcardHostRoutes(benchmark::State& state) {
  static quarnhttp::Server& s = Provision(ManyRoutes(1000, WildcardHostMatcher));
  RunRoad(state, s, "www.site-999.example", "/");
}
BENCHMARK(BM_HTTPRoad1000WildcardHostRoutes);

void BM_HTTPRoad1000PathRoutes(benchmark::State& state) {
  static quarnhttp::Server& s = Provision(ManyRoutes(1000, PathMatcher));
  RunRoad(state, s, "example.com", "/p-999/index.html");
}
BENCHMARK(BM_HTTPRoad1000PathRoutes);

void BM_HTTPRoadPathRegexp(benchmark::State& state) {
  static quarnhttp::Server& s = Provision(
      R"({"routes":[{"match":[{"path_regexp":{"name":"p","pattern":"^/p-([0-9]+)/"}}],
                     "handle":[{"handler":"static_response","body":"{http.regexp.p.1}"}]}]})");
  RunRoad(state, s, "example.com", "/p-999/index.html");
}
BENCHMARK(BM_HTTPRoadPathRegexp);

// One route behind a CEL expression of five clauses: method, path, host, a placeholder
// compared with a string, and a header.
void BM_HTTPRoadExpression(benchmark::State& state) {
  static quarnhttp::Server& s = Provision(
      R"json({"routes":[{"match":[{"expression":"method(\"GET\") && path(\"/bench/*\") && host(\"127.0.0.1\") && {http.request.uri.query} == \"a=1\" && header({\"User-Agent\": \"wrk*\"})"}],
                     "handle":[{"handler":"static_response","body":"Hello, world!\n"}]}]})json");
  RunRoad(state, s, "127.0.0.1:8080", "/bench/x", nullptr, "a=1");
}
BENCHMARK(BM_HTTPRoadExpression);

// Three response header operations and a rewrite of the URI in front of the response.
void BM_HTTPRoadHeadersRewrite(benchmark::State& state) {
  static quarnhttp::Server& s = Provision(
      R"({"routes":[{"handle":[{"handler":"headers","response":{"set":{"X-Frame-Options":["DENY"]},
            "add":{"X-Content-Type-Options":["nosniff"]},"delete":["X-Powered-By"]}},
          {"handler":"rewrite","uri":"/index.html"},
          {"handler":"static_response","body":"Hello, world!\n"}]}]})");
  RunRoad(state, s, "example.com", "/some/page");
}
BENCHMARK(BM_HTTPRoadHeadersRewrite);

// basic_auth with a bcrypt account and the check cache, one user: after the first
// request every check is answered by the cache.
void BM_HTTPRoadBasicAuth(benchmark::State& state) {
  static quarnhttp::Server& s = [] {
    quarnauth::BcryptHash bcrypt;
    std::string hash = *bcrypt.Hash("bench-secret");
    return std::ref(Provision(
        R"({"routes":[{"handle":[{"handler":"authentication","providers":{"http_basic":{"hash":{"algorithm":"bcrypt"},
              "accounts":[{"username":"bench","password":")" +
        hash + R"("}],"hash_cache":{}}}},
          {"handler":"static_response","body":"Hello, world!\n"}]}]})"));
  }();
  static const std::string auth = "Basic " + text::Base64StdEncode("bench:bench-secret");
  RunRoad(state, s, "example.com", "/", auth.c_str());
}
BENCHMARK(BM_HTTPRoadBasicAuth);

}  // namespace
