// The request's context on the server's path: renewing it per request under the
// server's base context (the bench server's background one, or a cancellable one
// as an app's server has), and deriving it again in handlers (by copying the
// request, or in place).

#include <benchmark/benchmark.h>

#include "platform/context/context.h"
#include "platform/http/request.h"

namespace {

const int kKey = 0;

void RenewLoop(benchmark::State& state, const context::Context& parent) {
  context::Renewable r;
  for (auto _ : state) {
    context::Context c = r.Renew(parent);
    benchmark::DoNotOptimize(c);
    r.Cancel();
  }
}

void BM_RequestContextRenewBackgroundParent(benchmark::State& state) {
  RenewLoop(state, context::WithValue(context::Background(), &kKey, 1));
}
BENCHMARK(BM_RequestContextRenewBackgroundParent)->ThreadRange(1, 8)->UseRealTime();

// One cancellable base context shared by every loop thread.
void BM_RequestContextRenewCancellableParent(benchmark::State& state) {
  static auto* parent = new std::pair<context::Context, context::CancelFunc>(context::WithCancel(context::Background()));
  RenewLoop(state, parent->first);
}
BENCHMARK(BM_RequestContextRenewCancellableParent)->ThreadRange(1, 8)->UseRealTime();

http::Request TypicalRequest() {
  http::Request r;
  r.method = "GET";
  r.url.path = "/static/app.js";
  r.url.raw_query = "v=12";
  r.host = "example.com";
  const char* names[] = {"Accept",          "Accept-Encoding", "Accept-Language", "Cache-Control",
                         "Cookie",          "Referer",         "Sec-Fetch-Dest",  "Sec-Fetch-Mode",
                         "Sec-Fetch-Site",  "User-Agent",      "X-Forwarded-For", "X-Request-Id"};
  for (const char* n : names) r.header.Add(n, "a value of a typical length for this header field");
  return r;
}

// Four derivations per request (values a server and its middleware add),
// each copying the request as WithContext does.
void BM_RequestDeriveByCopy(benchmark::State& state) {
  http::Request r = TypicalRequest();
  for (auto _ : state) {
    http::Request a = r.WithContext(context::WithValue(r.ctx, &kKey, 1));
    http::Request b = a.WithContext(context::WithValue(a.ctx, &kKey, 2));
    http::Request c = b.WithContext(context::WithValue(b.ctx, &kKey, 3));
    http::Request d = c.WithContext(context::WithValue(c.ctx, &kKey, 4));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_RequestDeriveByCopy);

// The same four derivations on the request in place (restored afterwards).
void BM_RequestDeriveInPlace(benchmark::State& state) {
  http::Request r = TypicalRequest();
  for (auto _ : state) {
    context::Context saved = r.ctx;
    for (int v = 1; v <= 4; v++) r.ctx = context::WithValue(r.ctx, &kKey, v);
    benchmark::DoNotOptimize(r);
    r.ctx = std::move(saved);
  }
}
BENCHMARK(BM_RequestDeriveInPlace);

// The same through the moving WithContext (the caller gives its request up).
void BM_RequestDeriveByMove(benchmark::State& state) {
  http::Request r = TypicalRequest();
  for (auto _ : state) {
    for (int v = 1; v <= 4; v++) {
      context::Context next = context::WithValue(r.ctx, &kKey, v);
      r = std::move(r).WithContext(std::move(next));
    }
    benchmark::DoNotOptimize(r);
    r.ctx = context::Context();
  }
}
BENCHMARK(BM_RequestDeriveByMove);

}  // namespace
