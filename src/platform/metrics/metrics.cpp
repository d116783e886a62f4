/*
 * Records metrics and gathers them for a scrape. Observations land in per-thread shards of a
 * counter, gauge or histogram, so busy threads seldom touch the same memory, and a read adds the
 * shards up. A labelled vector resolves label values to one shared child in a table keyed by their
 * hash, and a curried view supplies some of the values itself. Collectors describe themselves to
 * Registry::Register, which rejects clashes; Gather later asks the registered ones for samples and
 * groups these into sorted families.
 */
#include "platform/metrics/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/resource.h>

#include "platform/errors/errorf.h"
#include "platform/text/format.h"
#include "platform/timeutil/time.h"

namespace metrics {

namespace {

// For mistakes in the calling program, such as bad buckets or a wrong label count: aborts, so
// callers need no error path.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "metrics: %s\n", msg.c_str());
  std::abort();
}

// Digits are refused just at the first place: "http_2xx" passes, "2xx" does not.
bool ValidMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Stricter than metric names: a colon is refused, and so is a leading "__", which Prometheus
// reserves for internal labels.
bool ValidLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // An empty name gives an empty result even with a namespace, and Desc then rejects it. Other
  // empty parts leave no stray underscore: "app", "", "up" gives "app_up".
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

// ---- Desc ----

Desc::Desc(std::string fq_name, std::string help, MetricType type, std::vector<std::string> variable_labels,
           Labels const_labels)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      type_(type),
      variable_labels_(std::move(variable_labels)),
      const_labels_(std::move(const_labels)) {
  // Errors are stored, not thrown: construction finishes and Registry::Register returns err_
  // later. A later check overwrites an earlier error, so err_ holds the last one found.
  if (!ValidMetricName(fq_name_)) {
    err_ = Errorf("%q is not a valid metric name", fq_name_);
  }
  std::vector<std::string> names;
  for (const auto& [k, v] : const_labels_) {
    if (!ValidLabelName(k)) err_ = Errorf("%q is not a valid label name for metric %q", k, fq_name_);
    names.push_back(k);
  }
  for (const auto& l : variable_labels_) {
    if (!ValidLabelName(l)) err_ = Errorf("%q is not a valid label name for metric %q", l, fq_name_);
    if (const_labels_.count(l) != 0) err_ = Errorf("duplicate label names in constant and variable labels for metric %q", fq_name_);
    names.push_back(l);
  }
  // Sorting puts equal names side by side for adjacent_find, and makes dim_key_ independent of the
  // order in which labels were declared.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    err_ = Errorf("duplicate label names in constant and variable labels for metric %q", fq_name_);
  }
  // The identity is the name plus the constant label values, so one name with version 1 and with
  // version 2 gives two ids. The byte 0xff cannot occur in UTF-8 text, so it keeps neighbouring
  // values apart.
  id_ = fq_name_;
  for (const auto& [k, v] : const_labels_) {
    id_ += '\xff';
    id_ += v;
  }
  // Register compares this key between descriptors that share a name: they must agree on the help
  // text and on the label names, constant and variable together.
  dim_key_ = help_;
  for (const auto& n : sorted) {
    dim_key_ += '\xff';
    dim_key_ += n;
  }
}

std::string Desc::String() const {
  std::string consts, vars;
  for (const auto& [k, v] : const_labels_) {
    if (!consts.empty()) consts += ',';
    consts += k + "=" + text::Quote(v);
  }
  for (const auto& l : variable_labels_) {
    if (!vars.empty()) vars += ',';
    vars += l;
  }
  return text::Sprintf("Desc{fqName: %q, help: %q, constLabels: {%s}, variableLabels: {%s}}", fq_name_, help_, consts,
                       vars);
}

// Values match the variable labels by position. Surplus values, or labels without a value, are
// left out, so the count must be checked before, as Vec does. The pairs end up sorted by name,
// which Gather relies on when it compares samples.
std::vector<LabelPair> Desc::MakeLabelPairs(std::span<const std::string> values) const {
  std::vector<LabelPair> pairs;
  pairs.reserve(const_labels_.size() + variable_labels_.size());
  for (const auto& [k, v] : const_labels_) pairs.push_back({k, v});
  for (std::size_t i = 0; i < variable_labels_.size() && i < values.size(); ++i) {
    pairs.push_back({variable_labels_[i], values[i]});
  }
  std::sort(pairs.begin(), pairs.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return pairs;
}

// ---- buckets ----

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

// Start 1, factor 2 and count 4 give 1, 2, 4, 8. A factor of 1 or a start of zero would repeat the
// same bound, so both are refused.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1 || start <= 0 || factor <= 1) Die("invalid exponential buckets");
  std::vector<double> b;
  for (int i = 0; i < count; ++i) {
    b.push_back(start);
    start *= factor;
  }
  return b;
}

std::vector<double> LinearBuckets(double start, double width, int count) {
  if (count < 1) Die("LinearBuckets needs a positive count");
  std::vector<double> b;
  for (int i = 0; i < count; ++i) {
    b.push_back(start);
    start += width;
  }
  return b;
}

// ---- values ----

namespace detail {

// Holds the shard index shifted left by one, with the low bit set when the thread owns the shard
// alone; 0 until AssignShard runs.
thread_local constinit uint32_t t_shard = 0;

// Adds to a double kept as its bits. When the exchange fails, old is reloaded with the current
// bits and the sum is worked out again, so no thread's addition is lost.
void AddDoubleShared(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v);
    if (bits.compare_exchange_weak(old, next, std::memory_order_relaxed)) return;
  }
}

namespace {

// Guards the free mask and the round-robin counter. The mask has one bit per owned shard, so
// kOwnedShards must stay below 64: shifting by 64 is undefined.
std::mutex g_shards_mu;
uint64_t g_owned_free = (uint64_t{1} << kOwnedShards) - 1;  // bit i: owned shard i is free
std::size_t g_next_shared = 0;

// Needs g_shards_mu held. Shared shards follow the owned ones and are dealt out in turn, so
// several threads may write to one; the low bit stays 0 to mark that.
uint32_t SharedShard() {
  const std::size_t i = kOwnedShards + g_next_shared++ % kSharedShards;
  return static_cast<uint32_t>(i << 1);
}

// Gives the thread's owned shard back when the thread ends; anything the thread still
// observes after that (in later thread-local destructors) goes to a shared shard.
struct ShardOwner {
  std::size_t index;
  ~ShardOwner() {
    std::lock_guard<std::mutex> lock(g_shards_mu);
    g_owned_free |= uint64_t{1} << index;
    // t_shard has no destructor, so it can still be set and read this late. Without the switch,
    // this thread could go on writing to a shard that a new thread now owns.
    t_shard = SharedShard();
  }
};

}  // namespace

// Takes the lowest free owned shard, or a shared one when none is left. With shards 0 and 1 taken,
// countr_zero gives 2 and t_shard becomes 2 * 2 + 1 = 5.
uint32_t AssignShard() {
  std::unique_lock<std::mutex> lock(g_shards_mu);
  if (g_owned_free == 0) {
    t_shard = SharedShard();
    return t_shard;
  }
  const std::size_t i = static_cast<std::size_t>(std::countr_zero(g_owned_free));
  g_owned_free &= ~(uint64_t{1} << i);
  lock.unlock();
  // Reaching this declaration registers the destructor that hands the shard back at thread exit; a
  // thread sent to a shared shard returns before it.
  thread_local ShardOwner owner{i};
  owner.index = i;
  t_shard = static_cast<uint32_t>(i << 1 | 1);
  return t_shard;
}

}  // namespace detail

void Counter::Add(double v) {
  if (v < 0) Die("counter cannot decrease in value");
  const detail::ShardRef r = detail::CurrentShard();
  detail::CounterShard& s = shards_[r.index];
  double ip;
  // Whole amounts below 1e18 go to the integer sum, which stays exact where a double starts to
  // lose ones above 2^53: 3 goes there, 0.5 to the float sum. The bound keeps the cast in range
  // and sends infinity, whose fraction is 0, to the float side.
  if (std::modf(v, &ip) == 0 && v < 1e18) {
    detail::AddInt(s.ints, static_cast<uint64_t>(v), r.owned);
    return;
  }
  detail::AddDouble(s.float_bits, v, r.owned);
}

// Reads the shards one by one without stopping writers, so an Add under way in another thread may
// or may not be counted.
double Counter::Value() const {
  uint64_t ints = 0;
  double floats = 0;
  for (const detail::CounterShard& s : shards_) {
    ints += s.ints.load(std::memory_order_relaxed);
    floats += std::bit_cast<double>(s.float_bits.load(std::memory_order_relaxed));
  }
  return static_cast<double>(ints) + floats;
}

// The sum is unsigned because its overflow is defined: a net 5 in one shard and -2, held as 2^64 -
// 2, in another wrap round to 3.
int64_t Gauge::IntSum() const {
  uint64_t n = 0;
  for (const detail::GaugeShard& s : shards_) n += s.ints.load(std::memory_order_relaxed);
  return static_cast<int64_t>(n);
}

void Gauge::Set(double v) {
  // What was added before counts no more: the whole steps stay in the shards (their
  // owners write them without locking) and are taken off through the offset.
  bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed);
  // If the shards sum to 5, Set(10) stores 10 and an offset of -5, so Value gives 10; a later
  // Add(2) makes the shards 7 and Value 12.
  int_offset_.store(-IntSum(), std::memory_order_relaxed);
  for (detail::GaugeShard& s : shards_) s.delta_bits.store(0, std::memory_order_relaxed);
}
void Gauge::Add(double v) {
  if (detail::WholeStep(v)) {
    AddWhole(static_cast<int64_t>(v), ThreadShard());
    return;
  }
  // Amounts that are not whole are rare: added atomically, so that Set may clear them.
  detail::AddDoubleShared(shards_[detail::CurrentShard().index].delta_bits, v);
}
void Gauge::SetToCurrentTime() { Set(static_cast<double>(timeutil::Time::Now().UnixNano()) / 1e9); }
// Adds three parts: the value last set, the whole steps since then (shard sum plus offset), and
// the fractional amounts since then.
double Gauge::Value() const {
  double v = std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
  const int64_t whole = IntSum() + int_offset_.load(std::memory_order_relaxed);
  if (whole != 0) v += static_cast<double>(whole);
  for (const detail::GaugeShard& s : shards_) v += std::bit_cast<double>(s.delta_bits.load(std::memory_order_relaxed));
  return v;
}

// upper_ takes over the pointer that the initialisers before it read, so n_bounds_,
// lines_per_shard_ and bounds_ must be declared before it. With 11 bounds a shard needs 13 slots,
// and (13 + 7) / 8 gives 2 lines of 8.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> upper_bounds)
    : n_bounds_(static_cast<uint32_t>(upper_bounds->size())),
      lines_per_shard_(static_cast<uint32_t>((upper_bounds->size() + 2 + 7) / 8)),  // the sum, bounds and +Inf
      bounds_(upper_bounds->data()),
      upper_(std::move(upper_bounds)),
      owned_lines_(new Line[lines_per_shard_ * detail::kShards]) {
  lines_ = owned_lines_.get();
  for (std::size_t l = 0; l < lines_per_shard_ * detail::kShards; ++l) {
    for (std::atomic<uint64_t>& c : lines_[l].c) c.store(0, std::memory_order_relaxed);
  }
  // Unused places hold infinity, which no value exceeds, so a comparison against near_ can stop
  // there without looking at n_bounds_.
  for (std::size_t i = 0; i < kNear; ++i) {
    near_[i] = i < n_bounds_ ? bounds_[i] : std::numeric_limits<double>::infinity();
  }
}

// Finds the first bound at or above v, beginning at kNear, so v must already be known to exceed
// the bounds before it. A value equal to a bound belongs to that bound's bucket; a value above the
// last bound gives n_bounds_, the +Inf bucket.
std::size_t Histogram::FarBucket(double v) const {
  const std::size_t n = n_bounds_;
  if (n < 35) {
    std::size_t i = kNear;
    while (i < n && v > bounds_[i]) ++i;
    return i;
  }
  return static_cast<std::size_t>(std::lower_bound(bounds_ + kNear, bounds_ + n, v) - bounds_);
}

// Slot 0 of a shard holds the sum and slot 1 + i the count of bucket i, with +Inf last. Counts are
// stored per bucket and accumulated here: stored 2, 3 and 1 give buckets of 2 and 5 and a sample
// count of 6.
void Histogram::Snapshot(Metric& m) const {
  const std::size_t n = n_bounds_;
  uint64_t cumulative = 0;
  m.buckets.clear();
  m.buckets.reserve(n);
  auto bucket = [&](std::size_t i) {
    uint64_t c = 0;
    for (std::size_t s = 0; s < detail::kShards; ++s) c += At(s, 1 + i).load(std::memory_order_relaxed);
    return c;
  };
  for (std::size_t i = 0; i < n; ++i) {
    cumulative += bucket(i);
    m.buckets.push_back({bounds_[i], cumulative});
  }
  cumulative += bucket(n);
  // The count is the sum of the buckets, so a scrape is never inconsistent with itself.
  m.sample_count = cumulative;
  double sum = 0;
  for (std::size_t s = 0; s < detail::kShards; ++s) {
    sum += std::bit_cast<double>(At(s, 0).load(std::memory_order_relaxed));
  }
  m.sample_sum = sum;
}

namespace {

void FillCounter(const Counter& c, Metric& m) { m.value = c.Value(); }
void FillGauge(const Gauge& g, Metric& m) { m.value = g.Value(); }
void FillHistogram(const Histogram& h, Metric& m) { h.Snapshot(m); }

template <class M>
constexpr auto FillFor() {
  if constexpr (std::is_same_v<M, Counter>) return &FillCounter;
  else if constexpr (std::is_same_v<M, Gauge>) return &FillGauge;
  else return &FillHistogram;
}

std::shared_ptr<const Desc> MakeDesc(const Opts& o, MetricType t, std::vector<std::string> labels) {
  // An invalid name is reported when the collector is registered.
  return std::make_shared<const Desc>(BuildFQName(o.ns, o.subsystem, o.name), o.help, t, std::move(labels),
                                      o.const_labels);
}

// Empty input means the default bounds. The order test is a negated "greater" so that NaN, which
// compares false, is refused along with equal and falling bounds.
std::shared_ptr<const std::vector<double>> CheckBuckets(std::vector<double> b) {
  if (b.empty()) b = DefBuckets();
  if (!b.empty() && std::isinf(b.back()) && b.back() > 0) b.pop_back();  // +Inf is implicit
  for (std::size_t i = 1; i < b.size(); ++i) {
    if (!(b[i] > b[i - 1])) Die("histogram buckets must be in increasing order");
  }
  return std::make_shared<const std::vector<double>>(std::move(b));
}

}  // namespace

// The metric object is its own M, so *this goes straight to the fill function. MakeLabelPairs gets
// no values, so just the constant labels appear.
template <class M>
void Single<M>::Collect(std::vector<CollectedMetric>& out) const {
  CollectedMetric cm{desc_.get(), Metric{}};
  cm.metric.labels = desc_->MakeLabelPairs({});
  FillFor<M>()(*this, cm.metric);
  out.push_back(std::move(cm));
}

template class Single<Counter>;
template class Single<Gauge>;
template class Single<Histogram>;

std::shared_ptr<CounterMetric> NewCounter(const Opts& opts) {
  return std::make_shared<CounterMetric>(MakeDesc(opts, MetricType::kCounter, {}));
}
std::shared_ptr<GaugeMetric> NewGauge(const Opts& opts) {
  return std::make_shared<GaugeMetric>(MakeDesc(opts, MetricType::kGauge, {}));
}
std::shared_ptr<HistogramMetric> NewHistogram(const HistogramOpts& opts) {
  return std::make_shared<HistogramMetric>(MakeDesc(opts, MetricType::kHistogram, {}), CheckBuckets(opts.buckets));
}

namespace {

// Calls fn_ on each Collect, in the thread that gathers. Gather does not hold the registry lock
// then, so two gathers may run fn_ at the same time and it must bear that.
class FuncCollector : public Collector {
 public:
  FuncCollector(std::shared_ptr<const Desc> d, std::function<double()> fn) : desc_(std::move(d)), fn_(std::move(fn)) {}
  void Describe(std::vector<const Desc*>& out) const override { out.push_back(desc_.get()); }
  void Collect(std::vector<CollectedMetric>& out) const override {
    CollectedMetric cm{desc_.get(), Metric{}};
    cm.metric.labels = desc_->MakeLabelPairs({});
    cm.metric.value = fn_();
    out.push_back(std::move(cm));
  }

 private:
  std::shared_ptr<const Desc> desc_;
  std::function<double()> fn_;
};

}  // namespace

std::shared_ptr<Collector> NewGaugeFunc(const Opts& opts, std::function<double()> fn) {
  return std::make_shared<FuncCollector>(MakeDesc(opts, MetricType::kGauge, {}), std::move(fn));
}
std::shared_ptr<Collector> NewCounterFunc(const Opts& opts, std::function<double()> fn) {
  return std::make_shared<FuncCollector>(MakeDesc(opts, MetricType::kCounter, {}), std::move(fn));
}

// ---- children ----

namespace detail {

// FNV-1a over the bytes of the values. Different values may still share a hash, so callers confirm
// a match with Same.
template <class M>
uint64_t Children<M>::Hash(std::span<const std::string_view> values) {
  uint64_t h = 14695981039346656037ULL;
  for (std::string_view v : values) {
    for (unsigned char c : v) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    h ^= 0xff;  // separator: ("a","bc") and ("ab","c") differ
    h *= 1099511628211ULL;
  }
  return h;
}

template <class M>
bool Children<M>::Same(const std::vector<std::string>& a, std::span<const std::string_view> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Finds the child for these values or makes it. An existing child needs just the shared lock, so
// lookups do not block each other.
template <class M>
std::shared_ptr<M> Children<M>::Get(std::span<const std::string_view> values) {
  uint64_t h = Hash(values);
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (auto it = children_.find(h); it != children_.end()) {
      for (const Child& c : it->second) {
        if (Same(c.values, values)) return c.metric;
      }
    }
  }
  // Another thread may have added the child between the two locks, so the search is repeated;
  // otherwise two children could hold the same labels and split the counts.
  std::unique_lock<std::shared_mutex> lock(mu_);
  std::vector<Child>& bucket = children_[h];
  for (const Child& c : bucket) {
    if (Same(c.values, values)) return c.metric;
  }
  Child c;
  // Copies the views into owned strings, as the caller's text may be gone after the call.
  c.values.assign(values.begin(), values.end());
  c.metric = factory_();
  bucket.push_back(c);
  return c.metric;
}

// Holders of the child's shared pointer may go on using it, but it is no longer collected, and a
// later Get for the same values makes a fresh child.
template <class M>
bool Children<M>::Delete(std::span<const std::string_view> values) {
  uint64_t h = Hash(values);
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = children_.find(h);
  if (it == children_.end()) return false;
  auto& bucket = it->second;
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    if (Same(bucket[i].values, values)) {
      bucket.erase(bucket.begin() + static_cast<std::ptrdiff_t>(i));
      if (bucket.empty()) children_.erase(it);
      return true;
    }
  }
  return false;
}

// Turns label names into positions before locking: with names method and code, {code: "500"}
// becomes position 1. An unknown name can match no child, so nothing is deleted; an empty map
// matches every child and deletes them all.
template <class M>
std::size_t Children<M>::DeletePartialMatch(const Labels& labels) {
  std::vector<std::pair<std::size_t, std::string>> want;
  const auto& names = desc_->VariableLabels();
  for (const auto& [k, v] : labels) {
    auto pos = std::find(names.begin(), names.end(), k);
    if (pos == names.end()) return 0;
    want.emplace_back(static_cast<std::size_t>(pos - names.begin()), v);
  }
  std::size_t n = 0;
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (auto it = children_.begin(); it != children_.end();) {
    auto& bucket = it->second;
    std::erase_if(bucket, [&](const Child& c) {
      for (const auto& [i, v] : want) {
        if (c.values[i] != v) return false;
      }
      ++n;
      return true;
    });
    // erase returns the next position, so the loop does not step from an erased iterator.
    it = bucket.empty() ? children_.erase(it) : std::next(it);
  }
  return n;
}

template <class M>
void Children<M>::Reset() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  children_.clear();
}

// The shared lock is held throughout, so children can be updated and looked up meanwhile but not
// added or deleted.
template <class M>
void Children<M>::Collect(std::vector<CollectedMetric>& out, void (*fill)(const M&, Metric&)) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const auto& [h, bucket] : children_) {
    for (const Child& c : bucket) {
      CollectedMetric cm{desc_.get(), Metric{}};
      cm.metric.labels = desc_->MakeLabelPairs(c.values);
      fill(*c.metric, cm.metric);
      out.push_back(std::move(cm));
    }
  }
}

template class Children<Counter>;
template class Children<Gauge>;
template class Children<Histogram>;

}  // namespace detail

// ---- vectors ----

template <class M>
Error Vec<M>::Merge(std::span<const std::string_view> given, std::span<std::string_view> full) const {
  // Merges two ordered lists. With names a, b, c, curried b = "x" and given "p", "q", full becomes
  // "p", "x", "q". curried_ must be sorted by position and full must have one place per name. The
  // results are views, valid as long as given and curried_ are.
  const auto& names = children_->desc().VariableLabels();
  if (given.size() + curried_.size() != names.size()) {
    return Errorf("inconsistent label cardinality: expected %d label values but got %d in %v",
                  names.size() - curried_.size(), given.size(), std::vector<std::string>(given.begin(), given.end()));
  }
  std::size_t g = 0, c = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (c < curried_.size() && curried_[c].first == i) {
      full[i] = curried_[c++].second;
    } else {
      full[i] = given[g++];
    }
  }
  return Error();
}

template <class M>
Result<std::shared_ptr<M>> Vec<M>::GetMetricWithLabelValues(std::span<const std::string_view> values) const {
  if (curried_.empty()) {
    if (values.size() != children_->desc().VariableLabels().size()) {
      return Errorf("inconsistent label cardinality: expected %d label values but got %d in %v",
                    children_->desc().VariableLabels().size(), values.size(),
                    std::vector<std::string>(values.begin(), values.end()));
    }
    return children_->Get(values);
  }
  // Per-request lookups through curried views stay off the heap for usual label counts.
  const std::size_t n = children_->desc().VariableLabels().size();
  std::array<std::string_view, 16> stack;
  std::vector<std::string_view> heap;
  std::span<std::string_view> full;
  if (n <= stack.size()) {
    full = std::span<std::string_view>(stack.data(), n);
  } else {
    heap.resize(n);
    full = heap;
  }
  QUARN_RETURN_IF_ERROR(Merge(values, full));
  return children_->Get(full);
}

// Puts the values into declared order, then continues as for positional values. A curried label
// may not be given again.
template <class M>
Result<std::shared_ptr<M>> Vec<M>::GetMetricWith(const Labels& labels) const {
  const auto& names = children_->desc().VariableLabels();
  std::vector<std::string_view> given;
  std::size_t c = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (c < curried_.size() && curried_[c].first == i) {
      ++c;
      if (labels.count(names[i]) != 0) return Errorf("label name %q is already curried", names[i]);
      continue;
    }
    auto it = labels.find(names[i]);
    if (it == labels.end()) return Errorf("label name %q missing in label map", names[i]);
    given.push_back(it->second);
  }
  // The loop found each uncurried name in labels, so a count that differs means labels also has a
  // name this vector does not declare.
  if (given.size() + c != labels.size() + c) {
    return Errorf("inconsistent label cardinality: expected %d label values but got %d in %v", given.size(), labels.size(),
                  labels);
  }
  return GetMetricWithLabelValues(given);
}

template <class M>
std::shared_ptr<M> Vec<M>::WithLabelValues(std::initializer_list<std::string_view> values) const {
  return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
}

// For labels known to be right: a wrong count ends the process here, where
// GetMetricWithLabelValues returns the error.
template <class M>
std::shared_ptr<M> Vec<M>::WithLabelValues(std::span<const std::string_view> values) const {
  auto r = GetMetricWithLabelValues(values);
  if (!r.ok()) Die(r.error().Message());
  return *r;
}

template <class M>
std::shared_ptr<M> Vec<M>::With(const Labels& labels) const {
  auto r = GetMetricWith(labels);
  if (!r.ok()) Die(r.error().Message());
  return *r;
}

// Returns a view that shares the children, so a metric reached through it is the same one the full
// vector has. Currying can be repeated; earlier labels are kept and may not be fixed twice.
template <class M>
Result<std::shared_ptr<Vec<M>>> Vec<M>::CurryWith(const Labels& labels) const {
  auto v = std::make_shared<Vec<M>>(children_, fill_);
  v->curried_ = curried_;
  const auto& names = children_->desc().VariableLabels();
  for (const auto& [k, val] : labels) {
    auto pos = std::find(names.begin(), names.end(), k);
    if (pos == names.end()) return Errorf("label name %q not in %v", k, names);
    std::size_t idx = static_cast<std::size_t>(pos - names.begin());
    for (const auto& [i, _] : v->curried_) {
      if (i == idx) return Errorf("label name %q is already curried", k);
    }
    v->curried_.emplace_back(idx, val);
  }
  // Merge and GetMetricWith walk curried_ in step with the names, so it must be in position order.
  std::sort(v->curried_.begin(), v->curried_.end());
  return v;
}

template <class M>
std::shared_ptr<Vec<M>> Vec<M>::MustCurryWith(const Labels& labels) const {
  auto r = CurryWith(labels);
  if (!r.ok()) Die(r.error().Message());
  return *r;
}

template <class M>
bool Vec<M>::DeleteLabelValues(std::initializer_list<std::string_view> values) const {
  std::vector<std::string_view> full(children_->desc().VariableLabels().size());
  // A wrong number of values counts as nothing deleted, not as an error.
  if (Merge(std::span<const std::string_view>(values.begin(), values.size()), full)) return false;
  return children_->Delete(full);
}

template <class M>
std::size_t Vec<M>::DeletePartialMatch(const Labels& labels) const {
  Labels all = labels;
  const auto& names = children_->desc().VariableLabels();
  // The view's own labels replace any given for the same name, so a view deletes just children
  // within it.
  for (const auto& [i, v] : curried_) all[names[i]] = v;
  return children_->DeletePartialMatch(all);
}

template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labels) {
  auto desc = MakeDesc(opts, MetricType::kCounter, std::move(labels));
  auto ch = std::make_shared<detail::Children<Counter>>(desc, [] { return std::make_shared<Counter>(); });
  return std::make_shared<CounterVec>(ch, FillFor<Counter>());
}

std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labels) {
  auto desc = MakeDesc(opts, MetricType::kGauge, std::move(labels));
  auto ch = std::make_shared<detail::Children<Gauge>>(desc, [] { return std::make_shared<Gauge>(); });
  return std::make_shared<GaugeVec>(ch, FillFor<Gauge>());
}

std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts, std::vector<std::string> labels) {
  auto desc = MakeDesc(opts, MetricType::kHistogram, std::move(labels));
  // Checked once here; the children share this one bounds vector through the captured pointer.
  auto bounds = CheckBuckets(opts.buckets);
  auto ch = std::make_shared<detail::Children<Histogram>>(desc, [bounds] { return std::make_shared<Histogram>(bounds); });
  return std::make_shared<HistogramVec>(ch, FillFor<Histogram>());
}

// ---- registry ----

Error Registry::Register(std::shared_ptr<Collector> c) {
  // Describe runs before the lock is taken, and the registry is not changed until the checks have
  // passed, so a refused collector leaves it as it was.
  std::vector<const Desc*> descs;
  c->Describe(descs);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> ids;
  std::map<std::string, std::string> new_dims;
  Error duplicate;
  for (const Desc* d : descs) {
    if (d->Err()) return Errorf("descriptor %s is invalid: %w", d->String(), d->Err());
    // Kept aside instead of returned at once: when the whole set of ids matches a registered
    // collector, the error below is returned instead, and it carries that collector.
    if (desc_ids_.count(d->ID()) != 0) {
      duplicate = Errorf("descriptor %s already exists with the same fully-qualified name and const label values",
                         d->String());
    }
    if (std::find(ids.begin(), ids.end(), d->ID()) == ids.end()) ids.push_back(d->ID());
    // Looks among the stored names, then among those new in this call, so the descriptors of one
    // collector must agree with each other too.
    const std::string* prev = nullptr;
    if (auto k = dims_by_name_.find(d->FQName()); k != dims_by_name_.end()) {
      prev = &k->second;
    } else if (auto k2 = new_dims.find(d->FQName()); k2 != new_dims.end()) {
      prev = &k2->second;
    }
    if (prev != nullptr) {
      if (*prev != d->DimKey()) {
        return Errorf(
            "a previously registered descriptor with the same fully-qualified name as %s has different label names or "
            "a different help string",
            d->String());
      }
    } else {
      new_dims[d->FQName()] = d->DimKey();
    }
  }
  // Sorted, so that the order in which Describe lists the descriptors does not change the
  // collector's id.
  std::sort(ids.begin(), ids.end());
  std::string collector_id;
  for (const auto& id : ids) collector_id += id + '\xfe';
  if (!ids.empty()) {
    for (const Entry& e : collectors_) {
      if (e.collector_id == collector_id) {
        AlreadyRegisteredError detail;
        detail.existing = e.collector;
        return errors::WithDetail("duplicate metrics collector registration attempted", std::move(detail));
      }
    }
    if (duplicate) return duplicate;
  }
  for (const auto& id : ids) desc_ids_[id]++;
  for (auto& [k, v] : new_dims) dims_by_name_[k] = v;
  collectors_.push_back({std::move(c), std::move(ids), std::move(collector_id)});
  return Error();
}

void Registry::MustRegister(std::shared_ptr<Collector> c) {
  if (Error e = Register(std::move(c))) Die(e.Message());
}

// Finds the collector by pointer, so an equal one made separately is not removed and gives false.
bool Registry::Unregister(const std::shared_ptr<Collector>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = collectors_.begin(); it != collectors_.end(); ++it) {
    if (it->collector != c) continue;
    for (const auto& id : it->desc_ids) {
      if (--desc_ids_[id] == 0) desc_ids_.erase(id);
    }
    collectors_.erase(it);
    // Forget label dimensions of names no collector yields any more.
    std::map<std::string, std::string> dims;
    // Rebuilt from the remaining collectors, because another may still use the same name with
    // different constant labels. Describe runs under mu_ here, so it must not call back into the
    // registry.
    for (const Entry& e : collectors_) {
      std::vector<const Desc*> descs;
      e.collector->Describe(descs);
      for (const Desc* d : descs) dims[d->FQName()] = d->DimKey();
    }
    dims_by_name_ = std::move(dims);
    return true;
  }
  return false;
}

std::pair<std::vector<MetricFamily>, Error> Registry::Gather() const {
  // These copies keep the collectors, and the descriptors their samples point to, alive even if
  // one is unregistered meanwhile.
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Entry& e : collectors_) cs.push_back(e.collector);
  }
  // Collect outside the registry lock: collectors may be slow (reading /proc).
  std::vector<CollectedMetric> collected;
  for (const auto& c : cs) c->Collect(collected);

  std::map<std::string, MetricFamily> families;
  std::vector<Error> errs;
  for (CollectedMetric& cm : collected) {
    // The first sample of a name fixes the family's help and type; a later one that disagrees is
    // left out and reported, and the rest are still returned.
    auto [it, inserted] = families.try_emplace(cm.desc->FQName());
    MetricFamily& f = it->second;
    if (inserted) {
      f.name = cm.desc->FQName();
      f.help = cm.desc->Help();
      f.type = cm.desc->Type();
    } else if (f.type != cm.desc->Type() || f.help != cm.desc->Help()) {
      errs.push_back(Errorf("collected metric %q has help %q or type different from the family's", f.name,
                            cm.desc->Help()));
      continue;
    }
    f.metrics.push_back(std::move(cm.metric));
  }
  std::vector<MetricFamily> out;
  out.reserve(families.size());
  for (auto& [name, f] : families) {
    // MakeLabelPairs sorts labels by name, so comparing values position by position gives a steady
    // order, whatever order the children came in.
    std::sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) {
      std::size_t n = std::min(a.labels.size(), b.labels.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
      }
      return a.labels.size() < b.labels.size();
    });
    // The sort brings samples with the same label values together, so comparing neighbours finds
    // repeats. The error reports them; both samples stay in the result.
    for (std::size_t i = 1; i < f.metrics.size(); ++i) {
      if (f.metrics[i].labels == f.metrics[i - 1].labels) {
        std::string ls;
        for (const auto& l : f.metrics[i].labels) ls += text::Sprintf(" %s=%q", l.name, l.value);
        errs.push_back(Errorf("collected metric %q {%s } was collected before with the same name and label values",
                              name, ls));
      }
    }
    out.push_back(std::move(f));
  }
  return {std::move(out), errors::Join(std::move(errs))};
}

// ---- standard collectors ----

namespace {

// Reads the process's figures afresh at each Collect. A stat line or limit that cannot be read
// leaves its samples out rather than failing the gather.
class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(std::string_view ns) {
    auto mk = [&](const char* name, const char* help, MetricType t) {
      return Desc(BuildFQName(ns, "process", name), help, t, {});
    };
    cpu_ = std::make_unique<Desc>(mk("cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::kCounter));
    open_fds_ = std::make_unique<Desc>(mk("open_fds", "Number of open file descriptors.", MetricType::kGauge));
    max_fds_ = std::make_unique<Desc>(mk("max_fds", "Maximum number of open file descriptors.", MetricType::kGauge));
    vsize_ = std::make_unique<Desc>(mk("virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge));
    vmax_ = std::make_unique<Desc>(mk("virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.", MetricType::kGauge));
    rss_ = std::make_unique<Desc>(mk("resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge));
    start_ = std::make_unique<Desc>(mk("start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::kGauge));
  }

  void Describe(std::vector<const Desc*>& out) const override {
    for (const Desc* d : {cpu_.get(), open_fds_.get(), max_fds_.get(), vsize_.get(), vmax_.get(), rss_.get(), start_.get()}) {
      out.push_back(d);
    }
  }

  void Collect(std::vector<CollectedMetric>& out) const override {
    auto add = [&](const Desc* d, double v) {
      CollectedMetric cm{d, Metric{}};
      cm.metric.value = v;
      out.push_back(std::move(cm));
    };
    // /proc/self/stat: fields after the command name in parentheses.
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // The command name may itself contain parentheses and spaces, so the last parenthesis ends
      // it; + 2 then skips that and the space after.
      auto close = line.rfind(')');
      if (close != std::string::npos) {
        std::istringstream in(line.substr(close + 2));
        std::vector<std::string> f;
        std::string tok;
        while (in >> tok) f.push_back(tok);
        // f[0] is field 3 (state); utime 14, stime 15, starttime 22, vsize 23, rss 24.
        if (f.size() > 21) {
          double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
          double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
          add(cpu_.get(), (std::stod(f[11]) + std::stod(f[12])) / tick);
          add(vsize_.get(), std::stod(f[20]));
          add(rss_.get(), std::stod(f[21]) * page);
          // starttime counts from boot, so the boot time is added to get seconds since the epoch.
          add(start_.get(), BootTime() + std::stod(f[19]) / tick);
        }
      }
    }
    add(open_fds_.get(), CountFDs());
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      add(max_fds_.get(), rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(rl.rlim_cur));
    }
    if (::getrlimit(RLIMIT_AS, &rl) == 0) {
      // An unlimited address space is given as 2^64, while unlimited descriptors above give -1.
      add(vmax_.get(), rl.rlim_cur == RLIM_INFINITY ? 1.8446744073709552e19 : static_cast<double>(rl.rlim_cur));
    }
  }

 private:
  // Looks for the btime line; after another key the rest of its line is dropped, so that the next
  // read starts at a key. Gives 0 when none is found.
  static double BootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    double v = 0;
    while (in >> key) {
      if (key == "btime") {
        in >> v;
        return v;
      }
      std::string rest;
      std::getline(in, rest);
    }
    return 0;
  }
  static double CountFDs() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    int n = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the directory stream's own descriptor
  }

  std::unique_ptr<Desc> cpu_, open_fds_, max_fds_, vsize_, vmax_, rss_, start_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector(std::string_view ns) { return std::make_shared<ProcessCollector>(ns); }

// The value is a constant 1; the information is in the version label.
std::shared_ptr<Collector> NewBuildInfoCollector(std::string_view version) {
  Opts o;
  o.name = "quarn_build_info";
  o.help = "Build information about the program.";
  o.const_labels = {{"version", std::string(version)}};
  return NewGaugeFunc(o, [] { return 1.0; });
}

}  // namespace metrics
