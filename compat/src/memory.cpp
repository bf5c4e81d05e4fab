// Blocks the layer allocates for callers, and their release calls.
#include "memory.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "errors.h"
#include "guard.h"
#include "win32compat.h"

namespace compat {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<void*, AllocKind> blocks;
};

// Never destroyed, so a release from a late static destructor still works.
Registry& Blocks() {
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

void* AllocateForCaller(std::size_t bytes, AllocKind kind) {
    void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (block == nullptr) return nullptr;
    try {
        Registry& r = Blocks();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.blocks.emplace(block, kind);
    } catch (...) {
        std::free(block);
        return nullptr;
    }
    return block;
}

bool FreeForCaller(void* block, AllocKind kind) {
    if (block == nullptr) return false;
    {
        Registry& r = Blocks();
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.blocks.find(block);
        if (it == r.blocks.end() || it->second != kind) return false;
        r.blocks.erase(it);
    }
    std::free(block);
    return true;
}

}  // namespace compat

// Returns NULL on success; on failure the block itself, with the last error
// set, as Windows does.
extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    return compat::Guarded<HLOCAL>(hMem, [&]() -> HLOCAL {
        if (hMem == nullptr) return nullptr;
        if (!compat::FreeForCaller(hMem, compat::AllocKind::Local)) return compat::SetError(ERROR_INVALID_HANDLE), hMem;
        return nullptr;
    });
}

extern "C" void WINAPI WTSFreeMemory(PVOID pMemory) {
    // No result to report: an unknown block is left alone.
    compat::Guarded([&] {
        if (pMemory != nullptr) compat::FreeForCaller(pMemory, compat::AllocKind::Wts);
    });
}
