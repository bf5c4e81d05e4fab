// The host process stand-in: runs the IPC router, loads the plug-in manager
// and the plug-in, creates the plug-in object and starts it; prints every
// notice the plug-in sends to the host. The same options, output and exit
// codes on every system (main_posix.cpp, main_win.cpp do the rest).
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <CLI/CLI.hpp>

#include "HostMessages.h"
#include "HostProcess.h"
#include "IPCMessage.h"
#include "OrvPlugin.h"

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

template <class Fn>
Fn LookUp(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Host process stand-in: loads and runs the smart-camera plug-in."};
    std::string home;
    std::string pluginFile;
    double runFor = -1;
    app.add_option("--home", home, "installation folder (default: the executable's folder)");
    app.add_option("--plugin", pluginFile, hostproc::kPluginHelp);
    app.add_option("--run-for", runFor, "stop after this many seconds")->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    if (!hostproc::SetUp(home, pluginFile)) return EXIT_SETUP_FAILED;

    IPCMessageRouter router(HOST_PIPE_NAME);
    router.RegisterLocal(HOST_MODULE_CODE, PrintNotice);
    if (!router.Start()) {
        std::cerr << "smartcam-host: cannot start the IPC router (is another host running?)\n";
        return EXIT_SETUP_FAILED;
    }

    HMODULE manager = hostproc::LoadManager();
    if (manager == nullptr) {
        std::cerr << "smartcam-host: cannot load OrvPluginsManager (error " << GetLastError() << ")\n";
        return EXIT_SETUP_FAILED;
    }
    auto findPlugin = LookUp<PFN_FindPlugin>(manager, "FindPlugin");

    HMODULE pluginModule = hostproc::LoadPlugin();
    if (pluginModule == nullptr) {
        std::cerr << "smartcam-host: cannot load the plug-in " << hostproc::PluginName() << " (error " << GetLastError()
                  << ")\n";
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
                hostproc::WaitForStopRequest(runFor);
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
