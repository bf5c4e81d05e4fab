#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "HostProcess.h"
#include "linux_paths.h"
#include "linux_text.h"
#include "local_sockets.h"

namespace hostproc {

namespace {

sigset_t stopSignals;
std::string plugin;

}  // namespace

const char* const kPluginHelp = "plug-in library (default: <home>/SmartCamera.so)";

bool SetUp(const std::string& home, const std::string& pluginFile) {
    if (!home.empty()) setenv("SMARTCAM_HOME", home.c_str(), 1);
    plugin = pluginFile.empty() ? compat::HomeDir() + "/SmartCamera.so" : pluginFile;

    // Every thread started from here on inherits the mask, so only the wait
    // takes the stop signals.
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
        return false;
    }
    return true;
}

HMODULE LoadManager() { return LoadLibraryW(L"OrvPluginsManager.dll"); }

HMODULE LoadPlugin() { return LoadLibraryW(compat::ToWide(plugin).c_str()); }

std::string PluginName() { return plugin; }

// SIGINT or SIGTERM is the stop request.
void WaitForStopRequest(double runForSeconds) {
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

}  // namespace hostproc
