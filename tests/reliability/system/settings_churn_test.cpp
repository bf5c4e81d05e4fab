// Settings churn: settings-changed messages at about 100 a second while
// streaming, each after a registry write as smartcamctl makes it, through
// the real router and the plug-in's own IPC client. The recording effect
// libraries brighten the frame by a known step each, so the content of every
// returned frame tells which effects ran on it (or that it is the switch-off
// picture); it must match a setting stored no more than two frames earlier.
// Races are the sanitizer's to report (ThreadSanitizer halts on the first).
#include <random>

#include "IPCMessage.h"
#include "TestEffects.h"
#include "reliability/system/SystemHarness.h"
#include "support/HostRouter.h"

namespace rel {
namespace {

constexpr Format kFormat{FRAME_TYPE_YUY2, 320, 240};
constexpr auto kFramePace = 33ms;
constexpr auto kMessagePace = 10ms;

class SettingsChurn : public PluginFixture {};

TEST_F(SettingsChurn, FramesFollowTheLastStoredSettingsWithinTwoFrames) {
    UseRecordingEffects();
    HostRouter router;
    ASSERT_TRUE(router.Started());
    Store(Settings{});

    const Bytes live = LivePayload(kFormat);
    const double base = cv::mean(DecodePayload(kFormat, live.data(), live.size()))[0];
    ContentCheck content;

    // Every stored state in order, and per frame request the index of the
    // last state stored when it arrived.
    std::mutex mutex;
    std::vector<Settings> stored{Settings{}};
    std::vector<std::size_t> storedAtRequest;
    std::uint64_t checked = 0, late = 0, unknown = 0;
    std::vector<std::string> faults;

    Camera camera(RunDir(), kFormat, [&](const Returned& back, const Format&) {
        const Format f{back.header.type, back.header.width, back.header.height};
        int shows = -2;  // none of the known contents
        if (content.Classify(f, back.data, back.size) == Shows::SwitchOff) {
            shows = -1;
        } else if (const cv::Mat got = DecodePayload(f, back.data, back.size); !got.empty()) {
            const double step = cv::mean(got)[0] - base;
            for (int candidate : {0, int{TEST_EFFECT_ADD_CORRECT}, int{TEST_EFFECT_ADD_SHADOW},
                                  TEST_EFFECT_ADD_CORRECT + TEST_EFFECT_ADD_SHADOW})
                if (std::abs(step - candidate) < 6.0) shows = candidate;
        }
        std::lock_guard<std::mutex> lock(mutex);
        const std::size_t now = stored.size() - 1;
        storedAtRequest.push_back(now);
        const std::size_t k = storedAtRequest.size() - 1;  // this request returns the frame fetched by k-1
        if (k < 3) return;
        ++checked;
        if (shows == -2) {
            ++unknown;
            return;
        }
        // Fetched by request k-1: it may show any state from the one stored
        // when request k-3 arrived (two frames earlier) up to now.
        // The pass reads each field once where it needs it, so a refresh
        // landing mid-pass may mix fields of two states the window holds.
        bool off = false, on = false, eye[2] = {false, false}, track[2] = {false, false};
        for (std::size_t j = storedAtRequest[k - 3]; j <= now; ++j) {
            const Settings& st = stored[j];
            off |= !st.switchOn;
            on |= st.switchOn != 0;
            eye[st.eyeCorrection != 0] = true;
            track[st.personTrack != 0] = true;
        }
        const bool ok = shows == -1 ? off
                                    : on && eye[(shows & TEST_EFFECT_ADD_CORRECT) != 0] &&
                                          track[(shows & TEST_EFFECT_ADD_SHADOW) != 0];
        if (!ok) {
            ++late;
            if (faults.size() < 10)
                faults.push_back("request " + std::to_string(k) + " shows " + std::to_string(shows) +
                                 ", stored from state " + std::to_string(storedAtRequest[k - 3]));
        }
    });
    camera.SetFrameDelay(kFramePace);

    // The plug-in stays streaming throughout: background, track and eye
    // correction keep a stream needed, or the switch off does.
    SmartCameraPlugin plugin;
    ASSERT_TRUE(plugin.Start());
    IPCMessageClient tool(0xCF0000, false, false, L"\\\\.\\Pipe\\iTravioAssistant");
    const auto until = Clock::now() + 10s;
    while (!tool.IsConnected() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(tool.IsConnected());

    const int messages = Scaled(1000, 1000, 10000);
    std::mt19937 random(9);
    int posted = 0;
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i) {
        Settings s;
        do {
            s.switchOn = static_cast<int>(random() % 3 != 0);
            s.eyeCorrection = static_cast<int>(random() % 2);
            s.personTrack = static_cast<int>(random() % 2);
        } while (s.switchOn && !s.eyeCorrection && !s.personTrack);  // no stream needed: it would close
        Store(s);
        {
            std::lock_guard<std::mutex> lock(mutex);
            stored.push_back(s);
        }
        TagIPCMessageItem item;
        item.targetModule = PLUGIN_MODULE_CODE;
        item.sourceModule = 0xCF0000;
        item.msgId = MSG_SETTINGS_CHANGED;
        item.msgParam = 0;
        item.data = "1";
        if (tool.PostIPCMessage(item)) ++posted;
        std::this_thread::sleep_until(start + (i + 1) * kMessagePace);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The last state must hold from two frames on.
    ASSERT_TRUE(camera.WaitReturned(camera.FramesReturned() + 4));
    EXPECT_TRUE(plugin.isRunning) << ::testing::PrintToString(LogEntries(env.LogFile()));
    EXPECT_TRUE(plugin.Stop());

    std::lock_guard<std::mutex> lock(mutex);
    char text[300];
    std::snprintf(text, sizeof text,
                  "messages=%d posted=%d rate=%.0f/s frames-checked=%llu behind-two-frames=%llu unrecognised=%llu "
                  "races=%s",
                  messages, posted, posted / seconds, static_cast<unsigned long long>(checked),
                  static_cast<unsigned long long>(late), static_cast<unsigned long long>(unknown),
                  std::string(BuildKind()) == "tsan" ? "0" : "n/a");
    Figures("settings-churn", text);
    EXPECT_EQ(posted, messages);
    EXPECT_GT(checked, static_cast<std::uint64_t>(messages) / 10);
    EXPECT_EQ(late, 0u) << ::testing::PrintToString(faults);
    EXPECT_EQ(unknown, 0u);
}

}  // namespace
}  // namespace rel
