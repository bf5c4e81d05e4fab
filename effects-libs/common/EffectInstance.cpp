/*
 * Hands out opaque handles to effect instances and looks each one up in a table of live pointers
 * before using it. NewInstance makes an instance without a frame size, CreateInstance gives it
 * one, and DestroyInstance frees it; a frameBytes of zero marks the stage before sizing. TableLock
 * guards the table and the sizing, and these three calls turn exceptions into null or 0.
 */
#include "EffectInstance.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_set>

namespace effectlib {

namespace {

constexpr std::size_t BYTES_PER_PIXEL = 3;
// The plug-in computes width * height * 3 in 32-bit signed arithmetic.
constexpr std::size_t MAX_FRAME_BYTES = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Pointers handed out by NewInstance and not destroyed yet. A handle is only
// dereferenced after it was found here. The table goes with the library when
// it is unloaded; no call can reach it after that.
std::unordered_set<Instance*>& Live() {
    static std::unordered_set<Instance*> live;
    return live;
}

// The caller must hold TableLock. The handle is only compared as a pointer value here, so a stale
// one simply is not found.
Instance* FindLocked(void* handle) {
    if (handle == nullptr) return nullptr;
    auto& live = Live();
    const auto it = live.find(static_cast<Instance*>(handle));
    return it == live.end() ? nullptr : *it;
}

}  // namespace

std::mutex& TableLock() {
    static std::mutex lock;
    return lock;
}

std::size_t FrameBytes(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return 0;
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    // Dividing the limit avoids overflowing the product: for a height of 1080, widths up to
    // 2147483647 / 3 / 1080 = 662803 pass.
    if (w > MAX_FRAME_BYTES / BYTES_PER_PIXEL / h) return 0;
    return w * h * BYTES_PER_PIXEL;
}

void* NewInstance(const std::string& pluginsDir, StateFactory factory) {
    try {
        auto instance = std::make_unique<Instance>();
        instance->pluginsDir = pluginsDir;
        if (factory != nullptr) {
            instance->state = factory(pluginsDir);
            if (!instance->state) return nullptr;
        }
        std::lock_guard<std::mutex> lock(TableLock());
        // Insert before release: if the insertion throws, the unique_ptr still frees the instance.
        Live().insert(instance.get());
        return instance.release();
    } catch (...) {
        return nullptr;
    }
}

std::int32_t CreateInstance(void* handle, std::int32_t width, std::int32_t height) {
    try {
        std::lock_guard<std::mutex> lock(TableLock());
        Instance* instance = FindLocked(handle);
        if (instance == nullptr || instance->frameBytes != 0) return 0;
        const std::size_t bytes = FrameBytes(width, height);
        if (bytes == 0) return 0;
        // A failed Prepare leaves frameBytes at zero, so the handle stays unsized and
        // CreateInstance may be called again.
        if (instance->state && !instance->state->Prepare(width, height)) return 0;
        instance->width = width;
        instance->height = height;
        instance->frameBytes = bytes;
        return 1;
    } catch (...) {
        return 0;
    }
}

std::int32_t DestroyInstance(void* handle) {
    try {
        // Declared outside the locked block so that the instance is destroyed after the lock is
        // released.
        std::unique_ptr<Instance> owned;
        {
            std::lock_guard<std::mutex> lock(TableLock());
            Instance* instance = FindLocked(handle);
            if (instance == nullptr) return 0;
            Live().erase(instance);
            owned.reset(instance);
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

// Call with TableLock held, and keep it while using the result, since DestroyInstance can free the
// instance once it is released.
Instance* FindSizedLocked(void* handle) {
    Instance* instance = FindLocked(handle);
    return (instance == nullptr || instance->frameBytes == 0) ? nullptr : instance;
}

std::int32_t CopyFrame(const Instance& instance, const std::uint8_t* src, std::uint8_t* dst) {
    if (src == nullptr || dst == nullptr || src == dst) return 0;
    std::memcpy(dst, src, instance.frameBytes);
    return 1;
}

}  // namespace effectlib
