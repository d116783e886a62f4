// The url_pattern matcher per request: a hit, a miss, and a hit that sets the groups'
// placeholders on the request's replacer. Heap allocations per match are counted.

#include <benchmark/benchmark.h>

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/url_pattern_matcher.h"
#include "platform/json/json.h"
#include "quarn/context.h"

// Measures how long a provisioned URL pattern matcher takes per request and how often it
// allocates. Each benchmark hands a JSON pattern and a path to Run, which builds the matcher and
// request once and then matches them repeatedly. Only the placeholder variant attaches a request
// state first.
long long BenchHeapAllocations();

namespace {

std::shared_ptr<quarnhttp::MatchURLPattern> Matcher(std::string_view json) {
  auto m = std::make_shared<quarnhttp::MatchURLPattern>();
  // A non-empty error counts as true, so a failed parse skips Provision and either failure ends
  // the process.
  if (json::Unmarshal(json, *m) || m->Provision(quarn::Context())) std::abort();
  return m;
}

http::Request Request(std::string_view path) {
  http::Request r;
  r.host = "shop.example.com";
  r.url.path = path;
  r.url.raw_query = "page=2";
  return r;
}

void Run(benchmark::State& state, std::string_view pattern, std::string_view path, bool with_state) {
  auto m = Matcher(pattern);
  http::Request r = Request(path);
  // Declared outside the if so that the state stays held through the whole loop, and after r so
  // that it is released before the request it points to.
  quarnhttp::RequestState::Handle st;
  if (with_state) {
    st = quarnhttp::RequestState::Acquire();
    st->request = &r;
    quarnhttp::AttachState(r, *st);
  }
  benchmark::DoNotOptimize(m->Match(r));  // the replacer is made once per request
  const long long before = BenchHeapAllocations();
  for (auto _ : state) benchmark::DoNotOptimize(m->Match(r));
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(BenchHeapAllocations() - before) / static_cast<double>(state.iterations()));
}

void BM_URLPatternHit(benchmark::State& s) { Run(s, R"({"pattern":"/books/:id"})", "/books/42", false); }
void BM_URLPatternMiss(benchmark::State& s) { Run(s, R"({"pattern":"/books/:id"})", "/static/app.js", false); }
void BM_URLPatternHitPlaceholders(benchmark::State& s) {
  Run(s, R"({"pattern":"/books/:id"})", "/books/42", true);
}
void BM_URLPatternFullURL(benchmark::State& s) {
  // JSON unescaping turns the doubled backslash into one, so the matcher receives \d+ for the id
  // group.
  Run(s, R"({"pattern":"http{s}?://*.example.com/books/:id(\\d+)?page=*"})", "/books/42", false);
}
BENCHMARK(BM_URLPatternHit);
BENCHMARK(BM_URLPatternMiss);
BENCHMARK(BM_URLPatternHitPlaceholders);
BENCHMARK(BM_URLPatternFullURL);

}  // namespace
