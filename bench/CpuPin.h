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

// The highest core below `cpu` this process may use, else the highest above
// it, else `cpu` itself (a single core is shared); -1 when cpu is -1.
inline int PickCpuBelow(int cpu) {
    if (cpu < 0) return -1;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpu;
    for (int c = cpu - 1; c >= 0; --c)
        if (CPU_ISSET(c, &allowed)) return c;
    for (int c = CPU_SETSIZE - 1; c > cpu; --c)
        if (CPU_ISSET(c, &allowed)) return c;
    return cpu;
}

inline bool PinTo(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

}  // namespace bench
