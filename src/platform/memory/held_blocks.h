#pragma once
// HeldAlloc<T>: an allocator for objects made one at a time on the request path
// (allocate_shared's block, the control block of a shared_ptr with a deleter),
// which keeps up to 64 freed blocks of each type per thread for the next ones:
// such an object made once a request costs no allocation. A block given back
// on another thread joins that thread's blocks.

#include <cstddef>
#include <new>
#include <vector>

namespace memory {

template <class T>
struct HeldAlloc {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from plain operator new");

  HeldAlloc() = default;
  template <class U>
  HeldAlloc(const HeldAlloc<U>&) {}  // NOLINT(google-explicit-constructor): rebinding

  T* allocate(size_t n) {
    if (n == 1 && !gone) {
      std::vector<void*>& v = Held().v;
      if (!v.empty()) {
        void* p = v.back();
        v.pop_back();
        return static_cast<T*>(p);
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1 && !gone) {
      std::vector<void*>& v = Held().v;
      if (v.capacity() == 0) v.reserve(kKeep);
      if (v.size() < kKeep) {
        v.push_back(p);
        return;
      }
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const HeldAlloc<U>&) const {
    return true;
  }

 private:
  static constexpr size_t kKeep = 64;
  struct Blocks {
    std::vector<void*> v;
    ~Blocks() {
      gone = true;
      for (void* p : v) ::operator delete(p);
    }
  };
  static Blocks& Held() {
    thread_local Blocks blocks;
    return blocks;
  }
  // Set when the thread's blocks are gone (at its exit): trivially destructible,
  // so still readable by objects freed later in the thread's exit.
  static inline thread_local bool gone = false;
};

}  // namespace memory
