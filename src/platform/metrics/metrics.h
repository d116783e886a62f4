#pragma once
// A small Prometheus-model metrics library: counters, gauges and histograms, alone or as
// vectors over label values, collectors, and a registry that gathers them for the text
// exposition formats (exposition.h). Inc/Set/Observe are lock-free; a vector's lookup of
// an existing series takes a shared lock and does not allocate.

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors/result.h"

namespace metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

using Labels = std::map<std::string, std::string>;

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Bucket {
  double upper_bound;
  uint64_t cumulative_count;
};

// One collected series.
struct Metric {
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;               // counter, gauge, untyped
  uint64_t sample_count = 0;      // histogram
  double sample_sum = 0;
  std::vector<Bucket> buckets;    // without the +Inf bucket
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

// "namespace_subsystem_name", leaving out empty parts.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Describes one metric family as a collector yields it.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, MetricType type, std::vector<std::string> variable_labels,
       Labels const_labels = {});

  const std::string& FQName() const { return fq_name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return type_; }
  const std::vector<std::string>& VariableLabels() const { return variable_labels_; }
  const Labels& ConstLabels() const { return const_labels_; }
  // Set when a name is not valid.
  const Error& Err() const { return err_; }
  // Identity for registration: name and constant label values.
  const std::string& ID() const { return id_; }
  // Label names and help, which all descriptors of one name must share.
  const std::string& DimKey() const { return dim_key_; }
  std::string String() const;

  // Label pairs of a series with these variable label values, sorted by name.
  std::vector<LabelPair> MakeLabelPairs(std::span<const std::string> values) const;

 private:
  std::string fq_name_, help_;
  MetricType type_;
  std::vector<std::string> variable_labels_;
  Labels const_labels_;
  Error err_;
  std::string id_, dim_key_;
};

struct CollectedMetric {
  const Desc* desc;
  Metric metric;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The descriptors of every family this collector yields; none makes it unchecked.
  virtual void Describe(std::vector<const Desc*>& out) const = 0;
  virtual void Collect(std::vector<CollectedMetric>& out) const = 0;
};

// Members have default initializers so that designated initializers may name only some.
struct Opts {
  std::string ns = {};  // namespace
  std::string subsystem = {};
  std::string name = {};
  std::string help = {};
  Labels const_labels = {};
};

// Default histogram buckets (seconds): .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10.
std::vector<double> DefBuckets();
// count buckets: start, start*factor, ...
std::vector<double> ExponentialBuckets(double start, double factor, int count);
std::vector<double> LinearBuckets(double start, double width, int count);

struct HistogramOpts : Opts {
  std::vector<double> buckets = {};  // empty: DefBuckets
};

// ---- single series ----

namespace detail {

// Values are split into shards that threads add to, so that threads serving requests
// side by side do not fight over one cache line; reading a value sums the shards. The
// first kOwnedShards threads to observe each own a shard that no other thread writes,
// which they add to with plain loads and stores (no locked instruction); a thread that
// ends gives its shard back. Threads beyond those share the other shards in turn and
// add to them atomically.
inline constexpr std::size_t kOwnedShards = 16;
inline constexpr std::size_t kSharedShards = 8;
inline constexpr std::size_t kShards = kOwnedShards + kSharedShards;

struct ShardRef {
  std::size_t index;
  bool owned;
};

// The calling thread's shard, plus one (0 until it has one).
extern thread_local constinit uint32_t t_shard;
uint32_t AssignShard();

inline ShardRef CurrentShard() {
  uint32_t v = t_shard;
  if (v == 0) [[unlikely]] v = AssignShard();
  return {v >> 1, (v & 1) != 0};
}

// a += v, by the shard's owner with a plain load and store, else atomically.
inline void AddInt(std::atomic<uint64_t>& a, uint64_t v, bool owned) {
  if (owned) {
    a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
  } else {
    a.fetch_add(v, std::memory_order_relaxed);
  }
}
// The same for a double kept as bits.
void AddDoubleShared(std::atomic<uint64_t>& bits, double v);
inline void AddDouble(std::atomic<uint64_t>& bits, double v, bool owned) {
  if (owned) {
    bits.store(std::bit_cast<uint64_t>(std::bit_cast<double>(bits.load(std::memory_order_relaxed)) + v),
               std::memory_order_relaxed);
  } else {
    AddDoubleShared(bits, v);
  }
}

struct alignas(64) CounterShard {
  std::atomic<uint64_t> ints{0};
  std::atomic<uint64_t> float_bits{0};
};

struct alignas(64) GaugeShard {
  std::atomic<uint64_t> ints{0};        // an int64: whole steps added (Inc, Dec, whole Adds)
  std::atomic<uint64_t> delta_bits{0};  // a double: other amounts added since the last Set
};

// Whole numbers that a double holds exactly, which a gauge or counter counts as integers.
inline bool WholeStep(double v) { return v >= -9.0e15 && v <= 9.0e15 && v == static_cast<double>(static_cast<int64_t>(v)); }

}  // namespace detail

// The calling thread's shard, found once for several updates in a row (the overloads
// that take it). It is good only on that thread: code that may wait in between (and
// go on on another thread) finds it again.
using Shard = detail::ShardRef;
inline Shard ThreadShard() { return detail::CurrentShard(); }

class Counter {
 public:
  void Inc() { Inc(ThreadShard()); }
  void Inc(Shard s) { detail::AddInt(shards_[s.index].ints, 1, s.owned); }
  // v must not be negative (a programming error that ends the process).
  void Add(double v);
  double Value() const;
  // Starts bringing the calling thread's shard into the cache, ahead of an Inc.
  void Prefetch() const { Prefetch(ThreadShard()); }
  void Prefetch(Shard s) const { __builtin_prefetch(&shards_[s.index], 1); }

 private:
  detail::CounterShard shards_[detail::kShards];
};

// Whole steps (Inc, Dec, Add of a whole number) are counted as integers, so a gauge
// that goes up and down by ones reads exactly; Set keeps the shards' integer sum as
// an offset instead of clearing them, as their owners write them without locking.
class Gauge {
 public:
  void Set(double v);
  void Inc() { AddWhole(1, ThreadShard()); }
  void Dec() { AddWhole(-1, ThreadShard()); }
  void Inc(Shard s) { AddWhole(1, s); }
  void Dec(Shard s) { AddWhole(-1, s); }
  void Add(double v);
  void Sub(double v) { Add(-v); }
  void SetToCurrentTime();
  double Value() const;

 private:
  void AddWhole(int64_t n, Shard s) { detail::AddInt(shards_[s.index].ints, static_cast<uint64_t>(n), s.owned); }
  int64_t IntSum() const;

  std::atomic<uint64_t> bits_{0};        // the last value set
  std::atomic<int64_t> int_offset_{0};   // minus the integer sum at the last Set
  detail::GaugeShard shards_[detail::kShards];
};

// An observation reads one line of the histogram itself (with its first bounds) and
// writes one line of the thread's shard when the value falls in the low buckets.
class alignas(64) Histogram {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> upper_bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v) { Observe(v, ThreadShard()); }
  void Observe(double v, Shard s) {
    std::size_t i = 0;
    while (i < kNear && v > near_[i]) ++i;  // near_ ends in +Inf past the last bound
    Line& first = lines_[s.index * lines_per_shard_];
    if (i == kNear) [[unlikely]] {
      i = FarBucket(v);
      detail::AddInt(At(s.index, 1 + i), 1, s.owned);
    } else {
      detail::AddInt(first.c[1 + i], 1, s.owned);  // the low buckets share the sum's line
    }
    detail::AddDouble(first.c[0], v, s.owned);
  }
  // Sample count, sum and cumulative bucket counts.
  void Snapshot(Metric& m) const;
  // Starts bringing the line of the calling thread's shard with the sum and the low
  // buckets into the cache, ahead of an Observe.
  void Prefetch() const { Prefetch(ThreadShard()); }
  void Prefetch(Shard s) const { __builtin_prefetch(&At(s.index, 0), 1); }

 private:
  struct alignas(64) Line {
    std::atomic<uint64_t> c[8];
  };
  static constexpr std::size_t kNear = 4;
  static_assert(kNear + 1 < 8, "the sum and the low buckets fill one line");

  // Each shard holds whole cache lines of counters: the sum first (a double's bits), so
  // that it shares a line with the low buckets, then one per bound, then +Inf.
  std::atomic<uint64_t>& At(std::size_t shard, std::size_t j) const {
    return lines_[shard * lines_per_shard_ + j / 8].c[j % 8];
  }
  // The bucket of a value above the first kNear bounds.
  std::size_t FarBucket(double v) const;

  // Read by every observation.
  Line* lines_;
  uint32_t n_bounds_;
  uint32_t lines_per_shard_;
  double near_[kNear];  // the first bounds, then +Inf
  const double* bounds_;  // upper_'s values
  // Not read by observations.
  std::shared_ptr<const std::vector<double>> upper_;
  std::unique_ptr<Line[]> owned_lines_;
};

// ---- collectors over one family ----

namespace detail {

// Children of a vector keyed by label values; shared by curried views.
template <class M>
class Children {
 public:
  using Factory = std::function<std::shared_ptr<M>()>;
  Children(std::shared_ptr<const Desc> desc, Factory factory) : desc_(std::move(desc)), factory_(std::move(factory)) {}

  std::shared_ptr<M> Get(std::span<const std::string_view> values);
  bool Delete(std::span<const std::string_view> values);
  std::size_t DeletePartialMatch(const Labels& labels);
  void Reset();
  void Collect(std::vector<CollectedMetric>& out, void (*fill)(const M&, Metric&)) const;
  const Desc& desc() const { return *desc_; }
  const std::shared_ptr<const Desc>& desc_ptr() const { return desc_; }

 private:
  struct Child {
    std::vector<std::string> values;
    std::shared_ptr<M> metric;
  };
  static uint64_t Hash(std::span<const std::string_view> values);
  static bool Same(const std::vector<std::string>& a, std::span<const std::string_view> b);

  std::shared_ptr<const Desc> desc_;
  Factory factory_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::vector<Child>> children_;
};

}  // namespace detail

// A single series that is itself a collector.
template <class M>
class Single : public Collector, public M {
 public:
  template <class... A>
  explicit Single(std::shared_ptr<const Desc> desc, A&&... args) : M(std::forward<A>(args)...), desc_(std::move(desc)) {}
  void Describe(std::vector<const Desc*>& out) const override { out.push_back(desc_.get()); }
  void Collect(std::vector<CollectedMetric>& out) const override;
  const Desc& desc() const { return *desc_; }

 private:
  std::shared_ptr<const Desc> desc_;
};

using CounterMetric = Single<Counter>;
using GaugeMetric = Single<Gauge>;
using HistogramMetric = Single<Histogram>;

std::shared_ptr<CounterMetric> NewCounter(const Opts& opts);
std::shared_ptr<GaugeMetric> NewGauge(const Opts& opts);
std::shared_ptr<HistogramMetric> NewHistogram(const HistogramOpts& opts);

// A gauge or counter whose value a function gives at each collection.
std::shared_ptr<Collector> NewGaugeFunc(const Opts& opts, std::function<double()> fn);
std::shared_ptr<Collector> NewCounterFunc(const Opts& opts, std::function<double()> fn);

// Series of one family over label values.
template <class M>
class Vec : public Collector {
 public:
  Vec(std::shared_ptr<detail::Children<M>> children, void (*fill)(const M&, Metric&))
      : children_(std::move(children)), fill_(fill) {}

  // The series for these values (in label order, curried labels left out), made on
  // first use. A wrong number of values is an error.
  Result<std::shared_ptr<M>> GetMetricWithLabelValues(std::span<const std::string_view> values) const;
  Result<std::shared_ptr<M>> GetMetricWith(const Labels& labels) const;
  // As above; a wrong label set is a programming error that ends the process.
  std::shared_ptr<M> WithLabelValues(std::initializer_list<std::string_view> values) const;
  std::shared_ptr<M> WithLabelValues(std::span<const std::string_view> values) const;
  std::shared_ptr<M> With(const Labels& labels) const;

  // A view with some labels fixed; it shares the series of this vector.
  Result<std::shared_ptr<Vec<M>>> CurryWith(const Labels& labels) const;
  std::shared_ptr<Vec<M>> MustCurryWith(const Labels& labels) const;

  bool DeleteLabelValues(std::initializer_list<std::string_view> values) const;
  std::size_t DeletePartialMatch(const Labels& labels) const;
  // Removes every series.
  void Reset() const { children_->Reset(); }

  void Describe(std::vector<const Desc*>& out) const override { out.push_back(&children_->desc()); }
  void Collect(std::vector<CollectedMetric>& out) const override { children_->Collect(out, fill_); }

 private:
  // Full values from the given ones and the curried ones.
  Error Merge(std::span<const std::string_view> given, std::span<std::string_view> full) const;

  std::shared_ptr<detail::Children<M>> children_;
  void (*fill_)(const M&, Metric&);
  std::vector<std::pair<std::size_t, std::string>> curried_;  // label index and value
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labels);
std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labels);
std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts, std::vector<std::string> labels);

// ---- registry ----

// Registration of a collector whose descriptors are already registered; the existing
// collector can be used instead.
struct AlreadyRegisteredError : errors::Detail {
  std::shared_ptr<Collector> existing;
};

class Registry {
 public:
  Error Register(std::shared_ptr<Collector> c);
  // Registration failure is a programming error that ends the process.
  void MustRegister(std::shared_ptr<Collector> c);
  bool Unregister(const std::shared_ptr<Collector>& c);

  // Every family with at least one series, sorted by name, series sorted by label
  // values. Inconsistent collections give an error along with what could be gathered.
  std::pair<std::vector<MetricFamily>, Error> Gather() const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<std::string> desc_ids;
    std::string collector_id;
  };
  mutable std::mutex mu_;
  std::vector<Entry> collectors_;
  std::map<std::string, std::string> dims_by_name_;
  std::map<std::string, int> desc_ids_;  // id -> use count
};

// Standard collectors: the process's CPU time, memory, file descriptors and start time,
// and the build's version.
std::shared_ptr<Collector> NewProcessCollector(std::string_view ns = "");
std::shared_ptr<Collector> NewBuildInfoCollector(std::string_view version);

}  // namespace metrics
