#pragma once
// A callable taken by reference for the length of one call: no allocation and no
// ownership, for callbacks that run before the call they are passed to returns.

#include <type_traits>

namespace logger {

template <typename Arg>
class FnRef {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>) FnRef(F&& f)  // NOLINT
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Arg& a) { (*static_cast<std::remove_reference_t<F>*>(o))(a); }) {}
  void operator()(Arg& a) const { call_(obj_, a); }

 private:
  void* obj_;
  void (*call_)(void*, Arg&);
};

}  // namespace logger
