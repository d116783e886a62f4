/*
 * Drives metrics through their public calls and compares the results with exact strings and
 * totals. The usual path is to build a metric from options, register it, update a series picked by
 * label values, gather the families and render them as text. Both exposition tests build the same
 * fixture afresh, so their expected texts differ by format alone. The threaded tests leave the
 * registry out: they update metrics directly and read them once the writers have been joined or
 * are held at a known phase, which is what makes exact totals checkable.
 */
#include "platform/metrics/metrics.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "platform/metrics/exposition.h"

namespace metrics {
namespace {

// A registry holding one metric of every kind, with label values that need escaping.
struct Fixture {
  Registry reg;
  std::shared_ptr<CounterVec> requests;
  // Registered but given no series. Neither expected text mentions it, which pins down that an
  // empty vector prints no HELP or TYPE lines.
  std::shared_ptr<CounterVec> requests_unused;
  std::shared_ptr<GaugeMetric> reload;
  std::shared_ptr<HistogramVec> seconds;
  std::shared_ptr<CounterMetric> escaped;
  std::shared_ptr<GaugeVec> weird;

  Fixture() {
    Opts o;
    o.ns = "quarn";
    o.subsystem = "admin";
    o.name = "http_requests_total";
    o.help = "Counter of requests made to the Admin API's HTTP endpoints.";
    requests = NewCounterVec(o, {"handler", "path", "code", "method"});
    // Register returns an Error that tests true on failure, so EXPECT_FALSE means success. EXPECT
    // is used because the fatal ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_FALSE(reg.Register(requests));

    Opts u;
    u.name = "unused_total";
    u.help = "Never incremented.";
    requests_unused = NewCounterVec(u, {"x"});
    EXPECT_FALSE(reg.Register(requests_unused));

    Opts g;
    g.name = "quarn_config_last_reload_successful";
    g.help = "Whether the last configuration reload attempt was successful.";
    reload = NewGauge(g);
    EXPECT_FALSE(reg.Register(reload));

    HistogramOpts h;
    h.name = "req_seconds";
    h.help = "Request time.";
    h.const_labels = {{"app", "x"}};
    // The bounds are chosen around the observations below: 0.5 falls exactly on a bound, and 2e6
    // lies past the last one, so it shows up in +Inf alone.
    h.buckets = {0.005, 0.5, 1048576};
    seconds = NewHistogramVec(h, {"server"});
    EXPECT_FALSE(reg.Register(seconds));

    Opts e;
    e.name = "escaped_total";
    e.help = "Help with \\ and \n newline.";
    escaped = NewCounter(e);
    EXPECT_FALSE(reg.Register(escaped));

    Opts w;
    w.name = "weird";
    weird = NewGaugeVec(w, {"v"});
    EXPECT_FALSE(reg.Register(weird));

    // Currying binds handler and path, leaving code and method to be given in their declared
    // order.
    auto load = requests->MustCurryWith({{"handler", "load"}, {"path", "/load"}});
    load->WithLabelValues({"200", "POST"})->Inc();
    load->WithLabelValues({"400", "GET"})->Inc();
    // Names in full the series that the curried vector reached with {"200", "POST"}. Both must
    // share one child, hence the expected value 2 rather than two lines of 1.
    requests->WithLabelValues({"load", "/load", "200", "POST"})->Inc();
    reload->Set(1);
    auto s = seconds->WithLabelValues({"srv0"});
    // Bounds are inclusive and counts cumulative: 0.001 gives 1 at 0.005, 0.5 gives 2 at 0.5, 3.0
    // gives 3 at 1048576, and 2e6 brings +Inf to 4. The sum is 2000003.501, printed as
    // 2.000003501e+06.
    for (double v : {0.001, 0.5, 3.0, 2e6}) s->Observe(v);
    escaped->Inc();
    escaped->Add(1.5);
    // Holds a quote, a backslash and a newline, the three characters that the expected label text
    // shows escaped.
    weird->WithLabelValues({"a\"b\\c\nd"})->Set(-1);
  }
};

TEST(Metrics, PrometheusTextExposition) {
  Fixture f;
  auto [families, err] = f.reg.Gather();
  ASSERT_FALSE(err) << err.Message();
  std::string out;
  WriteText(out, families);
  // Families come out sorted by name, not in registration order, and the labels of a counter are
  // sorted too (code, handler, method, path) although they were declared otherwise. A family
  // without help text still gets its HELP line, with a trailing space.
  EXPECT_EQ(out,
            "# HELP escaped_total Help with \\\\ and \\n newline.\n"
            "# TYPE escaped_total counter\n"
            "escaped_total 2.5\n"
            "# HELP quarn_admin_http_requests_total Counter of requests made to the Admin API's HTTP endpoints.\n"
            "# TYPE quarn_admin_http_requests_total counter\n"
            "quarn_admin_http_requests_total{code=\"200\",handler=\"load\",method=\"POST\",path=\"/load\"} 2\n"
            "quarn_admin_http_requests_total{code=\"400\",handler=\"load\",method=\"GET\",path=\"/load\"} 1\n"
            "# HELP quarn_config_last_reload_successful Whether the last configuration reload attempt was successful.\n"
            "# TYPE quarn_config_last_reload_successful gauge\n"
            "quarn_config_last_reload_successful 1\n"
            "# HELP req_seconds Request time.\n"
            "# TYPE req_seconds histogram\n"
            "req_seconds_bucket{app=\"x\",server=\"srv0\",le=\"0.005\"} 1\n"
            "req_seconds_bucket{app=\"x\",server=\"srv0\",le=\"0.5\"} 2\n"
            "req_seconds_bucket{app=\"x\",server=\"srv0\",le=\"1.048576e+06\"} 3\n"
            "req_seconds_bucket{app=\"x\",server=\"srv0\",le=\"+Inf\"} 4\n"
            "req_seconds_sum{app=\"x\",server=\"srv0\"} 2.000003501e+06\n"
            "req_seconds_count{app=\"x\",server=\"srv0\"} 4\n"
            "# HELP weird \n"
            "# TYPE weird gauge\n"
            "weird{v=\"a\\\"b\\\\c\\nd\"} -1\n");
}

TEST(Metrics, OpenMetricsExposition) {
  Fixture f;
  auto [families, err] = f.reg.Gather();
  ASSERT_FALSE(err);
  std::string out;
  WriteOpenMetrics(out, families);
  // Differs from the text format in three ways: the counter family drops _total in HELP and TYPE
  // while its samples keep it, whole counter and gauge values gain ".0" while bucket and sample
  // counts stay integers, and the output ends with "# EOF".
  EXPECT_EQ(out,
            "# HELP escaped Help with \\\\ and \\n newline.\n"
            "# TYPE escaped counter\n"
            "escaped_total 2.5\n"
            "# HELP quarn_admin_http_requests Counter of requests made to the Admin API's HTTP endpoints.\n"
            "# TYPE quarn_admin_http_requests counter\n"
            "quarn_admin_http_requests_total{code=\"200\",handler=\"load\",method=\"POST\",path=\"/load\"} 2.0\n"
            "quarn_admin_http_requests_total{code=\"400\",handler=\"load\",method=\"GET\",path=\"/load\"} 1.0\n"
            "# HELP quarn_config_last_reload_successful Whether the last configuration reload attempt was successful.\n"
            "# TYPE quarn_config_last_reload_successful gauge\n"
            "quarn_config_last_reload_successful 1.0\n"
            "# HELP req_seconds Request time.\n"
            "# TYPE req_seconds histogram\n"
            "req_seconds_bucket{app=\"x\",server=\"srv0\",le=\"0.005\"} 1\n"
            "req_seconds_bucket{app=\"x\",server=\"srv0\",le=\"0.5\"} 2\n"
            "req_seconds_bucket{app=\"x\",server=\"srv0\",le=\"1.048576e+06\"} 3\n"
            "req_seconds_bucket{app=\"x\",server=\"srv0\",le=\"+Inf\"} 4\n"
            "req_seconds_sum{app=\"x\",server=\"srv0\"} 2.000003501e+06\n"
            "req_seconds_count{app=\"x\",server=\"srv0\"} 4\n"
            "# HELP weird \n"
            "# TYPE weird gauge\n"
            "weird{v=\"a\\\"b\\\\c\\nd\"} -1.0\n"
            "# EOF\n");
}

TEST(Metrics, NumberFormats) {
  Registry reg;
  Opts o;
  o.name = "g";
  auto g = NewGaugeVec(o, {"k"});
  ASSERT_FALSE(reg.Register(g));
  struct Case {
    const char* k;
    // The values straddle the points where notation changes: 123456 stays plain but 1234567 gets
    // an exponent, and 0.0001 stays plain but 0.00001 becomes 1e-05. The divisions by zero yield
    // the infinities and NaN under IEEE arithmetic. The keys run alphabetically so that the output
    // keeps the order of this table.
    double v;
  } cases[] = {{"a", 0}, {"b", 1234567}, {"c", 0.0001}, {"d", 0.00001}, {"e", 1.0 / 0.0}, {"f", -1.0 / 0.0},
               {"g", 0.0 / 0.0}, {"h", 123456}, {"i", -2}};
  for (const auto& c : cases) g->WithLabelValues({c.k})->Set(c.v);
  std::string out;
  WriteText(out, reg.Gather().first);
  EXPECT_EQ(out,
            "# HELP g \n# TYPE g gauge\n"
            "g{k=\"a\"} 0\ng{k=\"b\"} 1.234567e+06\ng{k=\"c\"} 0.0001\ng{k=\"d\"} 1e-05\ng{k=\"e\"} +Inf\n"
            "g{k=\"f\"} -Inf\ng{k=\"g\"} NaN\ng{k=\"h\"} 123456\ng{k=\"i\"} -2\n");
  out.clear();
  WriteOpenMetrics(out, reg.Gather().first);
  // OpenMetrics adds ".0" just where the number would otherwise look like an integer; a value
  // already in exponent form is left as it is.
  EXPECT_NE(out.find("g{k=\"a\"} 0.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("g{k=\"h\"} 123456.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("g{k=\"b\"} 1.234567e+06\n"), std::string::npos) << out;
}

TEST(Metrics, Registration) {
  Registry reg;
  Opts o;
  o.name = "x_total";
  o.help = "X.";
  auto a = NewCounterVec(o, {"code"});
  ASSERT_FALSE(reg.Register(a));

  // The same collector, or another with the same descriptors, is already registered.
  for (auto c : {std::shared_ptr<Collector>(a), std::shared_ptr<Collector>(NewCounterVec(o, {"code"}))}) {
    Error err = reg.Register(c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "duplicate metrics collector registration attempted");
    auto* are = errors::As<AlreadyRegisteredError>(err);
    ASSERT_NE(are, nullptr);
    // The error carries the collector registered first. In the second round c is a different
    // object with equal descriptors, yet existing must still be a, so that a caller can go on
    // using the one that is registered.
    EXPECT_EQ(are->existing, a);
  }

  // The same name with other label names is a conflict, not a duplicate, and gets a different
  // message.
  Error err = reg.Register(NewCounterVec(o, {"method"}));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("has different label names or a different help string"), std::string::npos)
      << err.Message();

  Opts bad;
  bad.name = "bad-name";
  // An invalid name does not fail in NewCounter; the error surfaces at Register.
  err = reg.Register(NewCounter(bad));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("\"bad-name\" is not a valid metric name"), std::string::npos) << err.Message();

  // Unregistering succeeds once and then reports that nothing was there. It also frees the name:
  // the {"method"} vector refused above is now accepted.
  EXPECT_TRUE(reg.Unregister(a));
  EXPECT_FALSE(reg.Unregister(a));
  EXPECT_FALSE(reg.Register(NewCounterVec(o, {"method"})));
}

TEST(Metrics, VectorLabels) {
  Opts o;
  o.name = "v_total";
  auto v = NewCounterVec(o, {"a", "b"});
  auto r = v->GetMetricWithLabelValues(std::vector<std::string_view>{"1"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "inconsistent label cardinality: expected 2 label values but got 1 in [1]");
  // Label values given by name must reach the same child as values given by position, so the
  // pointers are compared, not the counts.
  auto by_map = v->GetMetricWith({{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(by_map.ok());
  EXPECT_EQ(*by_map, v->WithLabelValues({"1", "2"}));
  // A label map has to match the label names: leaving out b fails here, and the unknown name zzz
  // fails in CurryWith.
  EXPECT_FALSE(v->GetMetricWith({{"a", "1"}}).ok());
  EXPECT_FALSE(v->CurryWith({{"zzz", "1"}}).ok());

  auto curried = v->MustCurryWith({{"b", "2"}});
  EXPECT_EQ(curried->WithLabelValues({"1"}), v->WithLabelValues({"1", "2"}));
  // A label that is already bound cannot be bound again.
  EXPECT_FALSE(curried->CurryWith({{"b", "3"}}).ok());

  // Values that concatenate alike are still different series.
  EXPECT_NE(v->WithLabelValues({"ab", "c"}), v->WithLabelValues({"a", "bc"}));

  // Removes the 1/2 series made above, so the partial match further down cannot count it.
  EXPECT_TRUE(v->DeleteLabelValues({"1", "2"}));
  EXPECT_FALSE(v->DeleteLabelValues({"1", "2"}));
  v->WithLabelValues({"1", "x"});
  v->WithLabelValues({"2", "x"});
  v->WithLabelValues({"1", "y"});
  // Matches on a alone and so removes 1/x and 1/y, leaving 2/x and the two series from the
  // concatenation check.
  EXPECT_EQ(v->DeletePartialMatch({{"a", "1"}}), 2u);
  std::vector<CollectedMetric> got;
  v->Collect(got);
  EXPECT_EQ(got.size(), 3u);  // ab/c, a/bc, 2/x
  v->Reset();
  got.clear();
  v->Collect(got);
  EXPECT_TRUE(got.empty());
}

TEST(Metrics, ConcurrentUpdatesAreExact) {
  Opts o;
  o.name = "c_total";
  auto c = NewCounterVec(o, {"code"});
  HistogramOpts h;
  h.name = "h";
  // Gives the bounds 1, 2 and 3.
  h.buckets = LinearBuckets(1, 1, 3);
  auto hist = NewHistogram(h);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // The lookup is inside the loop on purpose: threads also race to create and find the
        // child, not just to increment it. Four of the eight threads use each code, giving 4 *
        // 10000 = 40000.
        c->WithLabelValues({t % 2 == 0 ? "200" : "500"})->Inc();
        // Cycles through 0.5, 1.5, 2.5 and 3.5, 20000 times each. The first bucket gets 20000, the
        // third 60000, and 3.5 is counted in sample_count alone. The mean is 2.0, hence the
        // expected sum.
        hist->Observe(i % 4 + 0.5);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c->WithLabelValues({"200"})->Value(), 40000);
  EXPECT_EQ(c->WithLabelValues({"500"})->Value(), 40000);
  Metric m;
  hist->Snapshot(m);
  EXPECT_EQ(m.sample_count, 80000u);
  // The snapshot lists just the finite bounds; +Inf is implied by sample_count.
  ASSERT_EQ(m.buckets.size(), 3u);
  EXPECT_EQ(m.buckets[0].cumulative_count, 20000u);
  EXPECT_EQ(m.buckets[2].cumulative_count, 60000u);
  EXPECT_DOUBLE_EQ(m.sample_sum, 80000 * 2.0);
}

// More threads than values have shards, so that some threads share one: gauges that
// go up and down, counters given fractions, and histograms still come out exact, and a
// Set replaces what was added before it.
TEST(Metrics, ShardedValuesSumExactlyAcrossThreads) {
  Opts o;
  o.name = "g";
  auto g = NewGauge(o);
  o.name = "f_total";
  auto c = NewCounter(o);
  HistogramOpts h;
  h.name = "h2";
  h.buckets = ExponentialBuckets(1, 2, 12);  // more counters than one cache line holds
  auto hist = NewHistogram(h);
  constexpr int kThreads = 40, kRounds = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        g->Inc();
        c->Add(0.5);
        hist->Observe(static_cast<double>(i % 5000));
        // Undoes every second increment, so each thread nets 2500 and the gauge ends at 40 * 2500
        // = 100000.
        if (i % 2 == 0) g->Dec();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(g->Value(), kThreads * kRounds / 2);
  // Exact equality holds because multiples of 0.5 of this size are represented exactly in a
  // double.
  EXPECT_EQ(c->Value(), kThreads * kRounds * 0.5);
  Metric m;
  hist->Snapshot(m);
  EXPECT_EQ(m.sample_count, static_cast<uint64_t>(kThreads * kRounds));
  ASSERT_EQ(m.buckets.size(), 12u);
  EXPECT_EQ(m.buckets[0].cumulative_count, static_cast<uint64_t>(kThreads * 2));  // 0 and 1
  EXPECT_EQ(m.buckets[11].cumulative_count, static_cast<uint64_t>(kThreads * 2049));  // up to 2048
  // Each thread observes 0 to 4999 once, which sums to 4999 * 5000 / 2 = 12497500.
  EXPECT_DOUBLE_EQ(m.sample_sum, kThreads * (4999.0 * 5000 / 2));
  // Set has to override what other, already finished threads added; the Dec after it then counts
  // from 7.
  g->Set(7);
  EXPECT_EQ(g->Value(), 7);
  g->Dec();
  EXPECT_EQ(g->Value(), 6);
}

// Threads own shards that they write without locking and give back when they end: waves
// of threads that start while earlier ones still run and end (more threads at once than
// there are owned shards, and shards taken over by new threads) lose no update, and a
// Set from another thread replaces what the owners had added.
TEST(Metrics, OwnedShardsPassBetweenThreadsWithoutLosingUpdates) {
  Opts o;
  o.name = "waves_total";
  auto c = NewCounter(o);
  o.name = "waves_in_flight";
  auto g = NewGauge(o);
  HistogramOpts h;
  h.name = "waves_seconds";
  auto hist = NewHistogram(h);  // default buckets
  constexpr int kWaves = 6, kPerWave = 12, kRounds = 3000;
  std::vector<std::thread> running;
  for (int wave = 0; wave < kWaves; ++wave) {
    for (int t = 0; t < kPerWave; ++t) {
      running.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          c->Inc();
          g->Inc();
          hist->Observe(i % 2 == 0 ? 0.001 : 0.3);
          g->Dec();
        }
        // Makes the final gauge value equal the number of threads, 72, so a shard lost when its
        // thread ends would show.
        g->Inc();  // each thread leaves one behind
      });
    }
    // The previous wave ends while this one runs.
    if (wave > 0) {
      // Joining only after the next wave has started makes the two overlap, with up to 24 threads
      // alive, so shards are given back while others are being claimed.
      for (int t = 0; t < kPerWave; ++t) running[(wave - 1) * kPerWave + t].join();
    }
  }
  for (int t = 0; t < kPerWave; ++t) running[(kWaves - 1) * kPerWave + t].join();
  constexpr int kThreads = kWaves * kPerWave;
  EXPECT_EQ(c->Value(), kThreads * kRounds);
  EXPECT_EQ(g->Value(), kThreads);
  Metric m;
  hist->Snapshot(m);
  EXPECT_EQ(m.sample_count, static_cast<uint64_t>(kThreads * kRounds));
  ASSERT_EQ(m.buckets.size(), 11u);
  EXPECT_EQ(m.buckets[0].cumulative_count, static_cast<uint64_t>(kThreads * kRounds / 2));  // <= .005
  // 0.3 lies between .25 and .5, so the count stays at half up to this bucket and reaches the full
  // 216000 at the next.
  EXPECT_EQ(m.buckets[5].cumulative_count, static_cast<uint64_t>(kThreads * kRounds / 2));  // <= .25
  EXPECT_EQ(m.buckets[6].cumulative_count, static_cast<uint64_t>(kThreads * kRounds));      // <= .5
  // 0.001 and 0.3 have no exact binary form, so the sum depends on the order of additions and
  // needs a tolerance.
  EXPECT_NEAR(m.sample_sum, kThreads * (kRounds / 2) * (0.001 + 0.3), 1e-6);

  // Set while a thread holds whole steps in its owned shard, then more steps after it.
  std::atomic<int> phase{0};
  // phase orders the two threads: the owner sets 1 after its 100 steps, then stays alive until the
  // main thread sets 2. Without this handshake its later steps could land before the Set and be
  // replaced by it.
  std::thread owner([&] {
    for (int i = 0; i < 100; ++i) g->Inc();
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    g->Dec();
    g->Add(0.25);
  });
  while (phase.load() != 1) std::this_thread::yield();
  EXPECT_EQ(g->Value(), kThreads + 100);
  g->Set(3);
  EXPECT_EQ(g->Value(), 3);
  phase = 2;
  owner.join();
  // The steps made after Set(3) count from the new value: 3 - 1 + 0.25 = 2.25.
  EXPECT_EQ(g->Value(), 2.25);
  g->Set(-1.5);
  EXPECT_EQ(g->Value(), -1.5);
}

TEST(Metrics, DuplicateSeriesIsAGatherError) {
  // Describes one descriptor but collects it twice without labels. The pointers handed out refer
  // to its own member d, so they are valid only while the collector lives.
  struct Twice : Collector {
    Desc d{"dup", "h", MetricType::kGauge, {}};
    void Describe(std::vector<const Desc*>& out) const override { out.push_back(&d); }
    void Collect(std::vector<CollectedMetric>& out) const override {
      out.push_back({&d, Metric{}});
      out.push_back({&d, Metric{}});
    }
  };
  Registry reg;
  // Registration sees the descriptors alone and succeeds; the clash can be found only when samples
  // are gathered.
  ASSERT_FALSE(reg.Register(std::make_shared<Twice>()));
  auto [families, err] = reg.Gather();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("was collected before with the same name and label values"), std::string::npos);
}

TEST(Metrics, ProcessAndBuildInfoCollectors) {
  Registry reg;
  ASSERT_FALSE(reg.Register(NewProcessCollector()));
  ASSERT_FALSE(reg.Register(NewBuildInfoCollector("1.2.3")));
  auto [families, err] = reg.Gather();
  ASSERT_FALSE(err);
  std::map<std::string, double> v;
  for (const auto& f : families) {
    ASSERT_FALSE(f.metrics.empty());
    // Keeps the first sample of each family. A name that was not gathered reads as 0 from the map,
    // which the strict lower bounds below reject.
    v[f.name] = f.metrics[0].value;
  }
  // Standard input, output and error already account for three.
  EXPECT_GT(v["process_open_fds"], 2);
  EXPECT_GT(v["process_resident_memory_bytes"], 1e5);
  EXPECT_GT(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
  double now = static_cast<double>(std::time(nullptr));
  // The start time must lie within the last hour, with a second of slack for rounding between the
  // clocks.
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  EXPECT_GT(v["process_start_time_seconds"], now - 3600);
  EXPECT_EQ(v["quarn_build_info"], 1);
  std::string out;
  WriteText(out, families);
  EXPECT_NE(out.find("quarn_build_info{version=\"1.2.3\"} 1\n"), std::string::npos) << out;
}

TEST(Metrics, Negotiation) {
  EXPECT_EQ(NegotiateFormat("application/openmetrics-text; version=1.0.0", true), Format::kOpenMetrics);
  // The flag gates OpenMetrics: the same Accept header falls back to plain text when it is false,
  // and a true flag does not impose OpenMetrics on a client asking for text/plain.
  EXPECT_EQ(NegotiateFormat("application/openmetrics-text; version=1.0.0", false), Format::kText);
  EXPECT_EQ(NegotiateFormat("text/plain", true), Format::kText);
  EXPECT_EQ(ContentType(Format::kText), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace
}  // namespace metrics
