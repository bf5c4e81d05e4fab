// The host process stand-in: runs the IPC router, loads the plug-in manager
// and the plug-in through the Win32 layer, creates the plug-in object and
// starts it; prints every notice the plug-in sends to the host.
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <CLI/CLI.hpp>

#include "HostMessages.h"
#include "IPCMessage.h"
#include "OrvPlugin.h"
#include "linux_paths.h"
#include "linux_text.h"
#include "local_sockets.h"
#include "win32compat.h"

namespace {

constexpr const char* PLUGIN_NAME = "kxa.plugin.smartcamera";

constexpr int EXIT_SETUP_FAILED = 2;
constexpr int EXIT_START_FAILED = 3;

void PrintNotice(TagIPCMessageItem& item) {
    static std::mutex outputMutex;
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << "notice " << item.msgId << ' ' << NoticeName(item.msgId) << ' ' << IPCMessageToJson(item)
              << std::endl;
}

// Waits for SIGINT/SIGTERM, or for the given time when it is not negative.
void WaitForStopRequest(const sigset_t& stopSignals, double runForSeconds) {
    if (runForSeconds < 0) {
        int signal = 0;
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        return;
    }
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const double whole = std::floor(runForSeconds);
    deadline.tv_sec += static_cast<time_t>(whole);
    deadline.tv_nsec += static_cast<long>((runForSeconds - whole) * 1e9);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec left {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) return;
        if (sigtimedwait(&stopSignals, nullptr, &left) >= 0) return;
        if (errno == EAGAIN) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Host process stand-in: loads and runs the smart-camera plug-in."};
    std::string home;
    std::string pluginFile;
    double runFor = -1;
    app.add_option("--home", home, "installation folder (default: the executable's folder)");
    app.add_option("--plugin", pluginFile, "plug-in library (default: <home>/SmartCamera.so)");
    app.add_option("--run-for", runFor, "stop after this many seconds")->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    if (!home.empty()) setenv("SMARTCAM_HOME", home.c_str(), 1);
    if (pluginFile.empty()) pluginFile = compat::HomeDir() + "/SmartCamera.so";

    // Every thread started from here on inherits the mask, so only the wait
    // below takes the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // A run folder another user can reach is not used at all: the plug-in
    // would meet their device socket there and the router would put our
    // pipe where they can swap it.
    std::string runDirProblem;
    if (!compat::CheckRunDir(runDirProblem)) {
        std::cerr << "smartcam-host: " << runDirProblem << "\n";
        return EXIT_SETUP_FAILED;
    }

    IPCMessageRouter router(HOST_PIPE_NAME);
    router.RegisterLocal(HOST_MODULE_CODE, PrintNotice);
    if (!router.Start()) {
        std::cerr << "smartcam-host: cannot start the IPC router (is another host running?)\n";
        return EXIT_SETUP_FAILED;
    }

    HMODULE manager = LoadLibraryW(L"OrvPluginsManager.dll");
    if (manager == nullptr) {
        std::cerr << "smartcam-host: cannot load OrvPluginsManager (error " << GetLastError() << ")\n";
        return EXIT_SETUP_FAILED;
    }
    auto findPlugin = reinterpret_cast<PFN_FindPlugin>(GetProcAddress(manager, "FindPlugin"));

    HMODULE pluginModule = LoadLibraryW(compat::ToWide(pluginFile).c_str());
    if (pluginModule == nullptr) {
        std::cerr << "smartcam-host: cannot load the plug-in " << pluginFile << " (error " << GetLastError() << ")\n";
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
                WaitForStopRequest(stopSignals, runFor);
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
