// Device removal and return in every state of the process thread: most
// cycles return the device at once (the re-creation's first attempt finds
// it, no pause), a few stay away across the 5000 ms pace and are measured
// against it. Descriptors, threads, handles and heap stay flat.
#include "linux_paths.h"
#include "reliability/system/SystemHarness.h"
#include "test_hooks.h"

namespace rel {
namespace {

constexpr Format kYuy2{FRAME_TYPE_YUY2, 640, 480};
constexpr auto kFramePace = 33ms;
constexpr double kRecreatePaceMs = 5000.0;

class DeviceRemoval : public PluginFixture {
protected:
    // The switch decides whether a stream is needed (off: the switch-off
    // picture must replace every frame).
    void Switch(SmartCameraPlugin& plugin, bool on) {
        Settings s;
        s.switchOn = on ? 1 : 0;
        Store(s);
        plugin.LoadSettings();
    }
};

TEST_F(DeviceRemoval, EveryStateRecoversAndLeavesNothingBehind) {
    struct StateFigures {
        const char* name;
        int cycles;
        int recovered = 0;
        Samples firstFrameMs;
    };
    // Quick cycles: the device is back before the re-creation's first
    // attempt. Full-pace cycles: it is away when that attempt is made, so the
    // first frame waits for the 5000 ms pause.
    StateFigures states[] = {
        {"idle", Scaled(30, 30, 150), 0, {}},
        {"open-wait", Scaled(25, 25, 100), 0, {}},
        {"streaming", Scaled(25, 25, 150), 0, {}},
        {"mid-request", Scaled(25, 25, 100), 0, {}},
        {"open-wait-away-full-pace", Scaled(1, 1, 3), 0, {}},
        {"streaming-away-full-pace", Scaled(2, 2, 6), 0, {}},
    };

    // The switch stays off: the stream is needed, and every frame returned
    // must be the switch-off picture, removals or not.
    Settings off;
    off.switchOn = 0;
    Store(off);
    ContentCheck check;
    std::atomic<int> notSwitchOff{0};
    const auto observe = [&](const Returned& back, const Format& sent) {
        if (back.header.type != sent.type || back.header.width != sent.width || back.header.height != sent.height ||
            check.Classify(sent, back.data, back.size) != Shows::SwitchOff)
            ++notSwitchOff;
    };
    const auto newCamera = [&] {
        auto c = std::make_unique<Camera>(RunDir(), kYuy2, observe);
        c->SetFrameDelay(kFramePace);
        return c;
    };
    auto camera = newCamera();
    SmartCameraPlugin plugin;
    ASSERT_TRUE(plugin.Start());
    ASSERT_TRUE(camera->WaitReturned(2));

    Resources base{};
    std::size_t handlesBase = 0;
    int total = 0;
    for (StateFigures& state : states) {
        const std::string name = state.name;
        for (int i = 0; i < state.cycles; ++i) {
            // The first processed frame after the return: from a new camera the
            // first one handed back (what a camera gets before it served
            // anything is not counted); from the same one the second, as the
            // first request on the new handle repeats the last one before the
            // removal (a switch-off picture: the switch is off).
            std::uint64_t need = 1;
            Clock::time_point returnedAt;
            if (name == "idle") {
                Switch(plugin, true);  // the stream closes at the next frame
                std::this_thread::sleep_for(3 * kFramePace);
                camera.reset();
                returnedAt = Clock::now();
                camera = newCamera();
                Switch(plugin, false);
            } else if (name == "open-wait" || name == "open-wait-away-full-pace") {
                // The re-created handle's open is answered "wait" and never
                // signalled; the device goes while the plug-in waits.
                const auto opens = camera->Opens();
                camera->SetOpenWaits(true);
                camera->HangUpNextFrame();
                ASSERT_TRUE(camera->WaitOpens(opens + 1)) << name << " cycle " << i;
                std::this_thread::sleep_for(5ms);
                if (name == "open-wait") {
                    camera->SetOpenWaits(false);
                    need = camera->FramesReturned() + 2;
                    ASSERT_GE(camera->DropConnection(), 1) << name;
                    returnedAt = Clock::now();
                } else {
                    camera.reset();
                    std::this_thread::sleep_for(1000ms);
                    returnedAt = Clock::now();
                    camera = newCamera();
                }
            } else if (name == "streaming" || name == "mid-request") {
                // The device goes and is back at once.
                if (name == "mid-request") {
                    ASSERT_TRUE(camera->WaitInRequest()) << name;
                } else {
                    ASSERT_TRUE(camera->WaitReturned(camera->FramesReturned() + 1)) << name;
                }
                need = camera->FramesReturned() + 2;
                camera->HangUpNextFrame();
                returnedAt = Clock::now();
            } else {
                ASSERT_TRUE(camera->WaitReturned(camera->FramesReturned() + 1)) << name;
                camera.reset();
                std::this_thread::sleep_for(1000ms);
                returnedAt = Clock::now();
                camera = newCamera();
            }
            const double limit = kRecreatePaceMs + Ms(kFramePace);
            // Wait well past the limit so a late recovery is seen as late, not lost.
            if (camera->WaitReturned(need, std::chrono::milliseconds(static_cast<int>(limit)) + 5s)) {
                const double ms = Ms(Clock::now() - returnedAt);
                state.firstFrameMs.Add(ms);
                if (ms <= limit) ++state.recovered;
            }
            ++total;
            if (total == 10) {
                base = SettledProbe(Probe());
                handlesBase = compat::LiveHandleCountForTesting();
            }
        }
    }
    const Resources end = SettledProbe(base);
    const std::size_t handlesEnd = compat::LiveHandleCountForTesting();
    EXPECT_TRUE(plugin.Stop());
    camera.reset();

    std::string figures = "cycles=" + std::to_string(total);
    for (const StateFigures& s : states) {
        char text[200];
        std::snprintf(text, sizeof text, " %s:recovered=%d/%d,first-frame-max=%.0fms", s.name, s.recovered, s.cycles,
                      s.firstFrameMs.Max());
        figures += text;
    }
    Figures("device-removal", figures + " not-switch-off=" + std::to_string(notSwitchOff.load()) + " handles=" +
                                  std::to_string(handlesBase) + "->" + std::to_string(handlesEnd) + " " +
                                  Growth(base, end));
    for (const StateFigures& s : states) EXPECT_EQ(s.recovered, s.cycles) << s.name;
    EXPECT_EQ(notSwitchOff.load(), 0);
    EXPECT_EQ(end.fds, base.fds);
    EXPECT_EQ(end.threads, base.threads);
    EXPECT_EQ(handlesEnd, handlesBase);
    EXPECT_TRUE(HeapWithin(end, base)) << Growth(base, end);
}

}  // namespace
}  // namespace rel
