#include "modules/quarnhttp/metrics.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <unordered_map>

#include "modules/quarnhttp/app.h"
#include "modules/quarnhttp/host_matcher.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/responsewriter.h"
#include "modules/quarnhttp/server.h"
#include "platform/errors/errorf.h"
#include "platform/otel/exporters.h"
#include "platform/otel/metric_reader.h"
#include "quarn/admin.h"
#include "quarn/version.h"

namespace quarnhttp {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

metrics::Opts Opts(const char* name, const char* help) {
  return {.ns = "quarn", .subsystem = "http", .name = name, .help = help};
}

metrics::HistogramOpts HOpts(const char* name, const char* help, std::vector<double> buckets) {
  metrics::HistogramOpts o;
  o.ns = "quarn";
  o.subsystem = "http";
  o.name = name;
  o.help = help;
  o.buckets = std::move(buckets);
  return o;
}

template <typename C>
Error Register(metrics::Registry* reg, const std::shared_ptr<C>& c) {
  if (reg == nullptr) return {};
  return reg->Register(c);
}

}  // namespace

uint64_t Metrics::NextStateID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Error Metrics::Init(const quarn::Context& ctx) {
  Error err;
  std::call_once(state->once, [&] {
    std::vector<std::string> base = {"server", "handler"};
    std::vector<std::string> status = {"server", "handler", "code", "method"};
    if (PerHost) {
      base.push_back("host");
      status.push_back("host");
    }
    state->per_host = PerHost;
    const std::vector<double> sizes = metrics::ExponentialBuckets(256, 4, 8);
    Families& f = state->families;
    f.requests_in_flight =
        metrics::NewGaugeVec(Opts("requests_in_flight", "Number of requests currently handled by this server."), base);
    f.request_errors =
        metrics::NewCounterVec(Opts("request_errors_total", "Number of requests resulting in middleware errors."), base);
    f.requests = metrics::NewCounterVec(Opts("requests_total", "Counter of HTTP(S) requests made."), base);
    f.request_duration = metrics::NewHistogramVec(
        HOpts("request_duration_seconds", "Histogram of round-trip request durations.", metrics::DefBuckets()), status);
    f.request_size =
        metrics::NewHistogramVec(HOpts("request_size_bytes", "Total size of the request. Includes body", sizes), status);
    f.response_size =
        metrics::NewHistogramVec(HOpts("response_size_bytes", "Size of the returned response.", sizes), status);
    f.response_duration = metrics::NewHistogramVec(
        HOpts("response_duration_seconds", "Histogram of times to first byte in response bodies.",
              metrics::DefBuckets()),
        status);
    metrics::Registry* reg = ctx.GetMetricsRegistry();
    for (Error e : {Register(reg, f.requests_in_flight), Register(reg, f.request_errors), Register(reg, f.requests),
                    Register(reg, f.request_duration), Register(reg, f.request_size), Register(reg, f.response_size),
                    Register(reg, f.response_duration)}) {
      if (e && !err) err = e;
    }
  });
  return err;
}

void Metrics::ScanConfigForHosts(const App& app) {
  if (!PerHost) return;
  state->allowed_hosts.clear();
  state->has_https_server = false;
  for (const auto& [name, srv] : app.Servers) {
    if (!srv.TLSConnPolicies.empty()) state->has_https_server = true;
    for (const Route& rt : srv.Routes) {
      for (const MatcherSet& set : rt.matcher_sets.sets) {
        for (const MatcherRef& m : set.matchers) {
          auto* host = dynamic_cast<const MatchHost*>(m.module.get());
          if (host == nullptr) continue;
          for (const std::string& h : host->Hosts) {
            if (h.find('{') == std::string::npos && h.find('*') == std::string::npos) {
              state->allowed_hosts.insert(Lower(h));
            }
          }
        }
      }
    }
  }
}

bool Metrics::ShouldAllowHostMetrics(std::string_view host, bool tls) const {
  if (!PerHost) return true;
  if (state->allowed_hosts.contains(Lower(host)) || ObserveCatchallHosts) return true;
  return tls && state->has_https_server;
}

std::string Metrics::HostLabel(std::string_view host, bool tls) const {
  std::string lower = Lower(host);
  if (state->allowed_hosts.contains(lower)) return lower;
  if (!ShouldAllowHostMetrics(host, tls)) return "_other";
  {
    std::shared_lock<std::shared_mutex> lock(state->observed_mu);
    if (state->observed_hosts.contains(lower)) return lower;
    if (state->observed_hosts.size() >= kMaxObservedHosts) return "_other";
  }
  std::unique_lock<std::shared_mutex> lock(state->observed_mu);
  if (state->observed_hosts.size() >= kMaxObservedHosts && !state->observed_hosts.contains(lower)) return "_other";
  state->observed_hosts.insert(lower);
  return lower;
}

Error Metrics::ProvisionOTLP(const quarn::Context& ctx) {
  if (!OTLP) return {};
  Result<std::shared_ptr<otel::MetricExporter>> exporter = otel::MetricExporterFromEnv();
  if (!exporter.ok()) return errors::Errorf("creating OTLP metric reader: %w", exporter.error());
  otel::Resource res = otel::Resource::Default();
  otel::SetAttr(res.attrs, "webengine.name", std::string("Quarn"));
  otel::SetAttr(res.attrs, "webengine.version", quarn::Version().simple);
  res = res.Merge(otel::Resource::FromEnv(otel::ReportError));
  metrics::Registry* reg = ctx.GetMetricsRegistry();
  auto gather = [reg]() -> std::vector<metrics::MetricFamily> {
    if (reg == nullptr) return {};
    auto [families, err] = reg->Gather();
    if (err) otel::ReportError(err);
    return std::move(families);
  };
  state->meter = std::make_shared<otel::PeriodicMetricReader>(
      *std::move(exporter), std::move(res), otel::Scope{"quarn/http", quarn::Version().simple}, std::move(gather),
      otel::EnvInt("OTEL_METRIC_EXPORT_INTERVAL", 60000));
  return {};
}

Error Metrics::Shutdown() {
  std::shared_ptr<otel::PeriodicMetricReader> meter = std::move(state->meter);
  if (!meter) return {};
  const int64_t timeout = otel::EnvInt("OTEL_METRIC_EXPORT_TIMEOUT", 30000);
  Error flush = meter->ForceFlush(timeout);
  Error stop = meter->Shutdown(timeout);
  if (flush && stop) return errors::Join({flush, stop});
  return flush ? flush : stop;
}

int64_t ApproximateRequestSize(const http::Request& r) {
  int64_t n = static_cast<int64_t>(r.request_uri.size() + r.method.size() + r.proto.size() + r.host.size());
  for (size_t i = 0; i < r.header.Size(); ++i) {
    n += static_cast<int64_t>(r.header.At(i).key.size() + r.header.At(i).value.size());
  }
  if (r.content_length > 0) n += r.content_length;
  return n;
}

// ---- observing requests ----

// What a request reads is on the first line.
struct alignas(64) RouteMetrics::StatusSeries {
  uint64_t key = 0;  // status and method, in a server's table
  metrics::Histogram* request_duration = nullptr;
  metrics::Histogram* request_size = nullptr;
  metrics::Histogram* response_size = nullptr;
  metrics::Histogram* response_duration = nullptr;
  std::shared_ptr<metrics::Histogram> keep[4];  // the series, kept alive
};

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string_view ServerLabel(const Server* srv) {
  return srv != nullptr && !srv->name.empty() ? std::string_view(srv->name) : "UNKNOWN";
}

RouteMetrics::StatusSeries MakeStatusSeries(const Metrics::Families& f, std::span<const std::string_view> labels) {
  RouteMetrics::StatusSeries s;
  s.keep[0] = f.request_duration->WithLabelValues(labels);
  s.keep[1] = f.request_size->WithLabelValues(labels);
  s.keep[2] = f.response_size->WithLabelValues(labels);
  s.keep[3] = f.response_duration->WithLabelValues(labels);
  s.request_duration = s.keep[0].get();
  s.request_size = s.keep[1].get();
  s.response_size = s.keep[2].get();
  s.response_duration = s.keep[3].get();
  return s;
}

// The series one thread observes into, found by their label values: after the first
// request with given labels, an observation is a lookup here and an add to the
// thread's shard of the series, with no lock and no shared reference count touched.
// The families keep their series (none is ever deleted from them), so the cached
// references stay good.
struct BaseSeries {
  std::shared_ptr<metrics::Gauge> in_flight;
  std::shared_ptr<metrics::Counter> requests;
};

// Past this many label sets a thread starts its cache afresh (the entries of replaced
// configurations go with it).
constexpr size_t kMaxCachedSeries = 256;

template <class V>
struct SeriesCache {
  std::unordered_map<std::string, V> map;
  std::string key;  // reused: a lookup does not allocate

  // The entry for the state's labels, made by make on a miss.
  template <class Make>
  const V& Get(uint64_t state_id, std::span<const std::string_view> labels, Make&& make) {
    key.assign(reinterpret_cast<const char*>(&state_id), sizeof state_id);
    for (std::string_view l : labels) {
      key += l;
      key += '\xff';
    }
    if (auto it = map.find(key); it != map.end()) return it->second;
    if (map.size() >= kMaxCachedSeries) map.clear();
    return map.emplace(key, make()).first->second;
  }
};

const BaseSeries& CachedBase(const Metrics::State& st, std::span<const std::string_view> labels) {
  thread_local SeriesCache<BaseSeries> cache;
  return cache.Get(st.id, labels, [&] {
    return BaseSeries{st.families.requests_in_flight->WithLabelValues(labels),
                      st.families.requests->WithLabelValues(labels)};
  });
}

const RouteMetrics::StatusSeries& CachedStatus(const Metrics::State& st, std::span<const std::string_view> labels) {
  thread_local SeriesCache<RouteMetrics::StatusSeries> cache;
  return cache.Get(st.id, labels, [&] { return MakeStatusSeries(st.families, labels); });
}

// SanitizedMethodIndex, with the common GET found inline.
static_assert(quarn::kSanitizedMethods[0] == "GET");
size_t MethodIndex(std::string_view m) {
  if (m.size() == 3 && m[0] == 'G' && m[1] == 'E' && m[2] == 'T') return 0;
  return quarn::SanitizedMethodIndex(m);
}

// Takes the in-flight count back down however the handlers end.
struct InFlight {
  metrics::Gauge* g;
  explicit InFlight(metrics::Gauge* gauge) : g(gauge) { g->Inc(); }
  InFlight(metrics::Gauge* gauge, metrics::Shard shard) : g(gauge) { g->Inc(shard); }
  ~InFlight() { g->Dec(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

// The series of one server's requests on a route. What every request reads is on the
// first line: the base series and the slots where status 200 lands.
struct alignas(64) RouteMetrics::ServerSeries {
  static constexpr size_t kSlots = 32;  // (status, method) pairs; more are looked up by label

  const Server* server = nullptr;
  metrics::Gauge* in_flight = nullptr;
  metrics::Counter* requests = nullptr;
  // Open addressing; an entry, once in, stays until the route goes.
  std::atomic<StatusSeries*> status[kSlots] = {};
  std::atomic<metrics::Counter*> errors{nullptr};
  std::string label;
  std::shared_ptr<metrics::Gauge> in_flight_series;
  std::shared_ptr<metrics::Counter> requests_series;
  std::mutex errors_mu;
  std::shared_ptr<metrics::Counter> errors_series;  // made on the first error

  ~ServerSeries() {
    for (auto& slot : status) delete slot.load(std::memory_order_relaxed);
  }

  metrics::Counter& Errors(const Metrics::Families& f, std::string_view handler) {
    if (metrics::Counter* c = errors.load(std::memory_order_acquire)) return *c;
    std::lock_guard<std::mutex> lock(errors_mu);
    if (!errors_series) {
      const std::string_view labels[2] = {label, handler};
      errors_series = f.request_errors->WithLabelValues(std::span<const std::string_view>(labels));
      errors.store(errors_series.get(), std::memory_order_release);
    }
    return *errors_series;
  }

  static uint64_t Key(int code, size_t method) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(code)) << 8) | (method + 1);
  }
  // 200 with the common methods lands on the first slots.
  static size_t Slot(int code, size_t method) {
    return (static_cast<size_t>(static_cast<uint32_t>(code) - 200u) * 7 + method) % kSlots;
  }

  // The series of a status that a request of this method observed before, if any.
  const StatusSeries* Find(int code, size_t method) const {
    const uint64_t key = Key(code, method);
    for (size_t n = 0, i = Slot(code, method); n < kSlots; ++n, i = (i + 1) % kSlots) {
      const StatusSeries* s = status[i].load(std::memory_order_acquire);
      if (s == nullptr || s->key == key) return s;
    }
    return nullptr;
  }

  // The series of a status (as written, before sanitising) and a method (its index in
  // kSanitizedMethods), made on first use.
  const StatusSeries& Status(const Metrics::State& st, std::string_view handler, int code, size_t method) {
    if (code == 0) code = 200;  // as SanitizeCode labels it
    const uint64_t key = Key(code, method);
    size_t i = Slot(code, method);
    StatusSeries* made = nullptr;
    for (size_t n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
      StatusSeries* s = status[i].load(std::memory_order_acquire);
      if (s == nullptr) {
        if (made == nullptr) made = new StatusSeries(Make(st, handler, code, method, key));
        if (status[i].compare_exchange_strong(s, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
          return *made;
        }
        // Another thread filled the slot first: s is its entry.
      }
      if (s->key == key) {
        delete made;  // the same series, made twice
        return *s;
      }
    }
    delete made;
    // The table is full: by label values.
    const std::string code_text = quarn::SanitizeCode(code);
    const std::string_view labels[4] = {label, handler, code_text, quarn::kSanitizedMethods[method]};
    return CachedStatus(st, std::span<const std::string_view>(labels));
  }

  StatusSeries Make(const Metrics::State& st, std::string_view handler, int code, size_t method, uint64_t key) const {
    const std::string code_text = quarn::SanitizeCode(code);
    const std::string_view labels[4] = {label, handler, code_text, quarn::kSanitizedMethods[method]};
    StatusSeries s = MakeStatusSeries(st.families, std::span<const std::string_view>(labels));
    s.key = key;
    return s;
  }
};

RouteMetrics::RouteMetrics(const Metrics& m, std::string handler)
    : ready_(m.state->families.requests != nullptr),
      per_host_(m.state->per_host),
      metrics_(&m),
      state_(m.state),
      handler_(std::move(handler)) {}

RouteMetrics::~RouteMetrics() { delete server_.load(std::memory_order_relaxed); }

inline RouteMetrics::ServerSeries* RouteMetrics::SeriesFor(const Server* srv) {
  ServerSeries* s = server_.load(std::memory_order_acquire);
  if (s != nullptr) [[likely]] return s->server == srv ? s : nullptr;
  return FirstSeries(srv);
}

RouteMetrics::ServerSeries* RouteMetrics::FirstSeries(const Server* srv) {
  ServerSeries* s = nullptr;
  auto made = std::make_unique<ServerSeries>();
  made->server = srv;
  made->label = std::string(ServerLabel(srv));
  const std::string_view labels[2] = {made->label, handler_};
  made->in_flight_series =
      state_->families.requests_in_flight->WithLabelValues(std::span<const std::string_view>(labels));
  made->requests_series = state_->families.requests->WithLabelValues(std::span<const std::string_view>(labels));
  made->in_flight = made->in_flight_series.get();
  made->requests = made->requests_series.get();
  if (server_.compare_exchange_strong(s, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return made.release();
  }
  return s->server == srv ? s : nullptr;
}

namespace {

// Where an observation starts: the first route that observes a request takes the
// road's own clock reading (what the road did since is the request's too, and no
// clock is read again); a route nested in it reads the clock.
std::chrono::steady_clock::time_point StartOf(RequestState* rs) {
  if (rs != nullptr && !rs->metrics_started && rs->mono_start != std::chrono::steady_clock::time_point{}) {
    rs->metrics_started = true;
    return rs->mono_start;
  }
  return std::chrono::steady_clock::now();
}

}  // namespace

Error RouteMetrics::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  if (!ready_) return next.ServeHTTP(w, r);  // not initialised: nothing to observe into
  RequestState* const rs = StateOf(r);
  if (per_host_) return ServeByLabels(w, r, next, rs);
  ServerSeries* const ss = SeriesFor(rs != nullptr ? rs->server : nullptr);
  if (ss == nullptr) return ServeByLabels(w, r, next, rs);

  const size_t method = MethodIndex(r.method);
  const metrics::Shard before = metrics::ThreadShard();
  InFlight in_flight(ss->in_flight, before);
  // What the observations will write, brought in while the handlers run (most
  // responses are 200s).
  ss->requests->Prefetch(before);
  const StatusSeries* const likely = ss->Find(200, method);
  if (likely != nullptr) {
    likely->response_duration->Prefetch(before);
    likely->request_duration->Prefetch(before);
    likely->request_size->Prefetch(before);
    likely->response_size->Prefetch(before);
  }

  // Each status written (informational ones too; the first body write writes a 200)
  // sets the status label and observes the time to it.
  struct FirstByte {
    RouteMetrics* self;
    ServerSeries* ss;
    size_t method;
    std::chrono::steady_clock::time_point start;
    const StatusSeries* ok;  // the 200 series found above, if any
    const StatusSeries* series = nullptr;  // of the last status written
  } first{this, ss, method, StartOf(rs), likely};
  ResponseRecorder rec = NewResponseRecorder(w);
  rec.OnStatus(
      [](void* arg, int code) {
        auto* p = static_cast<FirstByte*>(arg);
        p->series = code == 200 && p->ok != nullptr
                        ? p->ok
                        : &p->ss->Status(*p->self->state_, p->self->handler_, code, p->method);
        p->series->response_duration->Observe(SecondsSince(p->start));
      },
      &first);

  Error err = next.ServeHTTP(rec, r);
  const double elapsed = SecondsSince(first.start);
  // The status the error calls for (a plain error becomes a 500 response), when no
  // status was written.
  const StatusSeries* s = first.series;
  if (s == nullptr) s = &ss->Status(*state_, handler_, err ? StatusOf(err) : rec.Status(), method);
  // The handlers may have gone on on another thread: the shard of this one.
  const metrics::Shard after = metrics::ThreadShard();
  ss->requests->Inc(after);
  s->request_duration->Observe(elapsed, after);
  s->request_size->Observe(static_cast<double>(ApproximateRequestSize(r)), after);
  s->response_size->Observe(static_cast<double>(rec.Size()), after);
  if (err) ss->Errors(state_->families, handler_).Inc();
  return err;
}

Error RouteMetrics::ServeByLabels(http::ResponseWriter& w, http::Request& r, Handler& next, RequestState* rs) {
  const Metrics::State& st = *state_;
  const Metrics::Families& f = st.families;
  const std::string_view server = ServerLabel(rs != nullptr ? rs->server : nullptr);
  const std::string_view method = quarn::kSanitizedMethods[quarn::SanitizedMethodIndex(r.method)];
  std::string host;
  if (st.per_host) host = metrics_->HostLabel(r.host, r.tls != nullptr);

  std::string_view base[3] = {server, handler_, host};
  std::span<const std::string_view> base_labels(base, st.per_host ? 3 : 2);
  std::string code;
  std::string_view status[5] = {server, handler_, {}, method, host};
  std::span<const std::string_view> status_labels(status, st.per_host ? 5 : 4);

  const BaseSeries& b = CachedBase(st, base_labels);
  metrics::Counter* const requests = b.requests.get();
  InFlight in_flight(b.in_flight.get());

  struct FirstByte {
    const Metrics::State* st;
    std::string* code;
    std::string_view* status;
    std::span<const std::string_view> labels;
    std::chrono::steady_clock::time_point start;
    const StatusSeries* series = nullptr;  // of the last status written
  } first{&st, &code, status, status_labels, StartOf(rs)};
  ResponseRecorder rec = NewResponseRecorder(w);
  rec.OnStatus(
      [](void* arg, int c) {
        auto* p = static_cast<FirstByte*>(arg);
        *p->code = quarn::SanitizeCode(c);
        p->status[2] = *p->code;
        p->series = &CachedStatus(*p->st, p->labels);
        p->series->response_duration->Observe(SecondsSince(p->start));
      },
      &first);

  Error err = next.ServeHTTP(rec, r);
  const double elapsed = SecondsSince(first.start);
  requests->Inc();

  const StatusSeries* s = first.series;
  if (s == nullptr) {
    code = quarn::SanitizeCode(err ? StatusOf(err) : rec.Status());
    status[2] = code;
    s = &CachedStatus(st, status_labels);
  }
  s->request_duration->Observe(elapsed);
  s->request_size->Observe(static_cast<double>(ApproximateRequestSize(r)));
  s->response_size->Observe(static_cast<double>(rec.Size()));
  if (err) f.request_errors->WithLabelValues(base_labels)->Inc();
  return err;
}

}  // namespace quarnhttp
