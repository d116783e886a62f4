#pragma once
// Request metrics of the HTTP app: the seven quarn_http_* families, observed around each
// matched route's handlers, labelled by server, handler, status code, method and, with
// per_host, the host.
//
// Host labels come from the client's Host header for hosts that no host matcher names
// (over TLS, or with observe_catchall_hosts). So that clients cannot make series without
// bound, at most kMaxObservedHosts such hosts get a label of their own; later ones share
// the label "_other". Hosts that host matchers name always get their own.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "modules/quarnhttp/handler.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "quarn/context.h"

namespace otel {
class PeriodicMetricReader;
}

namespace quarnhttp {

class App;

struct Metrics {
  static constexpr size_t kMaxObservedHosts = 100;

  bool PerHost = false;
  bool ObserveCatchallHosts = false;
  bool OTLP = false;

  QUARN_JSON_FIELDS(Metrics, QUARN_FIELD(PerHost, "per_host", json::OmitEmpty),
                    QUARN_FIELD(ObserveCatchallHosts, "observe_catchall_hosts", json::OmitEmpty),
                    QUARN_FIELD(OTLP, "otlp", json::OmitEmpty))

  struct Families {
    std::shared_ptr<metrics::GaugeVec> requests_in_flight;
    std::shared_ptr<metrics::CounterVec> request_errors;
    std::shared_ptr<metrics::CounterVec> requests;
    std::shared_ptr<metrics::HistogramVec> request_duration;
    std::shared_ptr<metrics::HistogramVec> request_size;
    std::shared_ptr<metrics::HistogramVec> response_size;
    std::shared_ptr<metrics::HistogramVec> response_duration;
  };

  static uint64_t NextStateID();

  // Run-time state, shared by copies of the record.
  struct State {
    // Unique among all states there have been (threads cache series by it).
    const uint64_t id = NextStateID();
    std::once_flag once;
    Families families;
    bool per_host = false;  // whether the families have the host label
    std::set<std::string, std::less<>> allowed_hosts;  // lower-cased, from host matchers
    bool has_https_server = false;
    mutable std::shared_mutex observed_mu;
    std::set<std::string, std::less<>> observed_hosts;  // catch-all hosts with a label
    // With otlp: exports every metric of the registry (not only these families).
    std::shared_ptr<otel::PeriodicMetricReader> meter;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  // Creates the families in the context's registry, once per record.
  Error Init(const quarn::Context& ctx);
  // The allowed hosts and whether any server has TLS connection policies.
  void ScanConfigForHosts(const App& app);
  bool ShouldAllowHostMetrics(std::string_view host, bool tls) const;
  // The host label of a request: its lower-cased host, or "_other".
  std::string HostLabel(std::string_view host, bool tls) const;
  // With otlp: a reader exporting the context's registry to the exporter that
  // OTEL_METRICS_EXPORTER names, with the webengine resource attributes.
  Error ProvisionOTLP(const quarn::Context& ctx);
  // Flushes and stops the OTLP reader, if any.
  Error Shutdown();
};

class Server;
class RequestState;

// The observation of one instrumented route. Its series are found without building
// label text: the base series of the route's server once, and each (status, method)
// pair's series once, in a small table that requests read without locking. Series are
// still made on first use, so that only observed ones are exposed. With per_host (the
// host label varies by request) or for a request of another server than the first
// one seen, the series are looked up by their label values instead. The first route
// that observes a request starts its clock at the road's reading.
class RouteMetrics {
 public:
  RouteMetrics(const Metrics& m, std::string handler);
  ~RouteMetrics();
  RouteMetrics(const RouteMetrics&) = delete;
  RouteMetrics& operator=(const RouteMetrics&) = delete;

  // Serves next (a route's handlers and what follows them) and observes it.
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next);

  struct StatusSeries;
  struct ServerSeries;

 private:
  ServerSeries* SeriesFor(const Server* srv);
  // The series of the first server seen, made by the first request (nullptr: another
  // server's request made them first).
  [[gnu::noinline]] ServerSeries* FirstSeries(const Server* srv);
  Error ServeByLabels(http::ResponseWriter& w, http::Request& r, Handler& next, RequestState* rs);

  // Read by every request.
  std::atomic<ServerSeries*> server_{nullptr};
  bool ready_;     // the families exist
  bool per_host_;  // and have the host label
  const Metrics* metrics_;
  // The app's state at provisioning (the app replaces it before it provisions routes).
  std::shared_ptr<Metrics::State> state_;
  std::string handler_;
};

// The request's approximate size: the lengths of its target, method, protocol, header
// names and values and host, and its declared body length.
int64_t ApproximateRequestSize(const http::Request& r);

}  // namespace quarnhttp
