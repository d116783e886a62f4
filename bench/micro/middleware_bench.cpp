// Per-request cost of the middleware a typical site puts in front of its handler: three
// response header operations (set, add, delete) applied to a response header, and a
// rewrite of the whole URI and of a path prefix, with the heap allocations each makes.

#include <benchmark/benchmark.h>

#include "modules/quarnhttp/headers/headers.h"
#include "modules/quarnhttp/rewrite/rewrite.h"

long long BenchHeapAllocations();

namespace {

void BM_HeaderOps(benchmark::State& state) {
  headers::HeaderOps ops;
  ops.Set["X-Frame-Options"] = {"DENY"};
  ops.Add["X-Content-Type-Options"] = {"nosniff"};
  ops.Delete = {"X-Powered-By"};
  (void)ops.Provision();
  http::Header h;
  const long long before = BenchHeapAllocations();
  for (auto _ : state) {
    h.Clear();
    h.AddCanonical("Content-Type", "text/plain");
    h.AddCanonical("X-Powered-By", "app");
    ops.ApplyTo(h, headers::NoPlaceholders());
    benchmark::DoNotOptimize(h.Size());
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(BenchHeapAllocations() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HeaderOps);

void Rewrite(benchmark::State& state, const char* json_field, const char* value) {
  rewrite::Rewrite rw;
  if (std::string_view(json_field) == "uri") {
    rw.URI = value;
  } else {
    rw.StripPathPrefix = value;
  }
  (void)rw.Provision(quarn::Context());
  auto repl = quarn::NewEmptyReplacer();
  http::Request r;
  const long long before = BenchHeapAllocations();
  for (auto _ : state) {
    r.method = "GET";
    r.request_uri = "/api/some/page?x=1";
    r.url.path = "/api/some/page";
    r.url.raw_path.clear();
    r.url.raw_query = "x=1";
    benchmark::DoNotOptimize(rw.RewriteRequest(r, *repl));
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(BenchHeapAllocations() - before) / static_cast<double>(state.iterations()));
}
void BM_RewriteURI(benchmark::State& state) { Rewrite(state, "uri", "/index.html"); }
void BM_RewriteStripPrefix(benchmark::State& state) { Rewrite(state, "strip", "/api"); }
BENCHMARK(BM_RewriteURI);
BENCHMARK(BM_RewriteStripPrefix);

}  // namespace
