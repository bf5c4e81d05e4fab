/*
 * Builds a scratch installation on first use, publishes its paths through environment variables,
 * and holds the one plug-in object. Plugin() calls PrivateHome() first, so the variables are set
 * before the constructor runs.
 */
#include "FuzzSupport.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "plugin/SmartCameraPlugin.h"

namespace fuzz {
namespace {

std::string root;

// The error_code overload reports failure without throwing; an exception leaving an exit handler
// would terminate the process.
void RemoveRoot() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
}

}  // namespace

const std::string& PrivateHome() {
    static const std::string home = [] {
        // mkdtemp replaces the six X's in place, so the pattern must be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "smartcam-fuzz.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
        root = pattern;
        // Registered after root is constructed, so the handler runs before root is destroyed.
        std::atexit(RemoveRoot);
        const std::string homeDir = root + "/home";
        std::filesystem::create_directories(homeDir + "/plugins");
        std::filesystem::create_directories(root + "/state");
        std::filesystem::create_directories(root + "/run");
        setenv("SMARTCAM_HOME", homeDir.c_str(), 1);
        setenv("SMARTCAM_RUN_DIR", (root + "/run").c_str(), 1);
        setenv("SMARTCAM_STATE_DIR", (root + "/state").c_str(), 1);
        // Every refused input writes a line; millions of them say nothing.
        setenv("SMARTCAM_LOG", "/dev/null", 1);
        setenv("SMARTCAM_TELEMETRY", "/dev/null", 1);
        unsetenv("SMARTCAM_REGISTRY");
        return homeDir;
    }();
    return home;
}

SmartCameraPlugin& Plugin() {
    static SmartCameraPlugin* const plugin = [] {
        PrivateHome();
        return new SmartCameraPlugin();
    }();
    return *plugin;
}

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::fflush(stderr);
    // The trap skips exit handlers, so the scratch folder stays on disk.
    __builtin_trap();
}

}  // namespace fuzz
