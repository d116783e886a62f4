#pragma once
// UsagePool: process-wide, reference-counted values shared across configuration reloads
// (listeners, log writers, ...). A value is built once outside the pool lock while other
// callers for the same key wait; the last Delete destroys it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "platform/errors/result.h"
#include "quarn/modules.h"

namespace quarn {

// Destructor (Destruct, implemented by pooled values that must be torn down when their
// last reference goes) is declared with the other module interfaces in quarn/modules.h.

// Any shared object kept in a pool; As<T>() recovers its type.
class PoolValue {
 public:
  PoolValue() = default;
  template <typename T>
  PoolValue(std::shared_ptr<T> p)  // NOLINT: implicit by design
      : ptr_(std::const_pointer_cast<std::remove_const_t<T>>(p)), type_(Tag<std::remove_const_t<T>>()) {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_base_of_v<Destructor, U>) {
      destructor_ = static_cast<Destructor*>(const_cast<U*>(p.get()));
    } else if constexpr (std::is_polymorphic_v<U>) {
      destructor_ = dynamic_cast<Destructor*>(const_cast<U*>(p.get()));
    }
  }

  // The value as T (its own type, or a polymorphic base reached from a Destructor);
  // nullptr when it is something else.
  template <typename T>
  std::shared_ptr<T> As() const {
    if (!ptr_) return nullptr;
    if (type_ == Tag<T>()) return std::static_pointer_cast<T>(ptr_);
    if constexpr (std::is_polymorphic_v<T>) {
      if (destructor_ != nullptr) {
        if (T* t = dynamic_cast<T*>(destructor_)) return std::shared_ptr<T>(ptr_, t);
      }
    }
    return nullptr;
  }

  // The value's Destructor, or nullptr when it has none.
  Destructor* GetDestructor() const { return destructor_; }
  const void* Get() const { return ptr_.get(); }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool operator==(const PoolValue& o) const { return ptr_ == o.ptr_; }

 private:
  template <typename T>
  static const void* Tag() {
    static const char tag = 0;
    return &tag;
  }
  std::shared_ptr<void> ptr_;
  const void* type_ = nullptr;
  Destructor* destructor_ = nullptr;
};

struct PoolLoad {
  PoolValue value;
  bool loaded = false;  // the key was already present
  Error err;
};

struct PoolDelete {
  bool deleted = false;  // the last reference went
  Error err;             // from Destruct
};

class UsagePool {
 public:
  using Constructor = std::function<Result<PoolValue>()>;

  UsagePool() = default;
  UsagePool(const UsagePool&) = delete;
  UsagePool& operator=(const UsagePool&) = delete;

  // Takes a reference to the value under key, constructing it when absent. Callers for a
  // key under construction wait for it and get its value or its error. On error no
  // reference is held and the key is gone (a later call constructs afresh).
  PoolLoad LoadOrNew(std::string_view key, const Constructor& construct);

  // Takes a reference to the value under key, storing value when absent (or when the
  // entry holds a failed construction). Gives the value now held and whether the key
  // was present.
  PoolLoad LoadOrStore(std::string_view key, PoolValue value);

  // Visits successfully constructed values until fn gives false. fn must not call
  // LoadOrNew, LoadOrStore or Delete on this pool.
  void Range(const std::function<bool(std::string_view key, const PoolValue& value)>& fn) const;

  // Gives back one reference; the last one removes the key and calls Destruct.
  PoolDelete Delete(std::string_view key);

  // The reference count and whether the key exists.
  std::pair<int32_t, bool> References(std::string_view key) const;

 private:
  struct Entry {
    std::atomic<int32_t> refs{0};
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool constructing = false;
    PoolValue value;
    Error err;

    // Waits out a construction under way; returns with mu held by lock.
    void WaitBuilt(std::unique_lock<std::mutex>& lock) const {
      cv.wait(lock, [this] { return !constructing; });
    }
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>, Hash, Eq> pool_;
};

}  // namespace quarn
