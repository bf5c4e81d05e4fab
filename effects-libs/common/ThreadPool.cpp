#include "ThreadPool.h"

#include <algorithm>
#include <chrono>

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#define SMARTCAM_POOL_X86 1
#endif

namespace effectlib {

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker spins before it sleeps: long enough to cover the
// gap between a frame's steps on a quiet machine (the next step then starts
// on every thread at once), short enough that a worker never burns a core
// that another program wants for long. A sleeping worker costs the step
// nothing but its help: the caller starts on the items at once.
constexpr auto WORKER_SPIN = std::chrono::microseconds(200);
// How long the caller spins for the last chunks that workers still run
// before it sleeps, giving its core to them should one share it.
constexpr auto CALLER_SPIN = std::chrono::microseconds(50);
// Chunks a step is cut into per thread: small enough that a thread taken
// off its core mid-step holds back little, large enough that claiming costs
// nothing beside the work.
constexpr std::size_t CHUNKS_PER_THREAD = 8;
// Item numbers live in 32 bits of the claim word.
constexpr std::size_t MAX_ITEMS = std::size_t{1} << 31;

std::uint32_t StepOf(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }
std::size_t ItemOf(std::uint64_t word) { return static_cast<std::size_t>(word & 0xffffffffu); }
std::uint64_t Word(std::uint32_t step, std::size_t item) { return (std::uint64_t{step} << 32) | item; }

void Pause() {
#if defined(SMARTCAM_POOL_X86)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Denormal floats read and made as zero for the scope, as the model kernels
// ask (they are far slower otherwise); the thread's own mode comes back
// after.
class DenormalsAsZero {
public:
    explicit DenormalsAsZero(bool on) noexcept : on_(on) {
#if defined(SMARTCAM_POOL_X86)
        if (on_) {
            saved_ = _mm_getcsr();
            _mm_setcsr(saved_ | FLUSH_TO_ZERO | DENORMALS_ARE_ZERO);
        }
#endif
    }
    ~DenormalsAsZero() {
#if defined(SMARTCAM_POOL_X86)
        if (on_) _mm_setcsr(saved_);
#endif
    }
    DenormalsAsZero(const DenormalsAsZero&) = delete;
    DenormalsAsZero& operator=(const DenormalsAsZero&) = delete;

private:
    static constexpr unsigned FLUSH_TO_ZERO = 0x8000;
    static constexpr unsigned DENORMALS_ARE_ZERO = 0x0040;
    bool on_;
    unsigned saved_ = 0;
};

}  // namespace

ThreadPool::ThreadPool(int threads) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { WorkerMain(); });
}

ThreadPool::~ThreadPool() {
    stopping_.store(true, std::memory_order_seq_cst);
    wakeups_.fetch_add(1, std::memory_order_seq_cst);
    wakeups_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void RunOnCallingThread(std::size_t count, ThreadPool::Chunk chunk, const void* job, bool flushDenormals) noexcept {
    if (count == 0) return;
    const DenormalsAsZero mode(flushDenormals);
    chunk(job, 0, count);
}

void ThreadPool::Rest() noexcept { resting_.store(true, std::memory_order_relaxed); }

void ThreadPool::Run(std::size_t count, Chunk chunk, const void* job, bool flushDenormals) noexcept {
    if (count == 0) return;
    if (workers_.empty() || count == 1 || count >= MAX_ITEMS) {
        RunOnCallingThread(count, chunk, job, flushDenormals);
        return;
    }
    const std::lock_guard<std::mutex> turn(run_);
    const std::uint32_t step = StepOf(next_.load(std::memory_order_relaxed)) + 1;
    count_.store(Word(step, count), std::memory_order_relaxed);
    chunkSize_.store(std::max<std::size_t>(1, count / (workers_.size() + 1) / CHUNKS_PER_THREAD),
                     std::memory_order_relaxed);
    chunk_.store(chunk, std::memory_order_relaxed);
    job_.store(job, std::memory_order_relaxed);
    flushDenormals_.store(flushDenormals, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    resting_.store(false, std::memory_order_relaxed);
    // Published after the step it names; a sleeping worker is woken, a
    // spinning one sees it by itself.
    next_.store(Word(step, 0), std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        wakeups_.fetch_add(1, std::memory_order_seq_cst);
        wakeups_.notify_all();
    }
    Claim(step);
    AwaitDone(count);
}

void ThreadPool::Claim(std::uint32_t step) noexcept {
    std::uint64_t word = next_.load(std::memory_order_acquire);
    for (;;) {
        if (StepOf(word) != step) return;
        // The count of the step the word names, else the next step is being
        // set up: the word moves on in a moment.
        const std::uint64_t counted = count_.load(std::memory_order_acquire);
        if (StepOf(counted) != step) {
            Pause();
            word = next_.load(std::memory_order_acquire);
            continue;
        }
        const std::size_t count = ItemOf(counted);
        const std::size_t begin = ItemOf(word);
        if (begin >= count) return;
        const std::size_t end = std::min(count, begin + chunkSize_.load(std::memory_order_relaxed));
        if (!next_.compare_exchange_weak(word, Word(step, end), std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            continue;
        {
            const DenormalsAsZero mode(flushDenormals_.load(std::memory_order_relaxed));
            chunk_.load(std::memory_order_relaxed)(job_.load(std::memory_order_relaxed), begin, end);
        }
        if (done_.fetch_add(end - begin, std::memory_order_seq_cst) + (end - begin) == count &&
            callerWaits_.load(std::memory_order_seq_cst)) {
            finishes_.fetch_add(1, std::memory_order_seq_cst);
            finishes_.notify_all();
        }
        word = next_.load(std::memory_order_acquire);
    }
}

void ThreadPool::AwaitDone(std::size_t count) noexcept {
    // Every item is claimed: what is left runs on workers that are running.
    const Clock::time_point until = Clock::now() + CALLER_SPIN;
    for (unsigned spins = 1; done_.load(std::memory_order_acquire) != count; ++spins) {
        Pause();
        if (spins % 64 == 0 && Clock::now() >= until) {
            callerWaits_.store(true, std::memory_order_seq_cst);
            for (;;) {
                const std::uint32_t seen = finishes_.load(std::memory_order_seq_cst);
                if (done_.load(std::memory_order_seq_cst) == count) break;
                finishes_.wait(seen, std::memory_order_seq_cst);
            }
            callerWaits_.store(false, std::memory_order_relaxed);
            return;
        }
    }
}

void ThreadPool::WorkerMain() {
    // Step 0 is none: a worker that starts late still joins the first.
    std::uint32_t seen = 0;
    for (;;) {
        std::uint32_t step = StepOf(next_.load(std::memory_order_acquire));
        if (step == seen) {
            const Clock::time_point until = Clock::now() + WORKER_SPIN;
            for (unsigned spins = 1; !resting_.load(std::memory_order_relaxed) &&
                                     !stopping_.load(std::memory_order_relaxed);
                 ++spins) {
                step = StepOf(next_.load(std::memory_order_acquire));
                if (step != seen || (spins % 64 == 0 && Clock::now() >= until)) break;
                // With more threads than free cores, a spinner gives its core
                // to a thread that has work (the caller, another worker).
                if (spins % 64 == 0) std::this_thread::yield();
                Pause();
            }
        }
        if (step == seen) {
            // Counted first, then checked: a step published after the check
            // sees the count and moves wakeups_ on.
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            for (;;) {
                const std::uint32_t ticket = wakeups_.load(std::memory_order_seq_cst);
                step = StepOf(next_.load(std::memory_order_seq_cst));
                if (step != seen || stopping_.load(std::memory_order_seq_cst)) break;
                wakeups_.wait(ticket, std::memory_order_seq_cst);
            }
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        seen = step;
        Claim(step);
    }
}

}  // namespace effectlib
