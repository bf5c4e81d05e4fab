// Soak: the whole frame path (decode, the recording eye-correction and
// tracking libraries, encode) with the camera unpaced and frames small, so
// the count is reached in about a minute; the long form runs for 30 minutes.
// Heap, descriptors and threads of this process (the one holding the
// plug-in) are compared after a warm-up; frame times are the intervals
// between the plug-in's frame requests.
#include "TestEffects.h"
#include "reliability/system/SystemHarness.h"

namespace rel {
namespace {

constexpr Format kFormat{FRAME_TYPE_YUY2, 64, 48};

class Soak : public PluginFixture {};

TEST_F(Soak, HundredThousandFramesWithFlatResources) {
    UseRecordingEffects();
    Settings s;
    s.eyeCorrection = 1;
    s.personTrack = 1;
    Store(s);

    // Plain: 100,000 frames. Sanitizers: scaled down (each frame costs
    // them several times more). Long: 30 minutes, whatever the count.
    const std::uint64_t frames = Long() ? ~0ull : static_cast<std::uint64_t>(Scaled(100000, 20000, 0));
    const auto duration = Long() ? std::chrono::minutes(30) : std::chrono::minutes(10);
    const std::uint64_t warmUp = std::min<std::uint64_t>(frames / 10, 5000);

    std::mutex mutex;
    std::vector<float> intervals;
    intervals.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(frames, 4'000'000)));
    Clock::time_point last{};
    std::uint64_t bad = 0;
    Camera camera(RunDir(), kFormat, [&](const Returned& back, const Format& sent) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        if (last != Clock::time_point{} && intervals.size() < intervals.capacity())
            intervals.push_back(static_cast<float>(Ms(now - last)));
        last = now;
        if (back.header.type != sent.type || back.header.width != sent.width ||
            back.size != static_cast<std::size_t>(sent.width) * sent.height * 2)
            ++bad;
    });

    SmartCameraPlugin plugin;
    ASSERT_TRUE(plugin.Start());
    ASSERT_TRUE(camera.WaitReturned(warmUp));
    // The journal of the recording libraries grows with every call; it is
    // the test's, not the plug-in's, so it is emptied as the soak goes.
    TestEffectClearJournal();
    camera.ClearRequestLog();
    Resources base = SettledProbe(Probe());
    const std::uint64_t startCount = camera.FramesReturned();
    const auto start = Clock::now();
    Resources peak = base;
    while (camera.FramesReturned() - startCount < frames - warmUp && Clock::now() - start < duration &&
           plugin.isRunning) {
        std::this_thread::sleep_for(200ms);
        TestEffectClearJournal();
        camera.ClearRequestLog();
        const Resources r = Probe();
        peak.heapBytes = std::max(peak.heapBytes, r.heapBytes);
        peak.fds = std::max(peak.fds, r.fds);
        peak.threads = std::max(peak.threads, r.threads);
    }
    // Frames still flow while the end is probed: the journal is emptied
    // before each try, or a slow machine shows its growth as the plug-in's.
    Resources end = SettledProbe(base, [&] {
        TestEffectClearJournal();
        camera.ClearRequestLog();
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t total = camera.FramesReturned();
    const bool running = plugin.isRunning;
    EXPECT_TRUE(plugin.Stop());

    Samples times;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (float v : intervals) times.Add(v);
    }
    const double growth = base.heapBytes == 0 ? 0.0
                                              : 100.0 * (static_cast<double>(end.heapBytes) - base.heapBytes) /
                                                    static_cast<double>(base.heapBytes);
    char text[400];
    std::snprintf(text, sizeof text,
                  "frames=%llu size=%dx%d seconds=%.1f fps=%.0f p99=%.2fms max=%.2fms wrong=%llu peak-fds=%zu "
                  "peak-threads=%zu heap-growth=%.2f%%%s",
                  static_cast<unsigned long long>(total), kFormat.width, kFormat.height, seconds,
                  (total - startCount) / seconds, times.Percentile(0.99), times.Max(), static_cast<unsigned long long>(bad),
                  peak.fds, peak.threads, growth, kSanitized && !Long() ? " scaled=sanitizer" : "");
    Figures("soak", std::string(text) + " " + Growth(base, end));
    EXPECT_TRUE(running) << ::testing::PrintToString(LogEntries(env.LogFile()));
    if (!Long()) {
        EXPECT_GE(total, frames);
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_LT(growth, 1.0) << Growth(base, end);
    EXPECT_EQ(end.fds, base.fds);
    EXPECT_EQ(end.threads, base.threads);
    // The log and the telemetry open their file for each line they write,
    // so a probe may catch one such descriptor; more would be kept ones.
    EXPECT_LE(peak.fds, base.fds + 1);
    EXPECT_EQ(peak.threads, base.threads);
}

}  // namespace
}  // namespace rel
