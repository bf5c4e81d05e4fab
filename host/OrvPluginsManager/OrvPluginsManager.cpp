// The host's plug-in manager: keeps the registration tables that plug-ins
// hand over while they are attached, by address, and finds a registration by
// name for the host. RegisterPlugin and UnRegisterPlugin run inside a
// plug-in's DllMain under the loader's serialisation, so they take only this
// library's own lock and never call back into the loader.
#include <algorithm>
#include <mutex>
#include <vector>

#include "OrvPlugin.h"

#ifdef _WIN32
#define ORV_EXPORT extern "C" __declspec(dllexport)
#else
#define ORV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// A table ends at its record with an empty name; a table that lacks one is a
// plug-in bug, and the walk stops here rather than reading past its end forever.
constexpr std::size_t kMaxRecordsPerTable = 1024;

struct TableRegistry {
    std::mutex mutex;
    std::vector<const PluginRegistration*> tables;  // in registration order
};

TableRegistry& Tables() {
    static TableRegistry registry;
    return registry;
}

}  // namespace

ORV_EXPORT void RegisterPlugin(const PluginRegistration* table) {
    if (table == nullptr) return;
    try {
        TableRegistry& registry = Tables();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (std::find(registry.tables.begin(), registry.tables.end(), table) == registry.tables.end())
            registry.tables.push_back(table);
    } catch (...) {
        // Out of memory: the plug-in stays unregistered, the host cannot find it.
    }
}

ORV_EXPORT void UnRegisterPlugin(const PluginRegistration* table) {
    if (table == nullptr) return;
    TableRegistry& registry = Tables();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.tables.erase(std::remove(registry.tables.begin(), registry.tables.end(), table),
                          registry.tables.end());
}

ORV_EXPORT const PluginRegistration* FindPlugin(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    TableRegistry& registry = Tables();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const PluginRegistration* table : registry.tables) {
        for (std::size_t i = 0; i < kMaxRecordsPerTable && !table[i].name.empty(); ++i) {
            if (table[i].name == name) return &table[i];
        }
    }
    return nullptr;
}

ORV_EXPORT unsigned OrvRegisteredTableCount() {
    TableRegistry& registry = Tables();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return static_cast<unsigned>(registry.tables.size());
}
