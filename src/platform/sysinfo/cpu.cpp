/*
 * Counts the CPUs in the calling thread's affinity mask on Linux, else asks the standard library.
 */
#include "platform/sysinfo/cpu.h"

#include <sched.h>

#include <thread>

namespace sysinfo {

int NumCPU() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  // Zero means the count is unknown.
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace sysinfo
