// Loading and binding of the effect libraries (as EffectTable.h describes
// them), and the calls into their instances. Nothing here logs but a library
// the loader refused to load: the callers decide what a 0 means to them.
#include "effects/AlgoLibManager.h"

#include <string>

#include "KxFileUtil.h"
#include "base/Handles.h"
#include "base/NoThrow.h"
#include "base/PluginLog.h"
#include "base/RegularFile.h"
#include "base/TextConvert.h"
#include "effects/EffectTable.h"

namespace {

constexpr const wchar_t* BACK_CONFIG_FILE = L"config_backgroud_replace.xml";

// The background library reads its configuration itself; the plug-in only
// makes sure it is a file there that opens for reading, shared with readers
// and writers (a folder or a FIFO of that name is not one). By its wide path:
// a narrow name would go through the ANSI code page on Windows.
bool ConfigOpensForReading(const std::wstring& path) { return IsRegularFile(path); }

// The loader's UTF-8 text for a wide log line; empty when it does not convert.
std::wstring FromUtf8(const char* text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 1) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n) != n) return std::wstring();
    wide.resize(static_cast<std::size_t>(n - 1));
    return wide;
}

// Loads and binds one library and makes its instance; a want of memory
// for a path, or a library that lets an exception out, passes through.
std::int32_t Activate(AlgoLibManager& manager, const EffectRow* lib, std::int32_t width, std::int32_t height) {
    HMODULE& hModule = manager.hModule;
    std::int32_t& createResult = manager.createResult;
    AlgoLibEntry& entry = manager.*(lib->entry);
    createResult = 0;

    std::wstring libraryPath;
    FileInfo::GetSelfFullFilePath(libraryPath, lib->libraryPath);
    hModule = LoadLibraryExW(libraryPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (hModule == nullptr) {
        // Refused because another account could have changed the code: the
        // one failure here worth a line of its own, with the loader's reason.
        const DWORD error = GetLastError();
        const char* why = GetLoadRefusalText();
        if (error == ERROR_ACCESS_DENIED && why != nullptr && why[0] != '\0')
            PluginLog(LOG_ERROR, "AlgoLibManager::ActivateAlgo", L"Effect library refused: ", FromUtf8(why));
        return 0;
    }

    entry.pfnInit = ProcAddress<PFN_AlgoInit>(hModule, lib->exports.init);
    if (entry.pfnInit == nullptr) return 0;

    std::wstring widePluginsDir;
    FileInfo::GetSelfFullFilePath(widePluginsDir, L"plugins\\");
    if (lib->needsConfig && !ConfigOpensForReading(widePluginsDir + BACK_CONFIG_FILE)) return 0;
    // The library opens its files by this narrow name: the host's ANSI
    // form, which a library built for narrow paths expects, wherever
    // that names the folder exactly; for a folder outside the ANSI code
    // page (which the ANSI form would mangle) UTF-8, which our libraries
    // take when the name is not ANSI. On Linux both are UTF-8.
    std::string pluginsDir = WideToAnsiExact(widePluginsDir);
    if (pluginsDir.empty()) pluginsDir = WideToUtf8(widePluginsDir);

    entry.handle = entry.pfnInit(pluginsDir);
    if (entry.handle == nullptr) return 0;

    entry.pfnCreate = ProcAddress<PFN_AlgoCreate>(hModule, lib->exports.create);
    if (entry.pfnCreate == nullptr) return 0;
    createResult = entry.pfnCreate(entry.handle, width, height, 1);

    entry.pfnFrameProcess = ProcAddress<FARPROC>(hModule, lib->exports.frameProcess);
    if (entry.pfnFrameProcess == nullptr) return 0;
    entry.pfnDestroy = ProcAddress<PFN_AlgoDestroy>(hModule, lib->exports.destroy);
    if (entry.pfnDestroy == nullptr) return 0;
    return createResult;
}

}  // namespace

std::int32_t AlgoLibManager::ActivateAlgo(std::int32_t algoType, std::int32_t width, std::int32_t height) {
    const EffectRow* lib = EffectOf(algoType);
    if (lib == nullptr) return 0;
    // Anything thrown is an activation that did not happen.
    std::int32_t result = 0;
    NoThrow([&] { result = Activate(*this, lib, width, height); });
    return result;
}

std::int32_t AlgoLibManager::DeactivateAlgo(std::int32_t algoType) {
    const EffectRow* lib = EffectOf(algoType);
    if (lib == nullptr) return 0;
    AlgoLibEntry& entry = this->*(lib->entry);
    std::int32_t result = 0;
    // A library that was never bound has no Destroy to call; the handle is
    // forgotten all the same, as after a failed Destroy.
    // A Destroy that throws counts as one that failed.
    if (entry.pfnDestroy != nullptr) NoThrow([&] { result = entry.pfnDestroy(entry.handle); });
    entry.handle = nullptr;
    return result;
}

std::int32_t AlgoLibManager::DeactivateAllAlgos(bool* activeFlags) {
    if (activeFlags == nullptr) return 0;
    std::int32_t result = 0;
    for (const AlgoType type : DEACTIVATION_ORDER) {
        if (!activeFlags[type]) continue;
        result = DeactivateAlgo(type);
        activeFlags[type] = false;
    }
    return result;
}

std::int32_t AlgoLibManager::ProcessBack(std::uint8_t* src, std::uint8_t* dst, std::int32_t noPicture,
                                         std::uint8_t* backImg, std::int32_t flag) {
    if (back.pfnFrameProcess == nullptr) return 0;
    const auto process = FromProc<PFN_FrameProcessBack>(back.pfnFrameProcess);
    std::int32_t result = 0;
    NoThrow([&] { result = process(back.handle, src, dst, noPicture, backImg, flag); });
    return result;
}

namespace {

std::int32_t CallFrameProcess(const AlgoLibEntry& entry, std::uint8_t* src, std::uint8_t* dst) {
    if (entry.pfnFrameProcess == nullptr) return 0;
    const auto process = FromProc<PFN_FrameProcess>(entry.pfnFrameProcess);
    std::int32_t result = 0;
    NoThrow([&] { result = process(entry.handle, src, dst); });
    return result;
}

}  // namespace

std::int32_t AlgoLibManager::ProcessShadow(std::uint8_t* src, std::uint8_t* dst) {
    return CallFrameProcess(shadow, src, dst);
}

std::int32_t AlgoLibManager::ProcessPlain(std::int32_t algoType, std::uint8_t* src, std::uint8_t* dst) {
    const EffectRow* effect = EffectOf(algoType);
    if (effect == nullptr || effect->backgroundStage) return 0;
    return CallFrameProcess(this->*(effect->entry), src, dst);
}

std::int32_t AlgoLibManager::ProcessCorrect(std::uint8_t* src, std::uint8_t* dst) {
    return CallFrameProcess(correct, src, dst);
}
