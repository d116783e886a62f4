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

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

namespace {

// The series one thread observes into, found by their label values: after the first
// request with given labels, an observation is a lookup here and an add to the
// thread's shard of the series, with no lock and no shared reference count touched.
// The families keep their series (none is ever deleted from them), so the cached
// references stay good.
struct BaseSeries {
  std::shared_ptr<metrics::Gauge> in_flight;
  std::shared_ptr<metrics::Counter> requests;
};
struct StatusSeries {
  std::shared_ptr<metrics::Histogram> request_duration, request_size, response_size, response_duration;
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

const StatusSeries& CachedStatus(const Metrics::State& st, std::span<const std::string_view> labels) {
  thread_local SeriesCache<StatusSeries> cache;
  return cache.Get(st.id, labels, [&] {
    const Metrics::Families& f = st.families;
    return StatusSeries{f.request_duration->WithLabelValues(labels), f.request_size->WithLabelValues(labels),
                        f.response_size->WithLabelValues(labels), f.response_duration->WithLabelValues(labels)};
  });
}

}  // namespace

Error ServeInstrumented(const Metrics& m, std::string_view handler, http::ResponseWriter& w, http::Request& r,
                        Handler& next) {
  const Metrics::State& st = *m.state;
  const Metrics::Families& f = st.families;
  if (!f.requests) return next.ServeHTTP(w, r);  // not initialised: nothing to observe into
  const Server* srv = ServerOf(r);
  const std::string_view server = srv != nullptr && !srv->name.empty() ? std::string_view(srv->name) : "UNKNOWN";
  const std::string method = quarn::SanitizeMethod(r.method);
  std::string host;
  if (m.PerHost) host = m.HostLabel(r.host, r.tls != nullptr);

  std::string_view base[3] = {server, handler, host};
  std::span<const std::string_view> base_labels(base, m.PerHost ? 3 : 2);
  std::string code;
  std::string_view status[5] = {server, handler, {}, method, host};
  std::span<const std::string_view> status_labels(status, m.PerHost ? 5 : 4);

  const BaseSeries& b = CachedBase(st, base_labels);
  metrics::Gauge* const in_flight = b.in_flight.get();
  metrics::Counter* const requests = b.requests.get();
  in_flight->Inc();
  const auto start = std::chrono::steady_clock::now();

  // The first header written (informational ones too) is the first byte.
  struct FirstByte {
    const Metrics::State* st;
    std::string* code;
    std::string_view* status;
    std::span<const std::string_view> labels;
    std::chrono::steady_clock::time_point start;
    const StatusSeries* series = nullptr;  // of the first byte's status
  } first{&st, &code, status, status_labels, start};
  ResponseRecorder rec = NewResponseRecorder(w, nullptr, [p = &first](int code, http::Header&) {
    *p->code = quarn::SanitizeCode(code);
    p->status[2] = *p->code;
    p->series = &CachedStatus(*p->st, p->labels);
    p->series->response_duration->Observe(SecondsSince(p->start));
    return false;
  });

  Error err = next.ServeHTTP(rec, r);
  const double elapsed = SecondsSince(start);
  requests->Inc();

  auto observe = [&](int code_seen) {
    const StatusSeries* s = first.series;
    if (code.empty()) {
      code = quarn::SanitizeCode(code_seen);
      status[2] = code;
      s = nullptr;
    }
    if (s == nullptr) s = &CachedStatus(st, status_labels);
    s->request_duration->Observe(elapsed);
    s->request_size->Observe(static_cast<double>(ApproximateRequestSize(r)));
    s->response_size->Observe(static_cast<double>(rec.Size()));
  };
  if (err) {
    // The status the error calls for; a plain error becomes a 500 response.
    observe(StatusOf(err));
    f.request_errors->WithLabelValues(base_labels)->Inc();
  } else {
    observe(rec.Status());
  }
  in_flight->Dec();
  return err;
}

}  // namespace quarnhttp
