// The host process stand-in on Windows: runs the IPC router on the named
// pipe, loads the plug-in manager and the plug-in, creates the plug-in object
// and starts it; prints every notice the plug-in sends to the host. Options,
// output and exit codes are the Linux stand-in's.
#include <windows.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <CLI/CLI.hpp>

#include "HostFiles.h"
#include "HostMessages.h"
#include "IPCMessage.h"
#include "OrvPlugin.h"

namespace {

constexpr const char* PLUGIN_NAME = "kxa.plugin.smartcamera";

constexpr int EXIT_SETUP_FAILED = 2;
constexpr int EXIT_START_FAILED = 3;

// Set by Ctrl+C, Ctrl+Break or the console closing.
HANDLE stopEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            SetEvent(stopEvent);
            return TRUE;
        default:
            return FALSE;
    }
}

void PrintNotice(TagIPCMessageItem& item) {
    static std::mutex outputMutex;
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << "notice " << item.msgId << ' ' << NoticeName(item.msgId) << ' ' << IPCMessageToJson(item)
              << std::endl;
}

// Waits for a stop request, or for the given time when it is not negative.
void WaitForStopRequest(double runForSeconds) {
    DWORD timeoutMs = INFINITE;
    if (runForSeconds >= 0) {
        // INFINITE itself is no time-out: longer runs are capped just below it.
        const double ms = std::ceil(runForSeconds * 1000.0);
        timeoutMs = ms >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(ms);
    }
    WaitForSingleObject(stopEvent, timeoutMs);
}

template <class Fn>
Fn LookUp(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::wstring FullPath(const std::wstring& path) {
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (written == 0 || written >= n) return path;
    full.resize(written);
    return full;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Host process stand-in: loads and runs the smart-camera plug-in."};
    std::string home;
    std::string pluginFile;
    double runFor = -1;
    app.add_option("--home", home, "installation folder (default: the executable's folder)");
    app.add_option("--plugin", pluginFile, "plug-in library (default: <home>\\SmartCamera.dll)");
    app.add_option("--run-for", runFor, "stop after this many seconds")->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    // Options arrive in the ANSI code page, as the C run-time hands them over.
    std::wstring wideHome;
    std::wstring widePlugin;
    if (!winhost::AnsiToWide(home, wideHome) || !winhost::AnsiToWide(pluginFile, widePlugin)) {
        std::cerr << "smartcam-host: unreadable option text\n";
        return EXIT_SETUP_FAILED;
    }
    if (!wideHome.empty()) SetEnvironmentVariableW(L"SMARTCAM_HOME", FullPath(wideHome).c_str());
    widePlugin = widePlugin.empty() ? winhost::HomeFolder() + L"\\SmartCamera.dll" : FullPath(widePlugin);

    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent == nullptr || !SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
        std::cerr << "smartcam-host: cannot set up the stop request (error " << GetLastError() << ")\n";
        return EXIT_SETUP_FAILED;
    }

    IPCMessageRouter router(HOST_PIPE_NAME);
    router.RegisterLocal(HOST_MODULE_CODE, PrintNotice);
    if (!router.Start()) {
        std::cerr << "smartcam-host: cannot start the IPC router (is another host running?)\n";
        return EXIT_SETUP_FAILED;
    }

    // Beside the executable, as the plug-in looks for it.
    const std::wstring exe = winhost::ExecutablePath();
    const std::wstring managerPath = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"OrvPluginsManager.dll";
    HMODULE manager = LoadLibraryW(managerPath.c_str());
    if (manager == nullptr) {
        std::cerr << "smartcam-host: cannot load OrvPluginsManager (error " << GetLastError() << ")\n";
        return EXIT_SETUP_FAILED;
    }
    auto findPlugin = LookUp<PFN_FindPlugin>(manager, "FindPlugin");

    // Its own dependencies are looked for beside the plug-in first.
    HMODULE pluginModule = LoadLibraryExW(widePlugin.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (pluginModule == nullptr) {
        std::cerr << "smartcam-host: cannot load the plug-in " << winhost::WideToUtf8Lossy(widePlugin) << " (error "
                  << GetLastError() << ")\n";
        FreeLibrary(manager);
        return EXIT_SETUP_FAILED;
    }

    int exitCode = 0;
    {
        const PluginRegistration* registration = findPlugin ? findPlugin(PLUGIN_NAME) : nullptr;
        std::shared_ptr<OrvPlugin> plugin;
        if (registration != nullptr && registration->creator) plugin = registration->creator();
        if (!plugin) {
            std::cerr << "smartcam-host: no plug-in registered as " << PLUGIN_NAME << "\n";
            exitCode = EXIT_SETUP_FAILED;
        } else {
            plugin->Init(nullptr);
            if (plugin->Start()) {
                WaitForStopRequest(runFor);
            } else {
                std::cerr << "smartcam-host: the plug-in did not start\n";
                exitCode = EXIT_START_FAILED;
            }
            plugin->Stop();
            plugin->UnInit();
        }
        // The object's control block lives in the plug-in: release it first.
    }
    FreeLibrary(pluginModule);
    // Everything the plug-in posted before it went away is printed.
    router.Drain();
    router.Stop();
    FreeLibrary(manager);
    return exitCode;
}
