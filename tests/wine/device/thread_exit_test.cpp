// The plug-in's threads end cleanly with every effect on: a stream that is
// stopped, started again and stopped again, in the test's own process and in
// smartcam-host.exe. A thread's exit runs after the statically linked run
// time of the DLLs has let go of that thread's storage; anything left for
// the exit to release would crash here (the harness judges a crash failed),
// and Wine's heap checks (WINEDEBUG=warn+heap, set by the suite's entry)
// report a release of freed storage.
#include <gtest/gtest.h>

#include "DeviceFixture.h"

namespace devicetest {
namespace {

// Every effect on, background replacement with the first preset picture.
constexpr Settings kAllEffects{1, 1, 1, 1};

TEST_F(DeviceTest, StreamingStoppedStartedAgainAndStoppedEndsItsThreadsCleanly) {
    // The effect libraries' own worker threads end and start with them.
    wintest::ScopedEnv threads(L"SMARTCAM_EFFECT_THREADS", L"2");
    CameraFilterConfig config = BaseConfig();
    config.frameHoldMs = 10;
    ASSERT_TRUE(Configure(config));
    StoreSettings(kAllEffects);
    LoadPlugin(kStage);
    for (int run = 1; run <= 2; ++run) {
        const std::size_t before = Trace("frame").size();
        ASSERT_TRUE(StartPlugin()) << "run " << run;
        ASSERT_TRUE(WaitForLines("frame", before + 15, 30000)) << "run " << run << "\n" << wintest::ReadText(tracePath);
        StopPlugin();
        EXPECT_EQ(Trace("open").size(), static_cast<std::size_t>(run));
        EXPECT_EQ(Trace("close").size(), static_cast<std::size_t>(run)) << wintest::ReadText(tracePath);
    }
    // Frames came back processed: a returned frame carries data.
    std::size_t returned = 0;
    for (const TraceLine& line : Trace("frame"))
        if (line["in"] != std::to_string(FRAME_PROPS_SIZE) && line["in"] != std::to_string(FRAME_BUFFER_SIZE))
            ++returned;
    EXPECT_GE(returned, 20u);
    UnloadPlugin();
}

TEST_F(DeviceTest, TheHostProcessStreamsWithEveryEffectAndExitsZero) {
    // The host runs a router of its own on the pipe.
    router.reset();
    CameraFilterConfig config = BaseConfig();
    config.frameHoldMs = 10;
    ASSERT_TRUE(Configure(config));
    StoreSettings(kAllEffects);
    const wintest::ChildResult run =
        wintest::Run(kStage + L"\\smartcam-host.exe", {L"--home", kStage, L"--run-for", L"4"}, 60000);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_GE(Trace("frame").size(), 20u) << wintest::ReadText(tracePath);
    EXPECT_EQ(Trace("open").size(), Trace("close").size()) << wintest::ReadText(tracePath);
}

}  // namespace
}  // namespace devicetest
