// The effect threads' pool: the calling thread and its workers claim chunks
// of a step's items from one counter, so a worker that has not started (its
// core taken by another program, or asleep) leaves its share to whoever is
// running, the caller included, and a step ends as soon as every item is
// done, never waiting for a worker to turn up. Idle workers spin for a short
// bound (a step that follows at once starts on every thread) and then sleep
// on an atomic wait, so they never hold a core they do not use. No lock is
// shared between the caller and the workers: a worker taken off its core at
// any point never holds the caller up. Built on the standard library alone,
// the same on every system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct pthreadpool;  // the models' pool, one of these behind the runtime's interface

namespace effectlib {

class ThreadPool {
public:
    // Items [begin, end) of a step; job is what Run was given.
    using Chunk = void (*)(const void* job, std::size_t begin, std::size_t end);

    // threads - 1 workers beside the calling thread (none for 1 or less).
    explicit ThreadPool(int threads);
    // Ends the workers; no Run may be in progress.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The calling thread and the workers.
    int Threads() const noexcept { return static_cast<int>(workers_.size()) + 1; }

    // Runs chunk(job, begin, end) over [0, count) on the calling thread and
    // whichever workers are running, and returns once every item is done.
    // chunk must not throw; job is read only while Run runs. Calls from
    // several threads take turns. With flushDenormals, every thread treats
    // denormal floats as zero during the step (the models' kernels ask so).
    void Run(std::size_t count, Chunk chunk, const void* job, bool flushDenormals) noexcept;

    // The workers sleep at once instead of spinning until the next Run: the
    // frame is done and the cores belong to whatever runs next.
    void Rest() noexcept;

private:
    void WorkerMain();
    // Claims and runs chunks of step `step` until none is left or another
    // step has begun.
    void Claim(std::uint32_t step) noexcept;
    // Until the current step's last chunk is done.
    void AwaitDone(std::size_t count) noexcept;

    // Each group on a cache line of its own: the claim word with what every
    // claim reads, the count of items done, and the waits, so that claims,
    // completions and sleepers do not take the line from each other.
    static constexpr std::size_t LINE = 64;

    // Step number (high 32 bits) and the next unclaimed item (low 32): a
    // claim names its step, so a late worker never takes a chunk of the next.
    alignas(LINE) std::atomic<std::uint64_t> next_{0};
    // The current step, written before its number is published and stable
    // until it is done (a claim that names it keeps it from ending). The
    // count carries its step's number as the claim word does: a claim is
    // checked against the count of its own step, never the next one's.
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::size_t> chunkSize_{1};
    std::atomic<Chunk> chunk_{nullptr};
    std::atomic<const void*> job_{nullptr};
    std::atomic<bool> flushDenormals_{false};
    alignas(LINE) std::atomic<std::size_t> done_{0};  // items of the current step done

    alignas(LINE) std::atomic<bool> resting_{false};  // workers sleep without spinning
    std::atomic<bool> stopping_{false};
    std::atomic<int> sleepers_{0};  // workers asleep on wakeups_
    std::atomic<std::uint32_t> wakeups_{0};  // moved on to wake them
    std::atomic<bool> callerWaits_{false};  // the caller asleep on finishes_
    std::atomic<std::uint32_t> finishes_{0};  // moved on to wake it

    alignas(LINE) std::mutex run_;  // one Run at a time
    std::vector<std::thread> workers_;
};

// A step on the calling thread alone, as Run does it there.
void RunOnCallingThread(std::size_t count, ThreadPool::Chunk chunk, const void* job, bool flushDenormals) noexcept;

// Rest() on the pool behind the runtime's handle; nothing for none.
void RestPthreadpool(pthreadpool* pool) noexcept;

}  // namespace effectlib
