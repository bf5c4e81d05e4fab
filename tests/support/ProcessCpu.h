// Processor time this process has used so far, user and system, in
// milliseconds: what idle threads that keep spinning show up in.
#pragma once

#include <sys/resource.h>

inline double ProcessCpuMs() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(use.ru_utime) + ms(use.ru_stime);
}
