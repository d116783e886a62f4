// Logger hot path: an access-log-sized JSON entry (12 fields, two nested objects) and a
// call at a disabled level. Heap allocations are counted by replacing operator new in
// this binary and reported per operation.

// The replacement operators below pair malloc with free; GCC cannot see that they
// replace the global ones and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/logger/encoder.h"
#include "platform/logger/logger.h"
#include "platform/logger/writer.h"

namespace {
// Counts heap allocations for the whole benchmark binary and uses the count to check the logger.
// The replaced operator new forms raise one atomic counter, which the benchmarks here read
// directly and other benchmarks read through BenchHeapAllocations. The enabled benchmark warms up
// with one entry, then fails if later ones allocate. The two disabled-level benchmarks fail if a
// single byte reaches their writer.
std::atomic<long long> g_allocs{0};
}

// Heap allocations so far, for the other benchmarks of this binary.
long long BenchHeapAllocations() { return g_allocs.load(); }

// Relaxed order is enough because the counter is only a tally and publishes no other data. A size
// of zero becomes 1, since malloc(0) may return null and that would be taken here for exhausted
// memory.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Reports failure by returning null instead of throwing; the attempt is counted either way.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
// Frees leave the counter alone, so it holds allocations made so far, not blocks still live. A
// block allocated and freed within one iteration therefore still shows up.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

// Counts bytes so that the encoded entry is used.
class CountingWriter final : public logger::Writer {
 public:
  errors::Error Write(std::string_view p) override {
    bytes += p.size();
    return {};
  }
  size_t bytes = 0;
};

class Request final : public logger::ObjectMarshaler {
 public:
  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override {
    enc.AddString("remote_ip", "192.0.2.10");
    enc.AddString("remote_port", "53012");
    enc.AddString("client_ip", "192.0.2.10");
    enc.AddString("proto", "HTTP/1.1");
    enc.AddString("method", "GET");
    enc.AddString("host", "example.com");
    enc.AddString("uri", "/static/app.js?v=12");
    return {};
  }
};

// Encodes as an array of one string. It keeps only a view, so the text must outlive the object;
// the literals used in Headers do.
class StringList final : public logger::ArrayMarshaler {
 public:
  explicit StringList(std::string_view v) : v_(v) {}
  errors::Error MarshalLogArray(logger::ArrayEncoder& enc) const override {
    enc.AppendString(v_);
    return {};
  }

 private:
  std::string_view v_;
};

class Headers final : public logger::ObjectMarshaler {
 public:
  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override {
    enc.AddArray("Content-Type", ct_);
    enc.AddArray("Server", server_);
    return {};
  }

 private:
  // Held as members so that MarshalLogObject passes ready-made arrays instead of building them for
  // each entry.
  StringList ct_{"text/javascript; charset=utf-8"};
  StringList server_{"Quarn"};
};

void BM_LoggerAccessLogJSON(benchmark::State& state) {
  auto w = std::make_shared<CountingWriter>();
  logger::Logger log(logger::NewIOCore(logger::NewJSONEncoder(logger::ProductionEncoderConfig()), w,
                                       logger::Level::kInfo));
  // Naming the logger happens before the first counter reading, so whatever it allocates is left
  // out of the result.
  log = log.Named("http.log.access.srv0");
  Request req;
  Headers resp;
  // Taken once, so each entry carries the same time and the loop does not include reading the
  // clock for this field.
  const auto started = std::chrono::system_clock::now();
  auto once = [&] {
    log.Info("handled request", logger::Object("request", req), logger::Int("bytes_read", 0),
             logger::String("user_id", ""), logger::Duration("duration", 1234567ns),
             logger::Int("size", 48213), logger::Int("status", 200),
             logger::Object("resp_headers", resp), logger::String("server_name", "example.com"),
             logger::String("protocol", "h2"), logger::Bool("cache_hit", false),
             logger::Float64("upstream_latency", 0.0012), logger::Time("started", started));
  };
  once();  // grows this thread's encoding buffer
  const long long before = g_allocs.load();
  for (auto _ : state) once();
  // Saved before the counters are filled in, because adding to that map allocates and would
  // otherwise fail the zero check below.
  const long long allocs = g_allocs.load() - before;
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  // Adds 1 for the entry written by the warm-up call, whose bytes are in the total although its
  // allocations are not.
  state.counters["bytes_per_entry"] = benchmark::Counter(
      static_cast<double>(w->bytes) / static_cast<double>(state.iterations() + 1));
  if (allocs != 0) state.SkipWithError("the access-log entry allocated on the heap");
}
BENCHMARK(BM_LoggerAccessLogJSON);

void BM_LoggerDisabledLevel(benchmark::State& state) {
  auto w = std::make_shared<CountingWriter>();
  logger::Logger log(logger::NewIOCore(logger::NewJSONEncoder(logger::ProductionEncoderConfig()), w,
                                       logger::Level::kInfo));
  const long long before = g_allocs.load();
  for (auto _ : state) {
    // As ordinary call arguments, both fields are built before Debug can look at the level, so
    // their cost is part of the measurement.
    log.Debug("not written", logger::String("k", "v"), logger::Int("n", 1));
  }
  const long long allocs = g_allocs.load() - before;
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  if (w->bytes != 0) state.SkipWithError("a disabled level was written");
}
BENCHMARK(BM_LoggerDisabledLevel);

// Reports time only, without an allocation counter; the one check is that nothing was written.
void BM_LoggerDisabledLevelMacro(benchmark::State& state) {
  auto w = std::make_shared<CountingWriter>();
  logger::Logger log(logger::NewIOCore(logger::NewJSONEncoder(logger::ProductionEncoderConfig()), w,
                                       logger::Level::kInfo));
  for (auto _ : state) {
    QUARN_LOG(log, kDebug, "not written", logger::Any("costly", std::vector<int>{1, 2, 3}));
  }
  if (w->bytes != 0) state.SkipWithError("a disabled level was written");
}
BENCHMARK(BM_LoggerDisabledLevelMacro);

}  // namespace
