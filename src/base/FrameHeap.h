// The plug-in's own heap for frame-sized buffers. A stream allocates and
// frees the same few sizes every frame; a host whose allocator hands blocks
// of that size straight back to the system would have every frame fault in
// fresh pages. A thread that holds a ThreadCacheScope keeps the blocks it
// allocated and freed itself, a few per size, until the scope ends; other
// threads keep nothing. The scope, not the thread's exit, gives the blocks
// back: thread-exit destructors in a DLL may run after the run time has
// freed the thread's storage.
//
// Only AllocBytes/FreeBytes (ByteBuffer.h) call this.
#pragma once

#include <cstddef>
#include <cstdint>

// Under AddressSanitizer (and its kin) every block goes straight back to the
// allocator, whose quarantine is what catches a use after free; a kept block
// handed out again would hide it.
#if defined(__SANITIZE_ADDRESS__)
#define FRAME_HEAP_KEEPS_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(hwaddress_sanitizer)
#define FRAME_HEAP_KEEPS_BLOCKS 0
#endif
#endif
#ifndef FRAME_HEAP_KEEPS_BLOCKS
#define FRAME_HEAP_KEEPS_BLOCKS 1
#endif

namespace frameheap {

// Smaller blocks are not frames and go to the allocator as they are.
inline constexpr std::size_t MIN_KEPT_BYTES = 64 * 1024;
// Per thread: blocks kept of one size (a frame pass holds at most three of
// one size at a time: picture, effect output, background), blocks kept in
// all, and the bytes they may add up to (a 4K picture is 25 MB).
inline constexpr std::size_t MAX_KEPT_PER_SIZE = 4;
inline constexpr std::size_t MAX_KEPT_BLOCKS = 16;
inline constexpr std::size_t MAX_KEPT_BYTES = std::size_t{128} << 20;

// Held on the stack of a thread's function for as long as it works on
// frames (the process thread's whole run). A scope inside another of the
// same thread changes nothing.
class ThreadCacheScope {
public:
    ThreadCacheScope() noexcept;
    ~ThreadCacheScope();
    ThreadCacheScope(const ThreadCacheScope&) = delete;
    ThreadCacheScope& operator=(const ThreadCacheScope&) = delete;

private:
    [[maybe_unused]] bool owns_ = false;
};

// A block of n bytes (n > 0, not initialised), or null when none can be had.
std::uint8_t* Allocate(std::size_t n) noexcept;
// Releases a block from Allocate; null is ignored.
void Release(std::uint8_t* p) noexcept;

// What the calling thread keeps, and what all threads keep.
std::size_t KeptBlocksForTesting() noexcept;
std::size_t KeptBlocksAllThreadsForTesting() noexcept;

}  // namespace frameheap
