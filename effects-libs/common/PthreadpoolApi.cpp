// The thread-pool interface the XNNPACK runtime calls (its pool type and
// parallelize functions, the whole of the version the system ships), answered
// by our ThreadPool. The system's own pool makes every step wait until each
// of its workers has checked in, even one whose core another program holds
// and whose share the caller has long done; a frame of a few hundred steps
// then took over a second on a busy machine. Defined in the effect library
// itself and exported, these are the ones the runtime binds to: each library
// comes first in its own lookup scope, and every library's copy is this same
// code, so it does not matter which copy a call lands in.
#include "ThreadPool.h"

#define PTHREADPOOL_NO_DEPRECATED_API 1
#pragma GCC visibility push(default)
#include <pthreadpool.h>
#pragma GCC visibility pop

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

// Completes the type that the public header only names: a pthreadpool_t is a pointer to this
// struct, so what the runtime passes back in is our own ThreadPool.
struct pthreadpool {
    // The thread that calls a step counts as one of the threads: the ThreadPool constructor starts
    // threads - 1 workers.
    explicit pthreadpool(int threads) : pool(threads) {}
    effectlib::ThreadPool pool;
};

namespace {

// A step over a grid of D dimensions, each cut into tiles (of 1 where the
// interface does not tile it); the items are the tiles, last dimension
// fastest, as the system's pool orders them.
template <std::size_t D, class Call>
struct Grid {
    // Items per dimension, the tile length asked for, and the number of tiles that gives. A range
    // of 10 with tiles of 4 makes 3 tiles, of 4, 4 and 2 items.
    std::size_t range[D];
    std::size_t tile[D];
    std::size_t tiles[D];
    Call call;  // call(starts, sizes) for one tile
};

// Tiles [begin, end) in order: the outer dimensions move only where the
// last one wraps, so a tile costs about what the system pool's own loop does.
template <std::size_t D, class Call>
void RunTiles(const void* job, std::size_t begin, std::size_t end) {
    // The grid sits on the stack of Parallelize and is read by all threads of the step at once, so
    // nothing here may write to it.
    const auto& g = *static_cast<const Grid<D, Call>*>(job);
    constexpr std::size_t LAST = D - 1;
    std::size_t index[D];
    std::size_t rest = begin;
    // Turns the flat tile number into one index per dimension, last one first. With tiles {2, 3},
    // tile 4 gives 4 % 3 = 1 and rest 1, then 1 % 2 = 1: index (1, 1).
    for (std::size_t d = D; d-- > 0;) {
        index[d] = rest % g.tiles[d];
        rest /= g.tiles[d];
    }
    std::size_t start[D], size[D];
    // Start and size of the dimensions before the last, worked out anew only when one of them
    // moves. With D = 1 there are none and the loop does nothing.
    const auto outer = [&] {
        for (std::size_t d = 0; d < LAST; ++d) {
            start[d] = index[d] * g.tile[d];
            size[d] = std::min(g.tile[d], g.range[d] - start[d]);
        }
    };
    outer();
    for (std::size_t item = begin;;) {
        // Tiles left in the current row, or fewer where the chunk ends first. With 3 tiles a row,
        // index 1 and a chunk [4, 6), that is min(2, 2) = 2.
        const std::size_t run = std::min(end - item, g.tiles[LAST] - index[LAST]);
        for (std::size_t k = index[LAST]; k < index[LAST] + run; ++k) {
            start[LAST] = k * g.tile[LAST];
            // The last tile of a dimension is cut at the range: for range 10 and tile 4 the third
            // starts at 8 and gets 2.
            size[LAST] = std::min(g.tile[LAST], g.range[LAST] - start[LAST]);
            g.call(start, size);
        }
        item += run;
        // Checked before the indices move on, so that the end of the grid never carries into an
        // index past it and outer() never sees one.
        if (item >= end) return;
        index[LAST] = 0;
        // Carries like an odometer: the nearest outer index goes up by one, and where it wraps to
        // 0 the next one out moves too.
        for (std::size_t d = LAST; d-- > 0;) {
            if (++index[d] < g.tiles[d]) break;
            index[d] = 0;
        }
        outer();
    }
}

// The one path behind all entry points below: builds the grid, counts its tiles and hands RunTiles
// to the pool. Run returns only once all tiles are done, which is why the grid and the callback it
// holds can live on this stack frame.
template <std::size_t D, class Call>
void Parallelize(pthreadpool_t pool, const std::size_t (&range)[D], const std::size_t (&tile)[D],
                 std::uint32_t flags, Call call) {
    Grid<D, Call> g{{}, {}, {}, call};
    std::size_t count = 1;
    for (std::size_t d = 0; d < D; ++d) {
        // An empty dimension means no items at all, so the callback is not called. Past this point
        // each range is at least 1.
        if (range[d] == 0) return;
        g.range[d] = range[d];
        // Brings the tile into 1..range: a tile of 0 becomes 1, and one longer than the range
        // becomes the range, which also bounds the sum in the next line.
        g.tile[d] = std::max<std::size_t>(1, std::min(tile[d], range[d]));
        // Rounds up, so a partial tile counts: (10 + 4 - 1) / 4 = 3.
        g.tiles[d] = (range[d] + g.tile[d] - 1) / g.tile[d];
        count *= g.tiles[d];
    }
    const bool flush = (flags & PTHREADPOOL_FLAG_DISABLE_DENORMALS) != 0;
    // No pool means the calling thread does the whole grid as a single chunk, in order.
    if (pool == nullptr) {
        effectlib::RunOnCallingThread(count, &RunTiles<D, Call>, &g, flush);
        return;
    }
    pool->pool.Run(count, &RunTiles<D, Call>, &g, flush);
    // Has to follow Run, which clears the resting mark as it sets up a step. Set afterwards, the
    // mark sends idle workers to sleep without their usual spin.
    if ((flags & PTHREADPOOL_FLAG_YIELD_WORKERS) != 0) pool->pool.Rest();
}

using S = const std::size_t*;

}  // namespace

// Zero asks for one thread per hardware thread; hardware_concurrency may itself answer 0, hence
// the 1 beneath it. The count is capped at 1024 before it is narrowed to int.
pthreadpool_t pthreadpool_create(size_t threads_count) {
    if (threads_count == 0) threads_count = std::max(1u, std::thread::hardware_concurrency());
    try {
        return new pthreadpool(static_cast<int>(std::min<size_t>(threads_count, 1024)));
    } catch (...) {
        // Null is a handle the rest of this interface accepts: steps given it run on the calling
        // thread.
        return nullptr;
    }
}

// A null pool answers 1, the calling thread, in line with how Parallelize treats it.
size_t pthreadpool_get_threads_count(pthreadpool_t threadpool) {
    return threadpool == nullptr ? 1 : static_cast<size_t>(threadpool->pool.Threads());
}

// The ThreadPool destructor wakes and joins the workers, so no step may still be running on this
// pool. Deleting null does nothing.
void pthreadpool_destroy(pthreadpool_t threadpool) { delete threadpool; }

// The pattern of all the entry points: ranges and tiles go in as arrays, and a lambda turns
// (starts, sizes) into the arguments of the C callback. Without tiling each tile is one item, so
// the sizes are dropped.
void pthreadpool_parallelize_1d(pthreadpool_t pool, pthreadpool_task_1d_t f, void* c, size_t range, uint32_t flags) {
    Parallelize<1>(pool, {range}, {1}, flags, [f, c](S s, S) { f(c, s[0]); });
}

// The callback receives the given uarch number unchanged on whichever thread it runs; the number
// after it is accepted and not used.
void pthreadpool_parallelize_1d_with_uarch(pthreadpool_t pool, pthreadpool_task_1d_with_id_t f, void* c,
                                           uint32_t uarch, uint32_t, size_t range, uint32_t flags) {
    Parallelize<1>(pool, {range}, {1}, flags, [f, c, uarch](S s, S) { f(c, uarch, s[0]); });
}

// The callback gets a start and a length, and the last length may be shorter: range 10 with tile 4
// calls (0, 4), (4, 4), (8, 2).
void pthreadpool_parallelize_1d_tile_1d(pthreadpool_t pool, pthreadpool_task_1d_tile_1d_t f, void* c, size_t range,
                                        size_t tile, uint32_t flags) {
    Parallelize<1>(pool, {range}, {tile}, flags, [f, c](S s, S n) { f(c, s[0], n[0]); });
}

void pthreadpool_parallelize_2d(pthreadpool_t pool, pthreadpool_task_2d_t f, void* c, size_t ri, size_t rj,
                                uint32_t flags) {
    Parallelize<2>(pool, {ri, rj}, {1, 1}, flags, [f, c](S s, S) { f(c, s[0], s[1]); });
}

// Only the last dimension is tiled. The first is cut into single items, so its size is 1 and is
// not passed on.
void pthreadpool_parallelize_2d_tile_1d(pthreadpool_t pool, pthreadpool_task_2d_tile_1d_t f, void* c, size_t ri,
                                        size_t rj, size_t tj, uint32_t flags) {
    Parallelize<2>(pool, {ri, rj}, {1, tj}, flags, [f, c](S s, S n) { f(c, s[0], s[1], n[1]); });
}

// Both dimensions are tiled, and each is clipped on its own: ranges 5 x 6 with tiles 4 x 4 end in
// a corner tile of 1 x 2.
void pthreadpool_parallelize_2d_tile_2d(pthreadpool_t pool, pthreadpool_task_2d_tile_2d_t f, void* c, size_t ri,
                                        size_t rj, size_t ti, size_t tj, uint32_t flags) {
    Parallelize<2>(pool, {ri, rj}, {ti, tj}, flags, [f, c](S s, S n) { f(c, s[0], s[1], n[0], n[1]); });
}

void pthreadpool_parallelize_2d_tile_2d_with_uarch(pthreadpool_t pool, pthreadpool_task_2d_tile_2d_with_id_t f,
                                                   void* c, uint32_t uarch, uint32_t, size_t ri, size_t rj, size_t ti,
                                                   size_t tj, uint32_t flags) {
    Parallelize<2>(pool, {ri, rj}, {ti, tj}, flags,
                   [f, c, uarch](S s, S n) { f(c, uarch, s[0], s[1], n[0], n[1]); });
}

void pthreadpool_parallelize_3d(pthreadpool_t pool, pthreadpool_task_3d_t f, void* c, size_t ri, size_t rj, size_t rk,
                                uint32_t flags) {
    Parallelize<3>(pool, {ri, rj, rk}, {1, 1, 1}, flags, [f, c](S s, S) { f(c, s[0], s[1], s[2]); });
}

void pthreadpool_parallelize_3d_tile_1d(pthreadpool_t pool, pthreadpool_task_3d_tile_1d_t f, void* c, size_t ri,
                                        size_t rj, size_t rk, size_t tk, uint32_t flags) {
    Parallelize<3>(pool, {ri, rj, rk}, {1, 1, tk}, flags, [f, c](S s, S n) { f(c, s[0], s[1], s[2], n[2]); });
}

// In the tile_2d forms the two innermost dimensions are tiled; the sizes passed on are theirs,
// here n[1] and n[2].
void pthreadpool_parallelize_3d_tile_2d(pthreadpool_t pool, pthreadpool_task_3d_tile_2d_t f, void* c, size_t ri,
                                        size_t rj, size_t rk, size_t tj, size_t tk, uint32_t flags) {
    Parallelize<3>(pool, {ri, rj, rk}, {1, tj, tk}, flags,
                   [f, c](S s, S n) { f(c, s[0], s[1], s[2], n[1], n[2]); });
}

void pthreadpool_parallelize_3d_tile_2d_with_uarch(pthreadpool_t pool, pthreadpool_task_3d_tile_2d_with_id_t f,
                                                   void* c, uint32_t uarch, uint32_t, size_t ri, size_t rj, size_t rk,
                                                   size_t tj, size_t tk, uint32_t flags) {
    Parallelize<3>(pool, {ri, rj, rk}, {1, tj, tk}, flags,
                   [f, c, uarch](S s, S n) { f(c, uarch, s[0], s[1], s[2], n[1], n[2]); });
}

void pthreadpool_parallelize_4d(pthreadpool_t pool, pthreadpool_task_4d_t f, void* c, size_t ri, size_t rj, size_t rk,
                                size_t rl, uint32_t flags) {
    Parallelize<4>(pool, {ri, rj, rk, rl}, {1, 1, 1, 1}, flags, [f, c](S s, S) { f(c, s[0], s[1], s[2], s[3]); });
}

void pthreadpool_parallelize_4d_tile_1d(pthreadpool_t pool, pthreadpool_task_4d_tile_1d_t f, void* c, size_t ri,
                                        size_t rj, size_t rk, size_t rl, size_t tl, uint32_t flags) {
    Parallelize<4>(pool, {ri, rj, rk, rl}, {1, 1, 1, tl}, flags,
                   [f, c](S s, S n) { f(c, s[0], s[1], s[2], s[3], n[3]); });
}

// Here the tiled pair is k and l, so n[2] and n[3] go to the callback after the four starts.
void pthreadpool_parallelize_4d_tile_2d(pthreadpool_t pool, pthreadpool_task_4d_tile_2d_t f, void* c, size_t ri,
                                        size_t rj, size_t rk, size_t rl, size_t tk, size_t tl, uint32_t flags) {
    Parallelize<4>(pool, {ri, rj, rk, rl}, {1, 1, tk, tl}, flags,
                   [f, c](S s, S n) { f(c, s[0], s[1], s[2], s[3], n[2], n[3]); });
}

void pthreadpool_parallelize_4d_tile_2d_with_uarch(pthreadpool_t pool, pthreadpool_task_4d_tile_2d_with_id_t f,
                                                   void* c, uint32_t uarch, uint32_t, size_t ri, size_t rj, size_t rk,
                                                   size_t rl, size_t tk, size_t tl, uint32_t flags) {
    Parallelize<4>(pool, {ri, rj, rk, rl}, {1, 1, tk, tl}, flags,
                   [f, c, uarch](S s, S n) { f(c, uarch, s[0], s[1], s[2], s[3], n[2], n[3]); });
}

void pthreadpool_parallelize_5d(pthreadpool_t pool, pthreadpool_task_5d_t f, void* c, size_t ri, size_t rj, size_t rk,
                                size_t rl, size_t rm, uint32_t flags) {
    Parallelize<5>(pool, {ri, rj, rk, rl, rm}, {1, 1, 1, 1, 1}, flags,
                   [f, c](S s, S) { f(c, s[0], s[1], s[2], s[3], s[4]); });
}

void pthreadpool_parallelize_5d_tile_1d(pthreadpool_t pool, pthreadpool_task_5d_tile_1d_t f, void* c, size_t ri,
                                        size_t rj, size_t rk, size_t rl, size_t rm, size_t tm, uint32_t flags) {
    Parallelize<5>(pool, {ri, rj, rk, rl, rm}, {1, 1, 1, 1, tm}, flags,
                   [f, c](S s, S n) { f(c, s[0], s[1], s[2], s[3], s[4], n[4]); });
}

// The starts i, j and k step by one; only l and m come with a length.
void pthreadpool_parallelize_5d_tile_2d(pthreadpool_t pool, pthreadpool_task_5d_tile_2d_t f, void* c, size_t ri,
                                        size_t rj, size_t rk, size_t rl, size_t rm, size_t tl, size_t tm,
                                        uint32_t flags) {
    Parallelize<5>(pool, {ri, rj, rk, rl, rm}, {1, 1, 1, tl, tm}, flags,
                   [f, c](S s, S n) { f(c, s[0], s[1], s[2], s[3], s[4], n[3], n[4]); });
}

void pthreadpool_parallelize_6d(pthreadpool_t pool, pthreadpool_task_6d_t f, void* c, size_t ri, size_t rj, size_t rk,
                                size_t rl, size_t rm, size_t rn, uint32_t flags) {
    Parallelize<6>(pool, {ri, rj, rk, rl, rm, rn}, {1, 1, 1, 1, 1, 1}, flags,
                   [f, c](S s, S) { f(c, s[0], s[1], s[2], s[3], s[4], s[5]); });
}

void pthreadpool_parallelize_6d_tile_1d(pthreadpool_t pool, pthreadpool_task_6d_tile_1d_t f, void* c, size_t ri,
                                        size_t rj, size_t rk, size_t rl, size_t rm, size_t rn, size_t tn,
                                        uint32_t flags) {
    Parallelize<6>(pool, {ri, rj, rk, rl, rm, rn}, {1, 1, 1, 1, 1, tn}, flags,
                   [f, c](S s, S n) { f(c, s[0], s[1], s[2], s[3], s[4], s[5], n[5]); });
}

// The sizes that matter are n[4] and n[5], for m and n; the order has to match the callback's
// parameters, since all are plain size_t and a swap would still compile.
void pthreadpool_parallelize_6d_tile_2d(pthreadpool_t pool, pthreadpool_task_6d_tile_2d_t f, void* c, size_t ri,
                                        size_t rj, size_t rk, size_t rl, size_t rm, size_t rn, size_t tm, size_t tn,
                                        uint32_t flags) {
    Parallelize<6>(pool, {ri, rj, rk, rl, rm, rn}, {1, 1, 1, 1, tm, tn}, flags,
                   [f, c](S s, S n) { f(c, s[0], s[1], s[2], s[3], s[4], s[5], n[4], n[5]); });
}

namespace effectlib {

// Lets code that only holds the opaque handle reach ThreadPool::Rest. The mark lasts until the
// next step, whose Run clears it; null is ignored.
void RestPthreadpool(pthreadpool_t threadpool) noexcept {
    if (threadpool != nullptr) threadpool->pool.Rest();
}

}  // namespace effectlib
