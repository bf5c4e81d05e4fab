#include "base/FrameHeap.h"

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

namespace frameheap {

#if FRAME_HEAP_KEEPS_BLOCKS

namespace {

// Live blocks of frame size with their size and the thread that allocated
// them: FreeBytes is given the pointer alone, and the pointer must stay the
// allocator's own (callers may ask the allocator about it). A block that
// finds the table full is simply not kept when it is freed.
constexpr std::size_t MAX_TRACKED = 256;

class Tracker {
public:
    bool Add(std::uint8_t* p, std::size_t n, std::thread::id owner) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == MAX_TRACKED) return false;
        live_[count_++] = Live{p, n, owner};
        return true;
    }

    // True, with its size and owner, when p was tracked; it no longer is.
    bool Remove(std::uint8_t* p, std::size_t& n, std::thread::id& owner) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = count_; i-- > 0;) {
            if (live_[i].p != p) continue;
            n = live_[i].n;
            owner = live_[i].owner;
            live_[i] = live_[--count_];
            return true;
        }
        return false;
    }

private:
    struct Live {
        std::uint8_t* p = nullptr;
        std::size_t n = 0;
        std::thread::id owner;
    };
    std::mutex mutex_;
    Live live_[MAX_TRACKED];
    std::size_t count_ = 0;
};

// Never destroyed, so that a buffer freed by a static destructor at exit
// still finds it.
Tracker& Tracked() noexcept {
    static Tracker* const tracker = new Tracker;
    return *tracker;
}

std::atomic<std::size_t> keptAllThreads{0};

// The blocks one thread keeps, oldest first.
class ThreadCache {
public:
    ThreadCache() = default;
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;
    ~ThreadCache() { DropAll(); }

    // The most recently kept block of exactly n bytes, or null.
    std::uint8_t* Take(std::size_t n) noexcept {
        for (std::size_t i = count_; i-- > 0;) {
            if (blocks_[i].n != n) continue;
            std::uint8_t* p = blocks_[i].p;
            Erase(i);
            return p;
        }
        return nullptr;
    }

    void Keep(std::uint8_t* p, std::size_t n) noexcept {
        if (n > MAX_KEPT_BYTES) {
            delete[] p;
            return;
        }
        std::size_t sameSize = 0;
        std::size_t oldestSameSize = count_;
        for (std::size_t i = count_; i-- > 0;) {
            if (blocks_[i].n != n) continue;
            ++sameSize;
            oldestSameSize = i;
        }
        if (sameSize >= MAX_KEPT_PER_SIZE) Drop(oldestSameSize);
        while (count_ > 0 && (count_ >= MAX_KEPT_BLOCKS || bytes_ + n > MAX_KEPT_BYTES)) Drop(0);
        blocks_[count_++] = Block{p, n};
        bytes_ += n;
        keptAllThreads.fetch_add(1, std::memory_order_relaxed);
    }

    void DropAll() noexcept {
        while (count_ > 0) Drop(count_ - 1);
    }

    std::size_t Count() const noexcept { return count_; }

private:
    struct Block {
        std::uint8_t* p = nullptr;
        std::size_t n = 0;
    };

    void Drop(std::size_t i) noexcept {
        delete[] blocks_[i].p;
        Erase(i);
    }

    void Erase(std::size_t i) noexcept {
        bytes_ -= blocks_[i].n;
        for (std::size_t j = i + 1; j < count_; ++j) blocks_[j - 1] = blocks_[j];
        --count_;
        keptAllThreads.fetch_sub(1, std::memory_order_relaxed);
    }

    Block blocks_[MAX_KEPT_BLOCKS];
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

// The cache of the scope the calling thread holds, or null. A plain pointer:
// a thread-local object with a destructor would be destroyed at thread exit,
// which a statically linked run time may do after it has already freed the
// thread's storage.
thread_local ThreadCache* threadCache = nullptr;

ThreadCache* ThisThreadCache() noexcept { return threadCache; }

}  // namespace

ThreadCacheScope::ThreadCacheScope() noexcept {
    if (threadCache != nullptr) return;  // an outer scope of this thread keeps the blocks
    threadCache = new (std::nothrow) ThreadCache;
    owns_ = threadCache != nullptr;
}

ThreadCacheScope::~ThreadCacheScope() {
    if (!owns_) return;
    ThreadCache* cache = threadCache;
    threadCache = nullptr;
    delete cache;  // gives back every block it keeps
}

std::uint8_t* Allocate(std::size_t n) noexcept {
    if (n < MIN_KEPT_BYTES) return new (std::nothrow) std::uint8_t[n];
    ThreadCache* cache = ThisThreadCache();
    std::uint8_t* p = cache != nullptr ? cache->Take(n) : nullptr;
    if (p == nullptr) p = new (std::nothrow) std::uint8_t[n];
    if (p == nullptr && cache != nullptr && cache->Count() > 0) {
        // What this thread keeps may be what stands in the way.
        cache->DropAll();
        p = new (std::nothrow) std::uint8_t[n];
    }
    if (p == nullptr) return nullptr;
    // Only a thread with a cache can take it back; untracked (no cache, or
    // the table is full), it is released like a small block.
    if (cache != nullptr) (void)Tracked().Add(p, n, std::this_thread::get_id());
    return p;
}

void Release(std::uint8_t* p) noexcept {
    if (p == nullptr) return;
    std::size_t n = 0;
    std::thread::id owner;
    // A block freed on another thread goes back: kept there, it would sit
    // in a thread that may never allocate frames again.
    if (Tracked().Remove(p, n, owner) && owner == std::this_thread::get_id()) {
        if (ThreadCache* cache = ThisThreadCache()) {
            cache->Keep(p, n);
            return;
        }
    }
    delete[] p;
}

std::size_t KeptBlocksForTesting() noexcept {
    ThreadCache* cache = ThisThreadCache();
    return cache != nullptr ? cache->Count() : 0;
}

std::size_t KeptBlocksAllThreadsForTesting() noexcept { return keptAllThreads.load(std::memory_order_relaxed); }

#else

ThreadCacheScope::ThreadCacheScope() noexcept = default;

ThreadCacheScope::~ThreadCacheScope() = default;

std::uint8_t* Allocate(std::size_t n) noexcept { return new (std::nothrow) std::uint8_t[n]; }

void Release(std::uint8_t* p) noexcept { delete[] p; }

std::size_t KeptBlocksForTesting() noexcept { return 0; }

std::size_t KeptBlocksAllThreadsForTesting() noexcept { return 0; }

#endif

}  // namespace frameheap
