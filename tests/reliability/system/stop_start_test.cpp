// Stop and start: Start/Stop cycles in every state of the process thread,
// the time each Stop takes, and no descriptor, thread, handle or heap left
// behind (under AddressSanitizer the leak check at exit covers the rest).
#include "linux_paths.h"
#include "reliability/system/SystemHarness.h"
#include "test_hooks.h"

namespace rel {
namespace {

constexpr Format kYuy2{FRAME_TYPE_YUY2, 640, 480};
// The driver's own wait for a frame while streaming, and a longer one for
// a Stop that arrives mid-request.
constexpr auto kFramePace = 33ms;
constexpr auto kRequestWait = 300ms;
constexpr double kStopBudgetMs = 100.0;

class StopStart : public PluginFixture {};

struct State {
    const char* name;
    int cycles;
    double allowanceMs;  // what the driver itself holds the thread for
};

TEST_F(StopStart, EveryStateStopsPromptlyAndLeavesNothingBehind) {
    const State states[] = {
        {"idle", Scaled(100, 100, 400), 0},
        {"open-wait", Scaled(100, 100, 400), 0},
        {"streaming", Scaled(100, 100, 400), Ms(kFramePace)},
        {"mid-request", Scaled(25, 25, 100), Ms(kRequestWait)},
        // The pause between re-creation attempts: one more attempt, which
        // fails at once with nobody listening.
        {"recreate-pause", Scaled(20, 20, 60), 0},
    };
    std::string figures;
    int total = 0;
    Resources base{}, end{};
    std::size_t handlesBase = 0;
    std::vector<std::string> overBudget;

    // Warm-up: cycles of every state first, so the decoder, the image
    // library's workers, the loader, logging and the allocator's caches have
    // what they keep (the slow states need fewer). Under AddressSanitizer the
    // leak check at exit finds no leak in these cycles: what growth remains
    // is the allocator's, so it is measured as a slope over the measured
    // cycles, not read off two points.
    const auto warmUp = [](const State& s) { return s.allowanceMs > Ms(kFramePace) || s.cycles <= 20 ? 3 : 10; };
    std::vector<double> heapAtCycle;
    for (int round = 0; round < 2; ++round)
    for (const State& state : states) {
        const std::string name = state.name;
        Samples stops;
        const int cycles = round == 0 ? warmUp(state) : state.cycles;
        for (int i = 0; i < cycles; ++i) {
            Settings s;
            s.switchOn = name == "idle" ? 1 : 0;  // off: the switch-off picture needs the stream
            Store(s);
            auto camera = std::make_unique<Camera>(RunDir(), kYuy2);
            camera->SetOpenWaits(name == "open-wait");
            if (name == "streaming") camera->SetFrameDelay(kFramePace);
            if (name == "mid-request") camera->SetFrameDelay(kRequestWait);

            SmartCameraPlugin plugin;
            ASSERT_TRUE(plugin.Start()) << name << " cycle " << i;
            if (name == "idle") {
                std::this_thread::sleep_for(5ms);
            } else if (name == "open-wait") {
                ASSERT_TRUE(camera->WaitOpens(1)) << name;
                std::this_thread::sleep_for(2ms);
            } else if (name == "streaming") {
                ASSERT_TRUE(camera->WaitReturned(2)) << name;
            } else if (name == "mid-request") {
                ASSERT_TRUE(camera->WaitReturned(1)) << name;
                ASSERT_TRUE(camera->WaitInRequest()) << name;
                std::this_thread::sleep_for(kRequestWait / 3);
            } else {
                ASSERT_TRUE(camera->WaitReturned(1)) << name;
                camera->HangUpNextFrame();
                camera.reset();  // gone for good: the thread pauses 5000 ms between attempts
                const std::string line = std::string("ERROR Recreate Filter Driver Handle Failed(") +
                                         PROCESS_THREAD_CONTEXT + ")";
                const auto until = Clock::now() + 30s;
                for (;;) {
                    const auto log = LogEntries(env.LogFile());
                    if (std::find(log.begin(), log.end(), line) != log.end()) break;
                    ASSERT_LT(Clock::now(), until) << "no re-creation pause";
                    std::this_thread::sleep_for(2ms);
                }
                std::filesystem::remove(env.LogFile());
            }
            const auto t0 = Clock::now();
            ASSERT_TRUE(plugin.Stop());
            const double ms = Ms(Clock::now() - t0);
            stops.Add(ms);
            if (round == 0) stops.values.clear();
            if (ms > kStopBudgetMs + state.allowanceMs)
                overBudget.push_back(name + " " + std::to_string(ms) + "ms");
            ++total;
            camera.reset();
            if (round == 1) heapAtCycle.push_back(static_cast<double>(Probe().heapBytes));
        }
        if (round == 0) {
            if (&state == &states[std::size(states) - 1]) {
                base = SettledProbe(Probe());
                handlesBase = compat::LiveHandleCountForTesting();
            }
            continue;
        }
        char text[160];
        std::snprintf(text, sizeof text, " %s:cycles=%d,max=%.1fms,p99=%.1fms", state.name, state.cycles, stops.Max(),
                      stops.Percentile(0.99));
        figures += text;
    }
    end = SettledProbe(base);
    const std::size_t handlesEnd = compat::LiveHandleCountForTesting();
    // Least-squares slope of the live heap over the measured cycles.
    double slope = 0;
    {
        const double n = static_cast<double>(heapAtCycle.size());
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (std::size_t i = 0; i < heapAtCycle.size(); ++i) {
            const double x = static_cast<double>(i);
            sx += x, sy += heapAtCycle[i], sxx += x * x, sxy += x * heapAtCycle[i];
        }
        if (n > 1 && n * sxx - sx * sx != 0) slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    }
    char slopeText[120];
    std::snprintf(slopeText, sizeof slopeText, " heap-slope=%+.0fB/cycle(fit over %zu cycles after warm-up)", slope,
                  heapAtCycle.size());
    // The image library keeps a few hundred bytes of per-thread data for
    // every thread that ever called it, until the process ends (heaptrack
    // shows them under its TLS container, reached from the colour
    // conversion); each Start makes one such thread. That is the slope left
    // here. Anything the plug-in itself kept per cycle (a frame buffer, a
    // handle record, a callback) would be far above this bound; true leaks
    // are the leak checker's at exit.
    constexpr double kPerThreadLibraryBytes = 1024;
    const bool heapFlat = slope < kPerThreadLibraryBytes;
    Figures("stop-start", "cycles=" + std::to_string(total) + figures + " over-budget=" +
                              std::to_string(overBudget.size()) + " handles=" + std::to_string(handlesBase) + "->" +
                              std::to_string(handlesEnd) + " " + Growth(base, end) + slopeText);
    EXPECT_TRUE(overBudget.empty()) << ::testing::PrintToString(overBudget);
    EXPECT_EQ(end.fds, base.fds);
    EXPECT_EQ(end.threads, base.threads);
    EXPECT_EQ(handlesEnd, handlesBase);
    EXPECT_TRUE(heapFlat) << Growth(base, end) << slopeText;
}

}  // namespace
}  // namespace rel
