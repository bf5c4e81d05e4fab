// Format churn and camera-off privacy. The camera changes type and size
// mid-stream (YUY2 and MJPEG, 640x480, 1280x720 and odd sizes) with all three
// recording effect libraries and a background on; the switch goes off and
// on between changes. Every returned frame must have the type and size of
// the frame it answers, the effects and the background must run at the new
// size, and every frame fetched after the switch went off must come back as
// the switch-off picture, never the live one.
#include "TestEffects.h"
#include "reliability/system/SystemHarness.h"

namespace rel {
namespace {

constexpr auto kFramePace = 10ms;

const Format kFormats[] = {
    {FRAME_TYPE_YUY2, 640, 480},  {FRAME_TYPE_MJPG, 1280, 720}, {FRAME_TYPE_MJPG, 640, 480},
    {FRAME_TYPE_YUY2, 322, 241},  {FRAME_TYPE_MJPG, 333, 187},  {FRAME_TYPE_YUY2, 160, 120},
    {FRAME_TYPE_MJPG, 1279, 719}, {FRAME_TYPE_YUY2, 2, 1},      {FRAME_TYPE_MJPG, 17, 9},
};

// Frames the camera returned, as the driver saw them, and what they showed.
struct Tally {
    std::mutex mutex;
    std::uint64_t frames = 0;
    std::uint64_t wrongHeader = 0;    // not the header the frame was sent with
    std::uint64_t wrongPicture = 0;   // not a picture of the frame's type and size
    std::uint64_t liveWhileOff = 0;   // the live picture in a frame fetched after switch-off
    std::uint64_t offFrames = 0;      // frames that had to be the switch-off picture
    std::uint64_t inFlightLive = 0;   // live frame fetched before the switch went off, returned after
    std::vector<std::string> faults;
};

class FormatChurn : public PluginFixture {};

TEST_F(FormatChurn, OutputFollowsEveryChangeAndNeverShowsTheLivePictureWhenOff) {
    UseRecordingEffects();
    TestEffectClearJournal();
    Settings on;
    on.background = 1;
    on.personTrack = 1;
    on.eyeCorrection = 1;
    Store(on);

    ContentCheck content;
    Tally tally;
    // Whether the switch was off in the plug-in's record when the frame
    // request that fetched a frame arrived, per request: the processing of
    // that frame starts only after the reply, so it must honour the switch.
    // A change of the switch in between (epoch) frees the frame again.
    std::atomic<bool> offNow{false};
    std::atomic<int> epoch{0};
    bool offAtLastRequest = false;
    int epochAtLastRequest = 0;
    Camera camera(RunDir(), kFormats[0], [&](const Returned& back, const Format& sent) {
        const int epochNow = epoch;
        const bool mustBeOff = offAtLastRequest && epochAtLastRequest == epochNow;
        offAtLastRequest = offNow;
        epochAtLastRequest = epochNow;
        const Format f{back.header.type, back.header.width, back.header.height};
        const Shows shows = content.Classify(f, back.data, back.size);
        std::lock_guard<std::mutex> lock(tally.mutex);
        ++tally.frames;
        if (!(f == sent)) {
            ++tally.wrongHeader;
            tally.faults.push_back("header " + f.Name() + " for " + sent.Name());
        }
        if (shows == Shows::WrongSize || shows == Shows::Other) {
            ++tally.wrongPicture;
            tally.faults.push_back("picture of " + f.Name() + " shows " + Name(shows) + ", " +
                                   std::to_string(back.size) + " bytes");
        }
        if (mustBeOff) {
            ++tally.offFrames;
            if (shows == Shows::Live) {
                ++tally.liveWhileOff;
                tally.faults.push_back("live picture of " + f.Name() + " after switch-off");
            }
        } else if (offNow && shows == Shows::Live) {
            ++tally.inFlightLive;
        }
    });
    camera.SetFrameDelay(kFramePace);

    SmartCameraPlugin plugin;
    ASSERT_TRUE(plugin.Start());
    ASSERT_TRUE(camera.WaitReturned(3));

    const int changes = Scaled(60, 54, 600);
    const std::size_t formatCount = std::size(kFormats);
    int switchChanges = 0;
    for (int i = 1; i <= changes; ++i) {
        camera.SetFormat(kFormats[i % formatCount]);
        // Every third change runs with the camera switched off, switched
        // mid-format so the switch meets frames of every size.
        const bool off = (i % 3) == 0;
        ASSERT_TRUE(camera.WaitReturned(camera.FramesReturned() + 2)) << "change " << i;
        if (off != !plugin.settings.switchOn) {
            Settings s = on;
            s.switchOn = off ? 0 : 1;
            Store(s);
            // The tally's notion of "off" is never ahead of the plug-in's.
            if (!off) offNow = false;
            ++epoch;
            plugin.LoadSettings();
            if (off) offNow = true;
            ++switchChanges;
        }
        ASSERT_TRUE(camera.WaitReturned(camera.FramesReturned() + 3)) << "change " << i;
        ASSERT_TRUE(plugin.isRunning) << "the thread ended at change " << i << ": "
                                      << ::testing::PrintToString(LogEntries(env.LogFile()));
    }
    EXPECT_TRUE(plugin.Stop());

    // The libraries ran at the size of the frames they got; the background
    // library got a picture of that size.
    std::uint64_t effectCalls = 0, effectWrong = 0, backCalls = 0, backWrong = 0, creates = 0;
    std::set<std::pair<int, int>> createdSizes;
    for (const auto& call : TestEffectJournal()) {
        if (call.exportName.rfind("Create", 0) == 0) {
            ++creates;
            createdSizes.insert({call.width, call.height});
        }
        if (call.exportName.rfind("FrameProcess", 0) != 0) continue;
        ++effectCalls;
        const bool ok = call.result == 1 && call.width > 0 && !call.srcNull && !call.dstNull;
        if (!ok) ++effectWrong;
        if (call.exportName == "FrameProcessBack") {
            ++backCalls;
            if (call.backImgNull || call.noPicture != 0) ++backWrong;
        }
    }
    std::set<std::pair<int, int>> formatSizes;
    for (const Format& f : kFormats) formatSizes.insert({f.width, f.height});

    std::lock_guard<std::mutex> lock(tally.mutex);
    char text[400];
    std::snprintf(text, sizeof text,
                  "changes=%d formats=%zu frames=%llu wrong-header=%llu wrong-picture=%llu effect-calls=%llu "
                  "effect-failures=%llu back-calls=%llu back-missing=%llu creates=%llu sizes-created=%zu/%zu",
                  changes, formatCount, static_cast<unsigned long long>(tally.frames),
                  static_cast<unsigned long long>(tally.wrongHeader), static_cast<unsigned long long>(tally.wrongPicture),
                  static_cast<unsigned long long>(effectCalls), static_cast<unsigned long long>(effectWrong),
                  static_cast<unsigned long long>(backCalls), static_cast<unsigned long long>(backWrong),
                  static_cast<unsigned long long>(creates), createdSizes.size(), formatSizes.size());
    Figures("format-churn", text);
    std::snprintf(text, sizeof text, "case=format-churn switch-changes=%d off-frames=%llu live-while-off=%llu in-flight-live=%llu",
                  switchChanges, static_cast<unsigned long long>(tally.offFrames),
                  static_cast<unsigned long long>(tally.liveWhileOff), static_cast<unsigned long long>(tally.inFlightLive));
    Figures("camera-off-privacy", text);

    EXPECT_EQ(tally.wrongHeader, 0u);
    EXPECT_EQ(tally.wrongPicture, 0u);
    EXPECT_TRUE(tally.faults.empty()) << ::testing::PrintToString(tally.faults);
    EXPECT_EQ(effectWrong, 0u);
    EXPECT_GT(backCalls, 0u);
    EXPECT_EQ(backWrong, 0u);
    EXPECT_EQ(createdSizes, formatSizes);
    EXPECT_GT(tally.offFrames, 0u);
    EXPECT_EQ(tally.liveWhileOff, 0u);
}

}  // namespace
}  // namespace rel
