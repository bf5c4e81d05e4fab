#include <windows.h>

#include <cmath>
#include <iostream>

#include "HostFiles.h"
#include "HostProcess.h"

namespace hostproc {

namespace {

// Set by Ctrl+C, Ctrl+Break or the console closing.
HANDLE stopEvent = nullptr;

std::wstring FullPath(const std::wstring& path) {
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (written == 0 || written >= n) return path;
    full.resize(written);
    return full;
}

std::wstring widePlugin;

}  // namespace

const char* const kPluginHelp = "plug-in library (default: <home>\\SmartCamera.dll)";

bool SetUp(const std::string& home, const std::string& pluginFile) {
    // Options arrive in the ANSI code page, as the C run-time hands them over.
    std::wstring wideHome;
    if (!winhost::AnsiToWide(home, wideHome) || !winhost::AnsiToWide(pluginFile, widePlugin)) {
        std::cerr << "smartcam-host: unreadable option text\n";
        return false;
    }
    if (!wideHome.empty()) SetEnvironmentVariableW(L"SMARTCAM_HOME", FullPath(wideHome).c_str());
    widePlugin = widePlugin.empty() ? winhost::HomeFolder() + L"\\SmartCamera.dll" : FullPath(widePlugin);

    stopEvent = winhost::ConsoleStopEvent();
    if (stopEvent == nullptr) {
        std::cerr << "smartcam-host: cannot set up the stop request (error " << GetLastError() << ")\n";
        return false;
    }
    return true;
}

HMODULE LoadManager() {
    // Beside the executable, as the plug-in looks for it.
    const std::wstring exe = winhost::ExecutablePath();
    const std::wstring managerPath = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"OrvPluginsManager.dll";
    return LoadLibraryW(managerPath.c_str());
}

// Its own dependencies are looked for beside the plug-in first.
HMODULE LoadPlugin() { return LoadLibraryExW(widePlugin.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH); }

std::string PluginName() { return winhost::WideToUtf8Lossy(widePlugin); }

void WaitForStopRequest(double runForSeconds) {
    DWORD timeoutMs = INFINITE;
    if (runForSeconds >= 0) {
        // INFINITE itself is no time-out: longer runs are capped just below it.
        const double ms = std::ceil(runForSeconds * 1000.0);
        timeoutMs = ms >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(ms);
    }
    WaitForSingleObject(stopEvent, timeoutMs);
}

}  // namespace hostproc
