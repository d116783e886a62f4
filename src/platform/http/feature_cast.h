#pragma once
// dynamic_cast from one base of an object to another (a cross-cast) searches the
// object's classes on every call, and the server's writers and bodies have deep
// hierarchies. Where the target lies in a complete object, or that it is not
// there, is fixed by the object's dynamic type: each thread remembers that for
// the last few types it met, per target type.

#include <cstddef>
#include <typeinfo>

namespace http {

// dynamic_cast<To*>(&from), remembered for kRoom dynamic types per thread (a
// request passes a few wrappers down to the object that has the feature).
template <class To, std::size_t kRoom = 4, class From>
To* FeatureCast(From& from) {
  struct Known {
    const std::type_info* type = nullptr;
    std::ptrdiff_t offset = -1;  // of the To from the object's start; -1: none
  };
  thread_local Known known[kRoom];
  thread_local std::size_t next = 0;
  const std::type_info* type = &typeid(from);
  char* top = static_cast<char*>(dynamic_cast<void*>(&from));
  for (const Known& k : known) {
    if (k.type == type) return k.offset < 0 ? nullptr : reinterpret_cast<To*>(top + k.offset);
  }
  To* to = dynamic_cast<To*>(&from);
  known[next] = Known{type, to != nullptr ? reinterpret_cast<char*>(to) - top : -1};
  next = (next + 1) % kRoom;
  return to;
}

}  // namespace http
