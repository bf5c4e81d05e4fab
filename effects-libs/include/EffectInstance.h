// What the three effect libraries share: the instance record, the table that
// tells live instances from anything else a caller might pass, and the frame
// size arithmetic. Each library links its own copy, so an instance of one is
// unknown to the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace effectlib {

// Bytes of a BGR frame of that size; 0 when a side is not positive or the
// product leaves the 32-bit signed range the plug-in sizes its buffers in.
std::size_t FrameBytes(std::int32_t width, std::int32_t height);

// What one library keeps per instance: its models (loaded at Init) and its
// per-size working buffers and history (made at Create).
class EffectState {
public:
    virtual ~EffectState() = default;
    // Called once, by Create, with the frame size; false refuses the size.
    virtual bool Prepare(std::int32_t width, std::int32_t height) = 0;
};

// Makes a library's state for a new instance; null when it cannot (a model
// missing or unreadable), which makes Init fail. May throw: the caller catches.
using StateFactory = std::unique_ptr<EffectState> (*)(const std::string& pluginsDir);

struct Instance {
    std::string pluginsDir;  // "<home>/plugins/", where models and configuration live
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t frameBytes = 0;  // non-zero once Create has succeeded
    std::unique_ptr<EffectState> state;  // null for a library without one
};

// A new instance, or null when it could not be made. With a factory, its
// state is made first and a null state fails the whole call. Never throws.
void* NewInstance(const std::string& pluginsDir, StateFactory factory = nullptr);

// Sizes the instance (and prepares its state); 1 on success, 0 for an unknown
// instance, a bad size, a state that refuses the size or an instance already
// sized (a new size needs a new instance).
std::int32_t CreateInstance(void* handle, std::int32_t width, std::int32_t height);

// Forgets and frees the instance; 1 on success, 0 for an unknown one.
std::int32_t DestroyInstance(void* handle);

// Runs fn(instance) under the table's lock when handle is a live, sized
// instance and returns its result; 0 otherwise. The lock keeps a Destroy on
// another thread from freeing the instance under a frame in progress.
std::mutex& TableLock();
Instance* FindSizedLocked(void* handle);

template <typename Fn>
std::int32_t WithSizedInstance(void* handle, Fn&& fn) noexcept {
    try {
        std::lock_guard<std::mutex> lock(TableLock());
        Instance* instance = FindSizedLocked(handle);
        if (instance == nullptr) return 0;
        return fn(*instance);
    } catch (...) {
        return 0;
    }
}

// Copies one frame; 0 when either pointer is null or they are the same buffer.
std::int32_t CopyFrame(const Instance& instance, const std::uint8_t* src, std::uint8_t* dst);

}  // namespace effectlib
