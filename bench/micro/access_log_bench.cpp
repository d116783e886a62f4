// The HTTP app's access entry per request: LogRequest over a request with typical
// headers and per-request state, encoded as JSON; and one placeholder lookup. Heap
// allocations per operation come from the counter of logger_bench.cpp; LogRequest itself
// must make none.

#include <benchmark/benchmark.h>

#include "modules/quarnhttp/access_log.h"
#include "modules/quarnhttp/client_ip.h"
#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/logger/encoder.h"
#include "platform/logger/writer.h"

// Times two small pieces of request handling against one fixed sample request and reports heap
// allocations per operation. The access entry path takes a state from the pool, attaches it to the
// request, logs through a JSON encoder into a writer that only counts bytes, and puts the
// request's context back. The placeholder path needs no logger and asks the state directly. Both
// take the difference of two readings of the process-wide allocation counter.
long long BenchHeapAllocations();

namespace {

// Allocations made inside LogRequest alone, summed over calls of once; the benchmark fails unless
// it ends at zero.
long long g_in_log = 0;

class CountingWriter final : public logger::Writer {
 public:
  errors::Error Write(std::string_view p) override {
    bytes += p.size();
    return {};
  }
  size_t bytes = 0;
};

http::Request TypicalRequest() {
  http::Request r;
  r.method = "GET";
  r.host = "example.com";
  r.request_uri = "/static/app.js?v=12";
  r.url.path = "/static/app.js";
  r.url.raw_query = "v=12";
  r.remote_addr = "192.0.2.10:53012";
  r.header.Add("User-Agent", "wrk");
  r.header.Add("Accept", "*/*");
  r.header.Add("Cookie", "sid=abc");
  return r;
}

void BM_AccessLogRequest(benchmark::State& state) {
  auto w = std::make_shared<CountingWriter>();
  logger::Logger log(logger::NewIOCore(logger::NewJSONEncoder(logger::ProductionEncoderConfig()), w,
                                       logger::Level::kInfo),
                     {}, "http.log.access");
  quarnhttp::ServerLogConfig logs;
  http::Request r = TypicalRequest();
  http::Header resp;
  resp.Add("Content-Type", "text/javascript");
  resp.Add("Server", "Quarn");
  context::Context base = r.ctx;
  auto once = [&] {
    quarnhttp::RequestState::Handle st = quarnhttp::RequestState::Acquire();
    st->request = &r;
    // Ignores the server argument and works from empty settings, so no proxy ranges are configured
    // for the lookup.
    st->client_ip_func = [](const http::Request& req, const quarnhttp::Server*) {
      quarnhttp::ClientIPSettings none;
      return quarnhttp::DetermineTrustedProxy(req, &none);
    };
    quarnhttp::AttachState(r, *st);
    quarnhttp::AccessLogInput in;
    in.status = 200;
    in.size = 48213;
    in.resp_header = &resp;
    in.duration = timeutil::Duration(1234567);
    // Read after the state is acquired and attached, so their allocations show in allocs_per_op
    // but not in g_in_log.
    const long long a0 = BenchHeapAllocations();
    quarnhttp::LogRequest(&logs, log, r, in);
    g_in_log += BenchHeapAllocations() - a0;
    // Runs before st is released, and keeps each call from attaching its state on top of the
    // previous call's context.
    r.ctx = base;
  };
  once();  // grows the pooled state's and the encoder's buffers
  g_in_log = 0;
  const long long before = BenchHeapAllocations();
  for (auto _ : state) once();
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(BenchHeapAllocations() - before) / static_cast<double>(state.iterations()));
  // The writer also holds the warm-up entry: 3 iterations leave 4 entries in bytes, hence the + 1.
  state.counters["bytes_per_entry"] =
      benchmark::Counter(static_cast<double>(w->bytes) / static_cast<double>(state.iterations() + 1));
  state.counters["allocs_in_log_request"] =
      benchmark::Counter(static_cast<double>(g_in_log) / static_cast<double>(state.iterations()));
  // The state's context node is the road's; the entry itself must not allocate.
  if (g_in_log != 0) state.SkipWithError("LogRequest allocated on the heap");
}
BENCHMARK(BM_AccessLogRequest);

void BM_PlaceholderLookup(benchmark::State& state) {
  http::Request r = TypicalRequest();
  quarnhttp::RequestState::Handle st = quarnhttp::RequestState::Acquire();
  st->request = &r;
  quarn::AnyValue v;
  const long long before = BenchHeapAllocations();
  // One operation is three lookups writing to the same v, so allocs_per_op covers all three
  // together.
  for (auto _ : state) {
    quarnhttp::HTTPPlaceholder(*st, "http.request.method", v);
    quarnhttp::HTTPPlaceholder(*st, "http.request.host", v);
    quarnhttp::HTTPPlaceholder(*st, "http.request.uri.path", v);
    benchmark::DoNotOptimize(v);
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(BenchHeapAllocations() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PlaceholderLookup);

}  // namespace
