// Library entry: the registration table, the two exports, and the attach /
// detach handling that hands the table to the host's plug-in manager.
#include <string>

#include "OrvPlugin.h"
#include "Win32.h"
#include "base/Handles.h"
#include "plugin/SmartCameraPlugin.h"

namespace {

// Built at library load, before the entry point runs.
const std::wstring MANAGER_LIBRARY_NAME = L"OrvPluginsManager.dll";
const std::string PLUGIN_NAME = "kxa.plugin.smartcamera";

// The second record, with an empty name and no creator, ends the table.
const PluginRegistration registrationTable[2] = {
    {PLUGIN_NAME, CreateSmartCameraPlugin},
    {std::string(), {}},
};

constexpr DWORD PATH_BUFFER_CHARS = 260;

// The manager library: already loaded in the process, or loaded here from
// the host executable's folder, in which case the reference taken here is
// freed again when the record goes.
struct ManagerLibrary {
    HMODULE module = nullptr;
    ModuleHandle loadedHere;
};

ManagerLibrary FindManagerLibrary() {
    ManagerLibrary manager;
    manager.module = GetModuleHandleW(MANAGER_LIBRARY_NAME.c_str());
    if (manager.module != nullptr) return manager;

    wchar_t folder[PATH_BUFFER_CHARS] = {};
    if (GetModuleFileNameW(nullptr, folder, PATH_BUFFER_CHARS) == 0) return manager;
    // Only a path that really had a file name part is a folder to look in.
    if (PathCchRemoveFileSpec(folder, PATH_BUFFER_CHARS) != S_OK) return manager;
    const std::wstring path = std::wstring(folder) + L"\\" + MANAGER_LIBRARY_NAME;
    manager.module = LoadLibraryW(path.c_str());
    manager.loadedHere.Reset(manager.module);
    return manager;
}

}  // namespace

extern "C" PLUGIN_EXPORT bool InitializePluginModule(void* /*module*/) { return true; }

extern "C" PLUGIN_EXPORT void UninitializePluginModule() {}

namespace {

bool RegisterWithManager(HMODULE self) {
    ManagerLibrary manager = FindManagerLibrary();
    if (manager.module == nullptr) return false;
    bool result = false;
    if (auto registerPlugin = ProcAddress<PFN_RegisterPlugin>(manager.module, "RegisterPlugin")) {
        registerPlugin(&registrationTable[0]);
        result = InitializePluginModule(self);
    }
    return result;
}

bool UnregisterFromManager() {
    ManagerLibrary manager = FindManagerLibrary();
    if (manager.module == nullptr) return false;
    bool result = false;
    if (auto unregisterPlugin = ProcAddress<PFN_UnRegisterPlugin>(manager.module, "UnRegisterPlugin")) {
        unregisterPlugin(&registrationTable[0]);
        UninitializePluginModule();
        result = true;
    }
    return result;
}

}  // namespace

extern "C" PLUGIN_ENTRY BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            return RegisterWithManager(module) ? TRUE : FALSE;
        case DLL_PROCESS_DETACH:
            UnregisterFromManager();
            return TRUE;
        default:
            return TRUE;
    }
}
