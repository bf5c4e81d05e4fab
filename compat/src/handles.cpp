// The process-wide handle table.
#include "handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "guard.h"
#include "test_hooks.h"

namespace compat {

namespace {

// Values start well above null and step by 4, like kernel handles, and are
// never handed out twice, so a stale value is always detected.
constexpr std::uintptr_t kFirstHandle = 0x1000;
constexpr std::uintptr_t kHandleStep = 4;

struct HandleTable {
    std::mutex mutex;
    std::uintptr_t next = kFirstHandle;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> entries;
    // Handles per object, so OnClose runs when the last one goes.
    std::unordered_map<const KernelObject*, std::size_t> refs;
};

// Never destroyed: handles may still be closed from other libraries' static
// destructors at process exit.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    if (!object) return nullptr;
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.next > UINTPTR_MAX - kHandleStep) return nullptr;  // exhausted; not reachable in practice
    const std::uintptr_t value = t.next;
    auto& refs = t.refs[object.get()];
    t.entries.emplace(value, std::move(object));
    ++refs;
    t.next += kHandleStep;
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == t.entries.end() ? nullptr : it->second;
}

std::size_t LiveHandleCountForTesting() {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.entries.size();
}

}  // namespace compat

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        compat::HandleTable& t = compat::Table();
        std::shared_ptr<compat::KernelObject> object;
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            const auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(hObject));
            if (it == t.entries.end()) return compat::SetError(ERROR_INVALID_HANDLE), FALSE;
            object = std::move(it->second);
            t.entries.erase(it);
            const auto ref = t.refs.find(object.get());
            if (ref != t.refs.end() && --ref->second == 0) {
                t.refs.erase(ref);
                last = true;
            }
        }
        // Outside the lock: a device joins its reader thread here, and that
        // thread may itself look handles up.
        if (last) object->OnClose();
        return TRUE;
    });
}
