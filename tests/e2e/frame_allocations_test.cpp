// In steady state the frame path allocates nothing of frame size: the
// plug-in object in this process, every effect on with the pass-through
// libraries, against the driver stand-in over its device socket. Every
// heap allocation of this process goes through the allocator below, which
// counts those of 64 KiB and more while a window of frames passes.
#include <gtest/gtest.h>
#include <execinfo.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KxFileUtil.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/AllocationHook.h"
#include "support/ChildProcess.h"
#include "support/TempEnv.h"
#include "test_hooks.h"

namespace {

constexpr std::size_t kLarge = 64 * 1024;
constexpr int kSiteFrames = 24;
constexpr int kMaxSites = 8;

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> largeAllocations{0};
// Where the first few counted allocations came from, for the failure message.
void* siteFrames[kMaxSites][kSiteFrames];
int siteDepth[kMaxSites];
std::atomic<int> sites{0};
thread_local bool inHook = false;
// Where the probe allocation goes, so it cannot be left out.
std::uint8_t* volatile probe = nullptr;

void NoteLarge(std::size_t n) {
    if (n < kLarge || !counting.load(std::memory_order_relaxed) || inHook) return;
    largeAllocations.fetch_add(1, std::memory_order_relaxed);
    const int slot = sites.fetch_add(1, std::memory_order_relaxed);
    if (slot >= kMaxSites) return;
    inHook = true;
    siteDepth[slot] = ::backtrace(siteFrames[slot], kSiteFrames);
    inHook = false;
}

}  // namespace

void SeenAllocation(std::size_t n) { NoteLarge(n); }

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string STAGE = SMARTCAM_STAGE_DIR;
const std::wstring SID = L"S-1-22-1-1";
constexpr int kWarmUpFrames = 30;
constexpr int kCountedFrames = 60;

struct Format {
    const char* name;
    const char* option;
    const char* size;
};
void PrintTo(const Format& f, std::ostream* out) { *out << f.name; }

// Both unused where a sanitizer owns the allocator and the test is skipped.
[[maybe_unused]] std::string Sites() {
    std::string text;
    const int n = std::min(sites.load(), kMaxSites);
    for (int i = 0; i < n; ++i) {
        text += "allocation " + std::to_string(i + 1) + ":\n";
        char** names = ::backtrace_symbols(siteFrames[i], siteDepth[i]);
        for (int f = 0; f < siteDepth[i]; ++f) text += std::string("  ") + (names ? names[f] : "?") + "\n";
        std::free(names);
    }
    return text;
}

[[maybe_unused]] bool Connectable(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Frames the driver stand-in got back processed, from its stats line.
std::uint64_t FramesOut(const ChildProcess& driver) {
    std::uint64_t out = 0;
    for (const std::string& line : driver.Out()) {
        unsigned long long in = 0, o = 0;
        if (std::sscanf(line.c_str(), "stats in=%llu out=%llu", &in, &o) == 2) out = o;
    }
    return out;
}

class FrameAllocationsTest : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        compat::SetSessionSourceForTesting(
            [] { return std::vector<compat::SessionRecord>{{1, L"Console", WTSActive, true, 1, true}}; });
        compat::SetTokenPrivilegeForTesting(1);
        // The installation with the pass-through effect libraries in plugins/.
        const fs::path home = env.Path("fxhome");
        const fs::path copies = fs::path(SMARTCAM_FIXTURES_DIR) / "effects" / "copy" / "plugins";
        fs::create_directories(home / "plugins");
        for (const auto& entry : fs::directory_iterator(STAGE))
            if (entry.path().filename() != "plugins") fs::create_symlink(entry.path(), home / entry.path().filename());
        for (const auto& entry : fs::directory_iterator(copies))
            fs::create_symlink(entry.path(), home / "plugins" / entry.path().filename());
        fs::create_symlink(fs::path(STAGE) / "plugins" / "FPSControl.xml", home / "plugins" / "FPSControl.xml");
        TempEnv::Set("SMARTCAM_HOME", home.string());
        const std::wstring key = SID + SETTINGS_KEY;
        for (auto [name, value] : {std::pair{L"smart_camera_switch", 1}, {L"smart_camera_background_replacement", 1},
                                   {L"smart_camera_person_track", 1}, {L"smart_camera_eye_correction", 1}})
            Registry::SetValue(HKEY_USERS, key, name, value, KEY_ALL_ACCESS);
    }
    void TearDown() override {
        compat::SetSessionSourceForTesting({});
        compat::SetTokenPrivilegeForTesting(-1);
    }

    // Waits until the driver has had n frames back; false on time-out or a
    // plug-in that stopped.
    static bool WaitFramesOut(const ChildProcess& driver, const SmartCameraPlugin& plugin, std::uint64_t n) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (FramesOut(driver) < n) {
            if (!plugin.isRunning || std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    TempEnv env;
};

TEST_P(FrameAllocationsTest, SteadyStreamAllocatesNoFrameSizedBlock) {
#if !ALLOCATION_HOOK_ACTIVE
    GTEST_SKIP() << "the sanitizer's allocator cannot be replaced in the test binary";
#else
    // The allocator in this binary is the one every library uses.
    counting = true;
    probe = new std::uint8_t[kLarge];
    delete[] probe;
    counting = false;
    ASSERT_EQ(largeAllocations.exchange(0), 1u) << "the counting allocator is not in use";
    sites = 0;

    // The stats line every second tells how many frames came back; paced so
    // the frames of a window span a few of them.
    ChildProcess driver({STAGE + "/smartcam-driverd", "--format", GetParam().option, "--size", GetParam().size,
                         "--fps", "30"});
    ASSERT_TRUE(driver.Started());
    const std::string device = env.Path("run/devices/AICamerFilter.sock");
    for (int i = 0; i < 1500 && !Connectable(device); ++i) {
        ASSERT_FALSE(driver.WaitExit(20ms)) << "the driver ended";
    }
    SmartCameraPlugin plugin;
    ASSERT_TRUE(plugin.Start());
    ASSERT_TRUE(WaitFramesOut(driver, plugin, kWarmUpFrames)) << "the stream did not start";
    const std::uint64_t from = FramesOut(driver);
    counting = true;
    const bool flowed = WaitFramesOut(driver, plugin, from + kCountedFrames);
    counting = false;
    const std::uint64_t frames = FramesOut(driver) - from;
    const std::uint64_t large = largeAllocations.exchange(0);
    EXPECT_TRUE(plugin.Stop());
    ASSERT_TRUE(flowed) << "frames stopped coming back";
    EXPECT_EQ(large, 0u) << "allocations of 64 KiB or more in " << frames << " frames\n" << Sites();
    sites = 0;
#endif
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameAllocationsTest,
                         ::testing::Values(Format{"Mjpeg", "mjpeg", "1280x720"}, Format{"Yuy2", "yuy2", "640x480"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
