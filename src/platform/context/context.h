#pragma once
// Context: cancellation with a cause, deadlines and values, shared by every copy.
// A context ends when it is cancelled, its deadline passes or its parent ends.
// Waiting on a context, or registering a function to run when it ends, is how
// blocking primitives (sockets, sleeps, queues) stop early.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/errors/error.h"
#include "platform/timeutil/duration.h"

namespace context {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// "context canceled" and "context deadline exceeded" (sentinels).
const Error& Canceled();
const Error& DeadlineExceeded();

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

class Context {
 public:
  using CallbackId = uint64_t;

  Context() = default;  // the background context: never ends, no values

  // Whether the context has ended.
  bool Done() const;
  // Canceled() or DeadlineExceeded() once ended; empty before.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  std::optional<Deadline> GetDeadline() const;

  // Blocks until the context ends (true) or the timeout passes (false).
  bool WaitFor(timeutil::Duration timeout) const;
  bool WaitUntil(Deadline when) const;
  void Wait() const;

  // Runs fn once when the context ends, on the thread that ends it (at once, on
  // this thread, when it already has). fn must be short and must not block.
  // Returns an id for StopAfterFunc; 0 when fn already ran or can never run.
  CallbackId AfterFunc(std::function<void()> fn) const;
  // Unregisters fn; true when it had not run and now will not.
  bool StopAfterFunc(CallbackId id) const;

  // The value stored under key by WithValue in this context or an ancestor.
  const std::any* Value(const void* key) const;

  template <typename T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend struct Access;
  std::shared_ptr<detail::CancelState> state_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// A cancellable child context for one use at a time (a connection's
// successive requests). Renew gives a live child of parent; the state of the
// previous child is reused when it has ended and no copy of it is left, which
// spares an allocation per use. Not for concurrent use.
class Renewable {
 public:
  Renewable() = default;
  // Unlinks the last child from its parent.
  ~Renewable();
  Renewable(const Renewable&) = delete;
  Renewable& operator=(const Renewable&) = delete;
  Context Renew(const Context& parent);
  // Ends the child given last (with Canceled()).
  void Cancel();

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// A value child for one use at a time (a pooled request state's): With gives
// parent with key holding value, reusing the node of the previous use when no
// copy of that context is left, which spares an allocation per use. Not for
// concurrent use.
class ValueSlot {
 public:
  ValueSlot() = default;
  ~ValueSlot();
  ValueSlot(const ValueSlot&) = delete;
  ValueSlot& operator=(const ValueSlot&) = delete;
  Context With(const Context& parent, const void* key, std::any value);
  // The same from a parent given up (a context made just for the child): taken
  // over rather than copied.
  Context With(Context&& parent, const void* key, std::any value);
  // With, for a value that stays the same from one use to the next: a reused node
  // that holds a value for key keeps it, and value is copied only into a new node.
  Context WithSame(const Context& parent, const void* key, const std::any& value);
  Context WithSame(Context&& parent, const void* key, const std::any& value);
  // Whether the next use reuses the node of the last one: no copy of its child is left.
  bool Reusable() const { return node_ != nullptr && node_.use_count() == 1; }
  // Lets go of what the last child refers to (its parent's values and, unless
  // keep_value, the value), when no copy of it is left; a copy keeps them as they are.
  void Release(bool keep_value = false);

 private:
  std::shared_ptr<detail::ValueNode> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

inline Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Deadline when);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, timeutil::Duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);
// Keeps the values, drops the cancellation and deadline.
Context WithoutCancel(const Context& parent);

// Sleeps for d unless ctx ends first; gives ctx's error when it did.
Error Sleep(const Context& ctx, timeutil::Duration d);

}  // namespace context
