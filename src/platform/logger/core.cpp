/*
 * Decides which log entries are written and carries them through encoding to a writer, as a tree
 * of cores that wrap or fan out to one another. An entry normally passes down the tree through
 * Check, where filters and samplers may stop it; the cores that accept it put themselves in the
 * CheckedEntry, whose Write then calls them directly, so the wrappers' tests are not repeated.
 * WriteJSONLine is a shorter path that does checking and writing in one call, and ForName prepares
 * a tree for it by settling name filters beforehand. With rebuilds the wrappers around new inner
 * cores, while writers, enablers, filters and sampling counters stay shared.
 */
#include "platform/logger/core.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/logger/encoder.h"
#include "platform/logger/json_out.h"
#include "platform/logger/loop_batch.h"
#include "platform/logger/writer.h"
#include "platform/task/blocking.h"

namespace logger {

// Goes through the inline slots first and the overflow list after them. A core that fails does not
// stop the others; the failures are gathered and joined, and with none the result is the empty
// error.
errors::Error CheckedEntry::Write(std::span<const Field> fields) {
  std::vector<errors::Error> errs;
  auto one = [&](Core* c) {
    if (errors::Error err = c->Write(entry, fields); err) errs.push_back(std::move(err));
  };
  for (int i = 0; i < n_; ++i) one(inline_[i]);
  for (Core* c : more_) one(c);
  if (errs.empty()) return {};
  return errors::Join(std::move(errs));
}

namespace {

// With returns this same object, so a silent core stays recognizable to IsNop after fields are
// added. WriteJSONLine returns an engaged optional with an empty error, meaning the entry is dealt
// with; nullopt would send the caller through Check and Write for nothing.
class NopCore final : public Core {
 public:
  bool Enabled(Level) const override { return false; }
  std::shared_ptr<Core> With(std::span<const Field>) override { return shared_from_this(); }
  void Check(const Entry&, CheckedEntry&) override {}
  errors::Error Write(const Entry&, std::span<const Field>) override { return {}; }
  errors::Error Sync() override { return {}; }
  std::optional<errors::Error> WriteJSONLine(const Entry&, FnRef<JSONOut>) override { return errors::Error{}; }
};

// Goes by type, not by comparing with the shared instance. Wrappers must hand a silent core up
// unwrapped, or this test no longer sees it.
bool IsNop(const Core& c) { return dynamic_cast<const NopCore*>(&c) != nullptr; }

// One encoding buffer per thread, reused so that writing an entry does not allocate
// once the buffer has grown to the size of the entries.
thread_local std::string tl_buffer;
thread_local bool tl_buffer_busy = false;
// 262144 bytes: a larger buffer is given back after use, so that one huge entry does not pin its
// memory for the life of the thread.
constexpr size_t kMaxKeptBuffer = 256 * 1024;

// The outermost lease on a thread takes the kept buffer and marks it busy; a nested one falls back
// to its own string, as clearing the shared one would destroy the half-encoded outer entry. Only
// the lease that took the shared buffer clears the mark.
class BufferLease {
 public:
  BufferLease() {
    if (tl_buffer_busy) {
      // An object marshaler that logs while its entry is encoded.
      buf_ = &own_;
    } else {
      tl_buffer_busy = true;
      buf_ = &tl_buffer;
      buf_->clear();
    }
  }
  ~BufferLease() {
    if (buf_ == &tl_buffer) {
      // Swapping with a temporary frees the storage, which clear() would keep.
      if (tl_buffer.capacity() > kMaxKeptBuffer) std::string().swap(tl_buffer);
      tl_buffer_busy = false;
    }
  }
  std::string& buf() { return *buf_; }

 private:
  std::string* buf_;
  std::string own_;
};

// The leaf that encodes and writes. Write does not ask for the level again, since Check has done
// so; WriteJSONLine is called without Check and therefore asks itself.
class IOCore final : public Core {
 public:
  // batcher_ is read from w_, not from the moved-from parameter, and so relies on w_ being
  // declared before it. The writer must not be null.
  IOCore(std::unique_ptr<Encoder> enc, std::shared_ptr<Writer> w,
         std::shared_ptr<const LevelEnabler> enabler)
      : enc_(std::move(enc)), w_(std::move(w)), enabler_(std::move(enabler)), batcher_(w_->InPlaceBatcher()) {
    // The encoder is this core's own and does not change: whether it writes lines is
    // settled once per level.
    for (int i = 0; i < kLevelCount; ++i) {
      const Level l = static_cast<Level>(i - 1);  // LevelIndex(l) == i
      // Levels above error are marked false, which sends them through Write and its Sync.
      lines_[i] = l <= Level::kError && enc_->WritesJSONLines(l);
    }
  }

  bool Enabled(Level l) const override { return enabler_->Enabled(l); }

  std::shared_ptr<Core> With(std::span<const Field> fields) override {
    // The fields go into a clone, so loggers holding this core keep their own context. The new
    // core's constructor asks the clone again about JSON lines, because a field that opens a
    // namespace makes the encoder refuse them.
    auto enc = enc_->Clone();
    for (const Field& f : fields) f.AddTo(*enc);
    return std::make_shared<IOCore>(std::move(enc), w_, enabler_);
  }

  void Check(const Entry& ent, CheckedEntry& ce) override {
    // The CheckedEntry holds plain pointers, so this core must stay alive until the entry has been
    // written.
    if (enabler_->Enabled(ent.level)) ce.AddCore(this);
  }

  errors::Error Write(const Entry& ent, std::span<const Field> fields) override {
    errors::Error err;
    {
      // The inner scope returns the thread's buffer before the Sync below, which may take long.
      BufferLease lease;
      enc_->EncodeEntry(ent, fields, lease.buf());
      err = w_->Write(lease.buf());
    }
    if (ent.level > Level::kError) {
      // The process may be about to end: flush what was written.
      errors::Error serr = w_->Sync();
      // The write's error takes precedence; a failed Sync is reported only when the write itself
      // succeeded.
      if (!err) err = serr;
    }
    return err;
  }

  errors::Error Sync() override { return w_->Sync(); }

  std::optional<errors::Error> WriteJSONLine(const Entry& ent, FnRef<JSONOut> members) override {
    if (!enabler_->Enabled(ent.level)) return errors::Error{};
    // Entries above error level are synced after they are written: not here.
    const int li = LevelIndex(ent.level);
    // The range test comes first because it guards the index into lines_. Nothing has been written
    // yet, as nullopt requires.
    if (li < 0 || li >= kLevelCount || !lines_[li]) return std::nullopt;
    const Encoder& enc = *enc_;
    auto append = [&](JSONOut& out) { enc.EncodeJSONLine(ent, members, out); };
    if (batcher_ != nullptr) {
      // What the writer's WriteInPlace does, without the calls to reach it.
      if (task::OnLoop()) {
        std::string spill;
        if (batcher_->GatherWith(append, spill)) return errors::Error{};
        // Text left in spill is the line to be written the ordinary way. With spill empty, control
        // falls through and the line is encoded into the leased buffer.
        if (!spill.empty()) return w_->Write(spill);
      }
    } else if (std::optional<errors::Error> done = w_->WriteInPlace(append)) {
      return done;
    }
    BufferLease lease;
    {
      // The block ends the JSONOut before the string under it is read; keep that order.
      JSONOut out(lease.buf());
      append(out);
    }
    return w_->Write(lease.buf());
  }

 private:
  std::unique_ptr<Encoder> enc_;
  std::shared_ptr<Writer> w_;
  std::shared_ptr<const LevelEnabler> enabler_;
  // w_'s InPlaceBatcher (w_ keeps it alive), and whether enc_ writes lines, by level
  // index (as LevelIndex gives it).
  LoopBatcher* const batcher_;
  bool lines_[kLevelCount];
};

// Check lets the children add themselves, so a CheckedEntry bypasses the tee. WriteJSONLine is not
// overridden and yields nullopt; the short path opens only when ForName or NewTee leaves a single
// core.
class Tee final : public Core {
 public:
  explicit Tee(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}

  bool Enabled(Level l) const override {
    return std::any_of(cores_.begin(), cores_.end(), [l](const auto& c) { return c->Enabled(l); });
  }
  std::shared_ptr<Core> With(std::span<const Field> fields) override {
    std::vector<std::shared_ptr<Core>> out;
    out.reserve(cores_.size());
    for (auto& c : cores_) out.push_back(c->With(fields));
    return std::make_shared<Tee>(std::move(out));
  }
  void Check(const Entry& ent, CheckedEntry& ce) override {
    for (auto& c : cores_) c->Check(ent, ce);
  }
  errors::Error Write(const Entry& ent, std::span<const Field> fields) override {
    std::vector<errors::Error> errs;
    for (auto& c : cores_) {
      if (errors::Error err = c->Write(ent, fields); err) errs.push_back(std::move(err));
    }
    return errors::Join(std::move(errs));
  }
  errors::Error Sync() override {
    std::vector<errors::Error> errs;
    for (auto& c : cores_) {
      if (errors::Error err = c->Sync(); err) errs.push_back(std::move(err));
    }
    return errors::Join(std::move(errs));
  }
  std::shared_ptr<Core> ForName(std::string_view name) override {
    // Loggers are made with cores resolved (With on a request's logger too): nothing is
    // allocated unless a name filter changed something and more than one core is left.
    std::shared_ptr<Core> only;  // the one core left, while there is at most one
    std::vector<std::shared_ptr<Core>> more;
    size_t kept = 0;
    bool changed = false;
    for (size_t i = 0; i < cores_.size(); ++i) {
      std::shared_ptr<Core> r = cores_[i]->ForName(name);
      if (r) {
        // With cores A, B, C where only C resolves to C2, nothing is stored for A and B until i is
        // 2; then more becomes A, B and C2 follows. The earlier cores can be taken from cores_
        // because none of them had changed.
        if (!changed && kept > 1) {
          // The first change: the cores kept before it go in unchanged.
          for (size_t j = 0; j < i; ++j) {
            if (!IsNop(*cores_[j])) more.push_back(cores_[j]);
          }
        }
        changed = true;
      } else {
        r = cores_[i];
      }
      // Comes after changed is set, so a core silenced by its name filter counts as a change,
      // while one that was silent all along does not.
      if (IsNop(*r)) continue;
      ++kept;
      if (kept == 1) {
        only = std::move(r);
      } else if (changed) {
        // Reached when the change came while at most one core was kept: that core sits in only and
        // must go in ahead of the second to keep the order.
        if (kept == 2 && more.empty()) more.push_back(only);
        more.push_back(std::move(r));
      }
    }
    if (!changed) return nullptr;
    if (kept == 0) return NewNopCore();
    if (kept == 1) return only;
    return std::make_shared<Tee>(std::move(more));
  }


 private:
  std::vector<std::shared_ptr<Core>> cores_;
};

// Its own enabler is asked in Check and in WriteJSONLine, the two ways in; Write trusts that Check
// has run.
class LevelFilterCore final : public Core {
 public:
  LevelFilterCore(std::shared_ptr<Core> core, std::shared_ptr<const LevelEnabler> enabler)
      : core_(std::move(core)), enabler_(std::move(enabler)) {}

  bool Enabled(Level l) const override { return enabler_->Enabled(l) && core_->Enabled(l); }
  std::shared_ptr<Core> With(std::span<const Field> fields) override {
    return std::make_shared<LevelFilterCore>(core_->With(fields), enabler_);
  }
  void Check(const Entry& ent, CheckedEntry& ce) override {
    if (enabler_->Enabled(ent.level)) core_->Check(ent, ce);
  }
  errors::Error Write(const Entry& ent, std::span<const Field> fields) override {
    return core_->Write(ent, fields);
  }
  errors::Error Sync() override { return core_->Sync(); }
  std::shared_ptr<Core> ForName(std::string_view name) override {
    std::shared_ptr<Core> r = core_->ForName(name);
    if (!r) return nullptr;
    // Left unwrapped so that a tee above can recognize and drop it.
    if (IsNop(*r)) return r;
    return std::make_shared<LevelFilterCore>(std::move(r), enabler_);
  }
  std::optional<errors::Error> WriteJSONLine(const Entry& ent, FnRef<JSONOut> members) override {
    if (!enabler_->Enabled(ent.level)) return errors::Error{};
    return core_->WriteJSONLine(ent, members);
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<const LevelEnabler> enabler_;
};

// Tests the name of each entry in Check. It has no WriteJSONLine of its own, so the short path
// stays closed until ForName has replaced the filter.
class NameFilterCore final : public Core {
 public:
  NameFilterCore(std::shared_ptr<Core> core, std::shared_ptr<const NameFilter> filter)
      : core_(std::move(core)), filter_(std::move(filter)) {}

  bool Enabled(Level l) const override { return core_->Enabled(l); }
  std::shared_ptr<Core> With(std::span<const Field> fields) override {
    return std::make_shared<NameFilterCore>(core_->With(fields), filter_);
  }
  void Check(const Entry& ent, CheckedEntry& ce) override {
    if (filter_->Allowed(ent.logger_name, false)) core_->Check(ent, ce);
  }
  errors::Error Write(const Entry& ent, std::span<const Field> fields) override {
    return core_->Write(ent, fields);
  }
  errors::Error Sync() override { return core_->Sync(); }
  std::shared_ptr<Core> ForName(std::string_view name) override {
    if (!filter_->Allowed(name, false)) return NewNopCore();
    std::shared_ptr<Core> r = core_->ForName(name);
    // Never nullptr: even when the inner core is unchanged, the filter around it falls away, and
    // that is a change the caller must see.
    return r ? r : core_;
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<const NameFilter> filter_;
};

// Whether x (followed by a dot when xdot) begins with y (followed by a dot when ydot);
// compared in place so that filtering does not allocate.
bool BeginsWith(std::string_view x, bool xdot, std::string_view y, bool ydot) {
  // Both lengths count the dot that is not in memory: "foo" with its dot has length 4.
  size_t xl = x.size() + (xdot ? 1 : 0);
  size_t yl = y.size() + (ydot ? 1 : 0);
  if (yl > xl) return false;
  // Every entry of a filtered log comes here: the common part is compared in one piece,
  // then the byte after it, which may be the dot of either side.
  const size_t common = std::min(x.size(), y.size());
  if (std::memcmp(x.data(), y.data(), common) != 0) return false;
  if (common == yl) return true;
  // For x "foo.bar" and y "foo", both dotted, the byte after the common three is '.' on each side:
  // a match. For y "foo.b" it is 'a' against '.', so a partial word does not match.
  const char a = common < x.size() ? x[common] : '.';
  const char b = common < y.size() ? y[common] : '.';
  return a == b && common + 1 == yl;
}

// Sampling counters: per level, a fixed table indexed by a hash of the message.
constexpr size_t kCountersPerLevel = 4096;

struct Counter {
  std::atomic<int64_t> reset_at{0};
  std::atomic<uint64_t> n{0};

  // Returns the entry's position in the current window, starting at 1. With a tick of 1000, an
  // entry at 5000 sets reset_at to 6000; one at 5999 still counts in that window, one at 6000
  // opens the next. The exchange succeeds only if reset_at is still the value read above, so one
  // thread moves the window.
  uint64_t IncCheckReset(int64_t now, int64_t tick) {
    int64_t reset_after = reset_at.load(std::memory_order_acquire);
    if (reset_after > now) return n.fetch_add(1, std::memory_order_relaxed) + 1;
    n.store(1, std::memory_order_relaxed);
    if (!reset_at.compare_exchange_strong(reset_after, now + tick, std::memory_order_acq_rel)) {
      // Another thread reset the window first; count within it.
      return n.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return 1;
  }
};

// Messages of one level whose hashes agree modulo 4096 share a counter and are sampled together.
// Get does not check the level, so callers must pass one within the table.
struct Counters {
  std::array<std::array<Counter, kCountersPerLevel>, kLevelCount> c;

  Counter& Get(Level l, std::string_view msg) {
    uint32_t h = 2166136261u;  // FNV-1a
    // Unsigned bytes keep values from 128 up from being sign-extended into the hash.
    for (unsigned char ch : msg) {
      h ^= ch;
      h *= 16777619u;
    }
    return c[static_cast<size_t>(LevelIndex(l))][h % kCountersPerLevel];
  }
};

// With passes the same counters on, so loggers that differ only in context fields use up one
// allowance. ForName and WriteJSONLine keep their defaults, so entries come through Check, where
// they are counted.
class Sampler final : public Core {
 public:
  Sampler(std::shared_ptr<Core> core, std::shared_ptr<Counters> counts, int64_t tick, int64_t first,
          int64_t thereafter)
      : core_(std::move(core)),
        counts_(std::move(counts)),
        tick_(tick),
        first_(first),
        thereafter_(thereafter) {}

  bool Enabled(Level l) const override { return core_->Enabled(l); }
  std::shared_ptr<Core> With(std::span<const Field> fields) override {
    return std::make_shared<Sampler>(core_->With(fields), counts_, tick_, first_, thereafter_);
  }
  void Check(const Entry& ent, CheckedEntry& ce) override {
    // Entries the inner core would refuse must not use up the allowance.
    if (!core_->Enabled(ent.level)) return;
    // Levels outside the table have no counter and pass unsampled.
    if (ent.level >= kMinLevel && ent.level <= kMaxLevel) {
      int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(ent.time.time_since_epoch()).count();
      uint64_t n = counts_->Get(ent.level, ent.message).IncCheckReset(now, tick_);
      const auto first = static_cast<uint64_t>(first_ < 0 ? 0 : first_);
      if (n > first) {
        // Also keeps the remainder below from dividing by zero. With first 3 and thereafter 10,
        // entries 1, 2, 3, 13, 23 and so on pass.
        if (thereafter_ <= 0) return;
        if ((n - first) % static_cast<uint64_t>(thereafter_) != 0) return;
      }
    }
    core_->Check(ent, ce);
  }
  errors::Error Write(const Entry& ent, std::span<const Field> fields) override {
    return core_->Write(ent, fields);
  }
  errors::Error Sync() override { return core_->Sync(); }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Counters> counts_;
  int64_t tick_, first_, thereafter_;
};

}  // namespace

// The longest matching entry decides. Including "foo" and excluding "foo.bar" refuses "foo.bar.x"
// (3 against 7) but admits "foo.baz"; swapping the lists admits "foo.bar.x".
bool NameFilter::Allowed(std::string_view name, bool module) const {
  if (include.empty() && exclude.empty()) return true;
  const bool dot = !(name.empty() || name == "*" || name == ".");

  size_t accept = 0;
  bool included = false;
  for (const auto& e : include) {
    // With the module flag, an entry inside the module's name also matches: the module
    // may log through sub-loggers that lie inside the entry.
    bool match = BeginsWith(name, dot, e, true) || (module && BeginsWith(e, true, name, dot));
    if (match) {
      included = true;
      // The entry's full length counts even when it is longer than the name: for module "foo",
      // including "foo.bar" gives 7 and outweighs excluding "foo" at 3.
      accept = std::max(accept, e.size());
    }
  }
  if (!include.empty() && !included) return false;

  size_t reject = 0;
  bool excluded = false;
  for (const auto& e : exclude) {
    if (e == "*") {
      // Refuses at once, however long the matching include entry was; only the name "." gets past
      // it.
      if (name != ".") return false;
      continue;
    }
    if (e == ".") {
      if (name == ".") return false;
      continue;
    }
    if (BeginsWith(name, dot, e, true)) {
      excluded = true;
      reject = std::max(reject, e.size());
    }
  }
  if (reject > accept) return false;
  // A tie between matching entries of equal length refuses. Without an include list, a name passes
  // only if no exclude entry matched.
  return accept > reject || (include.empty() && !excluded);
}

std::shared_ptr<Core> NewNopCore() {
  // One instance serves all callers; it must be owned by a shared_ptr because With calls
  // shared_from_this.
  static const std::shared_ptr<Core> nop = std::make_shared<NopCore>();
  return nop;
}

std::shared_ptr<Core> NewIOCore(std::unique_ptr<Encoder> enc, std::shared_ptr<Writer> w,
                                std::shared_ptr<const LevelEnabler> enabler) {
  return std::make_shared<IOCore>(std::move(enc), std::move(w), std::move(enabler));
}

std::shared_ptr<Core> NewIOCore(std::unique_ptr<Encoder> enc, std::shared_ptr<Writer> w,
                                Level min_level) {
  return NewIOCore(std::move(enc), std::move(w), std::make_shared<MinLevel>(min_level));
}

std::shared_ptr<Core> NewTee(std::vector<std::shared_ptr<Core>> cores) {
  // Null entries must go first, as Tee calls through its pointers untested.
  std::erase_if(cores, [](const auto& c) { return c == nullptr; });
  if (cores.empty()) return NewNopCore();
  // A lone core is returned bare, which keeps its WriteJSONLine reachable.
  if (cores.size() == 1) return cores[0];
  return std::make_shared<Tee>(std::move(cores));
}

std::shared_ptr<Core> NewLevelFilterCore(std::shared_ptr<Core> core,
                                         std::shared_ptr<const LevelEnabler> enabler) {
  return std::make_shared<LevelFilterCore>(std::move(core), std::move(enabler));
}

std::shared_ptr<Core> NewNameFilterCore(std::shared_ptr<Core> core,
                                        std::shared_ptr<const NameFilter> filter) {
  return std::make_shared<NameFilterCore>(std::move(core), std::move(filter));
}

std::shared_ptr<Core> NewSampler(std::shared_ptr<Core> core, timeutil::Duration tick, int64_t first,
                                 int64_t thereafter) {
  // Each call makes fresh counters, so two samplers built separately never share an allowance.
  return std::make_shared<Sampler>(std::move(core), std::make_shared<Counters>(), tick.ns, first,
                                   thereafter);
}

}  // namespace logger
