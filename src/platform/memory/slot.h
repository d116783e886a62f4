#pragma once
// Slot<T>: room for one T on the stack, made on demand. The standard library's
// optional zero-fills its storage when it is declared for many types, which
// for the few-hundred-byte response wrappers the request path declares and
// mostly leaves empty is a memset per request.

#include <new>
#include <utility>

namespace memory {

template <typename T>
class Slot {
 public:
  Slot() noexcept {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { reset(); }

  template <typename... Args>
  T& emplace(Args&&... args) {
    reset();
    T* p = ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    engaged_ = true;
    return *p;
  }
  void reset() noexcept {
    if (engaged_) {
      engaged_ = false;
      get()->~T();
    }
  }

  explicit operator bool() const noexcept { return engaged_; }
  bool has_value() const noexcept { return engaged_; }
  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }

 private:
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

  alignas(T) unsigned char storage_[sizeof(T)];
  bool engaged_ = false;
};

}  // namespace memory
