#include "platform/context/context.h"

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/task/blocking.h"
#include "platform/task/fiber.h"
#include "platform/task/spin_lock.h"
#include "platform/task/timer.h"

namespace context {

const Error& Canceled() {
  static const Error e = errors::Sentinel("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = errors::Sentinel("context deadline exceeded");
  return e;
}

namespace detail {

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const void* key;
  std::any value;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  // Taken a few times per request and seldom by two threads at once: a byte lock.
  // Waits are rare (waiting counts them) and go through a condition variable that
  // works with any lock.
  task::SpinLock mu;
  std::condition_variable_any cv;
  int waiting = 0;  // threads in cv's waits (most ends have none to notify)
  bool done = false;
  // The end's error and cause. The common ends (cancelled or past the
  // deadline, no cause given) point at the sentinel instead of holding a copy:
  // copying it would bump one reference count shared by every thread.
  const Error* sentinel = nullptr;
  Error err;
  Error cause;

  Error ErrLocked() const { return sentinel ? *sentinel : err; }
  Error CauseLocked() const { return sentinel ? *sentinel : cause; }
  std::optional<Deadline> deadline;
  // Sorted by id (ids grow, so in the order they were added); a removed one is
  // left empty until most are, so removal is a binary search, and a renewed state
  // keeps the vector's capacity where a map allocated a node per callback.
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  size_t removed = 0;  // empty entries in callbacks
  bool NoCallbacksLocked() const { return callbacks.size() == removed; }
  uint64_t next_id = 0;

  std::shared_ptr<CancelState> parent;
  uint64_t parent_callback = 0;
  task::TimerId timer = 0;

  // Set once the state has ended (with done, under mu), for a look without the lock.
  std::atomic<bool> ended{false};

  // Ends the state; false when it had already ended. keep_link leaves it
  // linked to its parent (a Renewable reuses the link for its next child).
  bool Cancel(const Error& e, const Error& c, bool keep_link = false) {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    std::shared_ptr<CancelState> p;
    uint64_t pcb = 0;
    task::TimerId t;
    bool notify;
    {
      std::lock_guard lock(mu);
      if (done) return false;
      done = true;
      ended.store(true, std::memory_order_release);
      if (!c && (&e == &Canceled() || &e == &DeadlineExceeded())) {
        sentinel = &e;
      } else {
        err = e;
        cause = c ? c : e;
      }
      if (!callbacks.empty()) run.swap(callbacks);
      removed = 0;
      if (!keep_link) {
        p = std::move(parent);
        pcb = parent_callback;
        parent_callback = 0;
      }
      t = timer;
      timer = 0;
      notify = waiting > 0;
    }
    if (notify) cv.notify_all();
    if (t) task::StopTimer(t);
    if (p && pcb) p->Remove(pcb);
    for (auto& [id, fn] : run) {
      if (fn) fn();
    }
    if (run.capacity() != 0) {
      // The storage goes back for the callbacks of a renewed state (an ended one
      // takes none), so that a request's first callback does not allocate it again.
      run.clear();
      std::lock_guard lock(mu);
      if (callbacks.capacity() == 0) callbacks.swap(run);
    }
    return true;
  }

  uint64_t Add(std::function<void()> fn) {
    if (!fn) fn = [] {};  // an empty entry means a removed one
    {
      std::lock_guard lock(mu);
      if (!done) {
        uint64_t id = ++next_id;
        callbacks.emplace_back(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // Drops the link to the parent (its call to end this one).
  void Unlink() {
    std::shared_ptr<CancelState> p;
    uint64_t pcb;
    {
      std::lock_guard lock(mu);
      p = std::move(parent);
      pcb = parent_callback;
      parent_callback = 0;
    }
    if (p && pcb) p->Remove(pcb);
  }

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = std::lower_bound(callbacks.begin(), callbacks.end(), id,
                               [](const auto& cb, uint64_t want) { return cb.first < want; });
    if (it == callbacks.end() || it->first != id || !it->second) return false;
    it->second = nullptr;
    if (++removed == callbacks.size()) {
      callbacks.clear();
      removed = 0;
    } else if (removed > 32 && removed * 2 > callbacks.size()) {
      std::erase_if(callbacks, [](const auto& cb) { return !cb.second; });
      removed = 0;
    }
    return true;
  }
};

}  // namespace detail

struct Access {
  static std::shared_ptr<detail::CancelState>& State(Context& c) { return c.state_; }
  static const std::shared_ptr<detail::CancelState>& State(const Context& c) { return c.state_; }
  static std::shared_ptr<const detail::ValueNode>& Values(Context& c) { return c.values_; }
};

bool Context::Done() const {
  if (!state_) return false;
  return state_->ended.load(std::memory_order_acquire);
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->ErrLocked();
}

Error Context::Cause() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->CauseLocked();
}

std::optional<Deadline> Context::GetDeadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Deadline when) const {
  if (task::FiberCanYield()) {
    // Parked fibers on this thread must go on meanwhile (a retry's pause):
    // sleep the fiber in short steps, looking at the context between them.
    for (;;) {
      if (state_) {
        std::lock_guard lock(state_->mu);
        if (state_->done) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - Clock::now()).count();
      if (left <= 0) return false;
      task::FiberSleep(std::min<int64_t>(left, 5'000'000));
    }
  }
  task::BeforeBlocking();
  if (!state_) {
    // Nothing can end the background context: just sleep.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, when, [] { return false; });
    return false;
  }
  std::unique_lock lock(state_->mu);
  state_->waiting++;
  bool done = state_->cv.wait_until(lock, when, [this] { return state_->done; });
  state_->waiting--;
  return done;
}

bool Context::WaitFor(timeutil::Duration timeout) const {
  return WaitUntil(Clock::now() + std::chrono::nanoseconds(timeout.ns));
}

void Context::Wait() const {
  task::BeforeBlocking();
  if (!state_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->waiting++;
  state_->cv.wait(lock, [this] { return state_->done; });
  state_->waiting--;
}

Context::CallbackId Context::AfterFunc(std::function<void()> fn) const {
  if (!state_) return 0;
  return state_->Add(std::move(fn));
}

bool Context::StopAfterFunc(CallbackId id) const {
  if (!state_ || id == 0) return false;
  return state_->Remove(id);
}

const std::any* Context::Value(const void* key) const {
  for (const detail::ValueNode* n = values_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

namespace {

// A new cancellable child of parent, linked so that the parent's end ends it.
std::pair<Context, std::shared_ptr<detail::CancelState>> NewChild(const Context& parent) {
  Context child = parent;
  auto state = std::make_shared<detail::CancelState>();
  const auto& pstate = Access::State(parent);
  if (pstate) {
    {
      std::lock_guard lock(pstate->mu);
      state->deadline = pstate->deadline;
    }
    std::weak_ptr<detail::CancelState> weak = state;
    uint64_t id = pstate->Add([weak, pstate_raw = pstate.get()] {
      if (auto s = weak.lock()) {
        Error e, c;
        {
          std::lock_guard lock(pstate_raw->mu);
          e = pstate_raw->ErrLocked();
          c = pstate_raw->CauseLocked();
        }
        s->Cancel(e, c);
      }
    });
    if (id != 0) {
      std::lock_guard lock(state->mu);
      if (!state->done) {
        state->parent = pstate;
        state->parent_callback = id;
      }
    }
  }
  Access::State(child) = state;
  return {child, state};
}

}  // namespace

Context Renewable::Renew(const Context& parent) {
  // Reusable: ended and nobody else holds it. Under a parent that cannot end
  // it needs no link; under one that can, the link it kept to that same
  // parent serves again (every request of a server under one base context
  // would otherwise take the base's lock twice and allocate).
  const auto& pstate = Access::State(parent);
  if (state_ && state_.use_count() == 1) {
    bool reused = false;
    {
      std::lock_guard lock(state_->mu);
      const bool linked = pstate && state_->parent == pstate && state_->parent_callback != 0;
      if (state_->done && state_->NoCallbacksLocked() && state_->timer == 0 && (linked || (!pstate && !state_->parent))) {
        state_->done = false;
        state_->ended.store(false, std::memory_order_relaxed);
        state_->sentinel = nullptr;
        state_->err = Error();
        state_->cause = Error();
        if (!pstate) state_->deadline.reset();
        reused = true;
      }
    }
    if (reused) {
      // The parent may have ended while this state was done (its call to end
      // the child then did nothing): end the child now. Looked at after the
      // reset, so that an end between the two is seen one way or the other.
      if (pstate && pstate->ended.load(std::memory_order_acquire)) {
        Error e, c;
        {
          std::lock_guard lock(pstate->mu);
          e = pstate->ErrLocked();
          c = pstate->CauseLocked();
        }
        state_->Cancel(e, c);
      }
      Context child = parent;
      Access::State(child) = state_;
      return child;
    }
  }
  // A child that ended keeps no link it will not use (a live one is still its user's).
  if (state_ && state_->ended.load(std::memory_order_acquire)) state_->Unlink();
  auto [child, state] = NewChild(parent);
  state_ = std::move(state);
  return child;
}

void Renewable::Cancel() {
  if (state_) state_->Cancel(Canceled(), Error(), /*keep_link=*/true);
}

Renewable::~Renewable() {
  if (!state_) return;
  state_->Cancel(Canceled(), Error());
  state_->Unlink();
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [child, state] = NewChild(parent);
  return {child, [state](Error cause) { state->Cancel(Canceled(), cause); }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [child, state] = NewChild(parent);
  return {child, [state] { state->Cancel(Canceled(), Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Deadline when) {
  auto [child, state] = NewChild(parent);
  bool already = false;
  {
    std::lock_guard lock(state->mu);
    if (!state->deadline || when < *state->deadline) state->deadline = when;
    already = *state->deadline <= Clock::now();
  }
  if (already) {
    state->Cancel(DeadlineExceeded(), Error());
  } else {
    std::weak_ptr<detail::CancelState> weak = state;
    auto id = task::AfterAt(when, [weak] {
      if (auto s = weak.lock()) s->Cancel(DeadlineExceeded(), Error());
    });
    std::lock_guard lock(state->mu);
    if (state->done) {
      task::StopTimer(id);
    } else {
      state->timer = id;
    }
  }
  return {child, [state] { state->Cancel(Canceled(), Error()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, timeutil::Duration timeout) {
  return WithDeadline(parent, Clock::now() + std::chrono::nanoseconds(timeout.ns));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  Context child = parent;
  Access::Values(child) = std::make_shared<const detail::ValueNode>(
      detail::ValueNode{Access::Values(child), key, std::move(value)});
  return child;
}

ValueSlot::~ValueSlot() = default;

Context ValueSlot::With(const Context& parent, const void* key, std::any value) {
  return With(Context(parent), key, std::move(value));
}

Context ValueSlot::With(Context&& parent, const void* key, std::any value) {
  Context child = std::move(parent);
  std::shared_ptr<const detail::ValueNode>& values = Access::Values(child);
  if (node_ && node_.use_count() == 1) {
    node_->parent = std::move(values);
    node_->key = key;
    node_->value = std::move(value);
  } else {
    node_ = std::make_shared<detail::ValueNode>(detail::ValueNode{std::move(values), key, std::move(value)});
  }
  values = node_;
  return child;
}

Context ValueSlot::WithSame(const Context& parent, const void* key, const std::any& value) {
  return WithSame(Context(parent), key, value);
}

Context ValueSlot::WithSame(Context&& parent, const void* key, const std::any& value) {
  Context child = std::move(parent);
  std::shared_ptr<const detail::ValueNode>& values = Access::Values(child);
  if (node_ && node_.use_count() == 1) {
    node_->parent = std::move(values);
    if (node_->key != key || !node_->value.has_value()) {
      node_->key = key;
      node_->value = value;
    }
  } else {
    node_ = std::make_shared<detail::ValueNode>(detail::ValueNode{std::move(values), key, value});
  }
  values = node_;
  return child;
}

void ValueSlot::Release(bool keep_value) {
  if (!node_) return;
  if (node_.use_count() != 1) {
    node_.reset();  // a copy lives on: it keeps the node, the next use makes its own
    return;
  }
  node_->parent.reset();
  if (!keep_value) node_->value.reset();
}

Context WithoutCancel(const Context& parent) {
  Context child;
  Access::Values(child) = Access::Values(const_cast<Context&>(parent));
  return child;
}

Error Sleep(const Context& ctx, timeutil::Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace context
