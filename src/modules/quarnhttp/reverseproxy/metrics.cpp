/*
 * Publishes upstream health as a gauge: startHealthMetric registers it, fills it once before
 * returning, then leaves the refreshing to a background task that runs until its context ends.
 */
#include "modules/quarnhttp/reverseproxy/metrics.h"

#include <exception>

#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "platform/errors/errorf.h"
#include "platform/metrics/metrics.h"
#include "platform/task/pool.h"

namespace reverseproxy {

namespace {

// The static local is built on first use and shared by all handlers, so each writes to the same
// set of series.
std::shared_ptr<metrics::GaugeVec> healthyGauge() {
  static auto g = metrics::NewGaugeVec({.ns = "quarn",
                                        .subsystem = "reverse_proxy",
                                        .name = "upstreams_healthy",
                                        .help = "Health status of reverse proxy upstreams."},
                                       {"upstream"});
  return g;
}

void update(const UpstreamPool& pool) {
  auto g = healthyGauge();
  // Upstreams with equal dial text share a series and the last one wins: healthy followed by
  // unhealthy leaves 0.
  for (const auto& u : pool) g->WithLabelValues({u->Dial})->Set(u->Healthy() ? 1 : 0);
}

}  // namespace

Error startHealthMetric(const quarn::Context& ctx, const context::Context& until, Handler& h) {
  if (metrics::Registry* reg = ctx.GetMetricsRegistry()) {
    Error e = reg->Register(healthyGauge());
    // A repeated registration is expected because the gauge outlives a single handler; other
    // errors return before the task starts.
    if (e && !errors::As<metrics::AlreadyRegisteredError>(e)) return Errorf("registering upstream health metric: %v", e);
  }
  // Series of earlier configurations stay until this handler's updates replace them:
  // a reload leaves no gap in the series.
  update(h.staticPool());
  logger::Logger log = ctx.Logger(h).Named("reverse_proxy.metrics");
  // Counted before the task starts, so a wait on bg_ cannot miss it.
  h.bg_.Add(1);
  task::GoDedicated(
      [&h, pool = h.staticPool(), c = until, log] {
        // The destructor counts down however the task ends, after its last use of h.
        struct Done {
          task::WaitGroup& wg;
          ~Done() { wg.Done(); }
        } done{h.bg_};
        try {
          while (!context::Sleep(c, timeutil::Second * 10)) update(pool);
        } catch (const std::exception& e) {
          log.Error("upstreams healthy metrics updater panicked", logger::String("error", e.what()),
                    logger::String("stack", ""));
        }
      },
      "rp-metrics");
  return {};
}

}  // namespace reverseproxy
