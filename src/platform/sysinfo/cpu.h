#pragma once
// How many CPUs this process may run on: its affinity mask (taskset, a
// container's cpuset), else the CPUs online; at least 1. Worker counts follow
// it so that a server confined to some CPUs runs one worker per CPU it has.

namespace sysinfo {

int NumCPU();

}  // namespace sysinfo
