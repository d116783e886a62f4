#include "register.h"

#include <mutex>

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each package's registration function is called here, in dependency order.
  });
}
