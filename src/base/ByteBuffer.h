// The one allocation/release pair for the plug-in's raw byte buffers (frames
// and pictures handed through pointer-to-pointer out-parameters), and the
// bounded copy every copy into them goes through. Frame-sized buffers come
// from the plug-in's own heap (FrameHeap.h), whatever the host's allocator
// does with blocks of that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/FrameHeap.h"

// *pp receives a new buffer of n bytes (not initialised), or null when the
// allocation fails or n is 0. Any buffer already behind *pp is NOT released.
inline bool AllocBytes(std::uint8_t** pp, std::size_t n) {
    if (pp == nullptr) return false;
    *pp = (n == 0) ? nullptr : frameheap::Allocate(n);
    return *pp != nullptr;
}

// Releases the buffer behind *pp and sets it to null; safe on null and twice.
inline void FreeBytes(std::uint8_t** pp) {
    if (pp == nullptr) return;
    frameheap::Release(*pp);
    *pp = nullptr;
}

// Owns an AllocBytes buffer until it is handed over; anything still held on
// an early return is released.
class OwnedBytes {
public:
    OwnedBytes() = default;
    OwnedBytes(const OwnedBytes&) = delete;
    OwnedBytes& operator=(const OwnedBytes&) = delete;
    ~OwnedBytes() { FreeBytes(&ptr_); }

    std::uint8_t** Out() { return &ptr_; }
    std::uint8_t* Get() const { return ptr_; }
    [[nodiscard]] std::uint8_t* Take() {
        std::uint8_t* taken = ptr_;
        ptr_ = nullptr;
        return taken;
    }

private:
    std::uint8_t* ptr_ = nullptr;
};

// Copies count bytes into a destination of capacity bytes. Copies nothing and
// returns false when count exceeds the capacity or a pointer is missing.
inline bool BoundedCopy(void* dst, std::size_t capacity, const void* src, std::size_t count) {
    if (count > capacity) return false;
    if (count == 0) return true;
    if (dst == nullptr || src == nullptr) return false;
    std::memmove(dst, src, count);
    return true;
}
