// Pinning a benchmark to one core, so its figures are one core's.
#pragma once

#include <sched.h>

namespace bench {

// The requested core when this process may run there, else the highest core
// it may use; -1 when there is none.
inline int PickCpu(int requested) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    if (requested >= 0) return CPU_ISSET(requested, &allowed) ? requested : -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &allowed)) return cpu;
    return -1;
}

inline bool PinTo(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

}  // namespace bench
