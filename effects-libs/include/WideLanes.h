// WIDE_LANES on a per-pixel loop gives it an AVX2 copy next to the baseline
// one, picked by the loader at load time (twice the lanes on nearly every
// machine the libraries run on). Off where the loader cannot pick (other
// systems, clang) and under the sanitizers.
#pragma once

#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define WIDE_LANES __attribute__((target_clones("avx2", "default")))
#else
#define WIDE_LANES
#endif
