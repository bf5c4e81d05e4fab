// The frame loop of the real SmartCamera.dll on Win32 under Wine, through the
// real device path: CreateFileW on \\.\AICamerFilter and DeviceIoControl
// into the kernel-mode driver stand-in, which writes down every request.
#include "DeviceFixture.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

namespace devicetest {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr DWORD kFlowTimeoutMs = 60000;
// What the driver's STATUS_UNSUCCESSFUL reaches the caller as.
constexpr std::int32_t kStatusUnsuccessful = static_cast<std::int32_t>(0xC0000001u);

std::vector<std::uint8_t> HexBytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

FrameProps HeaderOf(const std::vector<std::uint8_t>& bytes) {
    FrameProps props{};
    if (bytes.size() >= sizeof props) std::memcpy(&props, bytes.data(), sizeof props);
    return props;
}

// Two frames of the scene in one format, as the camera would send them.
std::vector<TestFrame> SceneFrames(std::int32_t type, std::vector<std::vector<std::uint8_t>>* pictures) {
    std::vector<TestFrame> frames;
    for (int n = 0; n < 2; ++n) {
        const auto bgr = DrawScene(kWidth, kHeight, n);
        if (pictures != nullptr) pictures->push_back(bgr);
        TestFrame frame;
        frame.data = type == FRAME_TYPE_YUY2 ? BgrToYuy2(bgr, kWidth, kHeight) : EncodeJpeg(bgr, kWidth, kHeight);
        frame.props = {type, static_cast<std::uint32_t>(frame.data.size()), kWidth, kHeight};
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The frame requests of the trace that returned a processed frame.
std::vector<TraceLine> ReturnedFrames(const std::vector<TraceLine>& frames) {
    std::vector<TraceLine> out;
    for (const TraceLine& line : frames)
        if (std::stoul(line["in"]) > FRAME_PROPS_SIZE && std::stoul(line["in"]) < FRAME_BUFFER_SIZE) out.push_back(line);
    return out;
}

// ------------------------------------------------------------ frames flow

struct FlowCase {
    const char* name;
    std::int32_t type;
    bool realEffects;
};

class FrameFlowTest : public DeviceTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FrameFlowTest, FramesComeBackProcessedWithTheirHeaderByteForByte) {
    const FlowCase& c = GetParam();
    std::vector<std::vector<std::uint8_t>> pictures;
    const std::vector<TestFrame> frames = SceneFrames(c.type, &pictures);
    CameraFilterConfig config = BaseConfig(WriteFrames(frames));
    config.dumpFrames = 4;
    ASSERT_TRUE(Configure(config));
    // Every effect on: the whole frame path runs.
    StoreSettings({1, 1, 1, 1});
    LoadPlugin(c.realEffects ? kStage : kCopyHome);
    ASSERT_TRUE(StartPlugin());
    ASSERT_TRUE(wintest::WaitFor([&] { return ReturnedFrames(Trace("frame")).size() >= 6; },
                                 std::chrono::milliseconds(kFlowTimeoutMs)))
        << wintest::ReadText(tracePath) << wintest::ReadText(dir / L"smartcam.log");
    StopPlugin();

    const auto requests = Trace("frame");
    ASSERT_GE(requests.size(), 7u);
    // The first request of a run hands over the whole buffer, zero at load.
    EXPECT_EQ(requests[0]["in"], std::to_string(FRAME_BUFFER_SIZE));
    EXPECT_EQ(requests[0]["hdr"], std::string(32, '0'));
    for (std::size_t i = 1; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        // Whatever the processed frame's length, the header is the one the
        // driver sent with the raw frame.
        EXPECT_EQ(requests[i]["matches"], "1");
        EXPECT_EQ(requests[i]["hdr"], requests[i - 1]["sent"]);
    }

    const auto dumped = ReadDump(dumpPath);
    ASSERT_EQ(dumped.size(), 4u);
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        SCOPED_TRACE(i);
        const FrameProps header = HeaderOf(dumped[i]);
        ASSERT_EQ(header.type, c.type);
        ASSERT_EQ(header.width, kWidth);
        ASSERT_EQ(header.height, kHeight);
        // Served in turn, so the n-th returned frame is the n-th served.
        const std::size_t index = i % 2;
        ASSERT_EQ(header.dataUsed, frames[index].data.size());
        const std::vector<std::uint8_t> data(dumped[i].begin() + FRAME_PROPS_SIZE, dumped[i].end());
        std::vector<std::uint8_t> picture;
        if (c.type == FRAME_TYPE_YUY2) {
            ASSERT_EQ(data.size(), static_cast<std::size_t>(kWidth) * kHeight * 2);
            picture = Yuy2ToBgr(data, kWidth, kHeight);
        } else {
            int w = 0, h = 0;
            picture = DecodeJpeg(data, &w, &h);
            ASSERT_EQ(w, kWidth);
            ASSERT_EQ(h, kHeight);
        }
        const double difference = MeanDifference(picture, pictures[index]);
        if (c.realEffects) {
            // Background replacement draws the preset picture where it finds
            // no person: the frame came back changed.
            EXPECT_GT(difference, 8.0);
        } else {
            // Decoded, passed through every effect, encoded: the same picture.
            EXPECT_LT(difference, 6.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameFlowTest,
                         ::testing::Values(FlowCase{"Yuy2CopyEffects", FRAME_TYPE_YUY2, false},
                                           FlowCase{"MjpegCopyEffects", FRAME_TYPE_MJPG, false},
                                           FlowCase{"MjpegRealEffects", FRAME_TYPE_MJPG, true}),
                         [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, AFrameWithoutDataIsAnsweredByItsHeaderAlone) {
    CameraFilterConfig config = BaseConfig(WriteFrames(SceneFrames(FRAME_TYPE_MJPG, nullptr)));
    config.noFrameEvery = 3;
    ASSERT_TRUE(Configure(config));
    StoreSettings({1, 0, 1, 0});
    LoadPlugin(kCopyHome);
    ASSERT_TRUE(StartPlugin());
    ASSERT_TRUE(WaitForLines("frame", 10, kFlowTimeoutMs)) << wintest::ReadText(tracePath);
    StopPlugin();
    const auto requests = Trace("frame");
    int empty = 0;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        if (requests[i - 1]["result"] != "noframe") continue;
        ++empty;
        EXPECT_EQ(requests[i]["in"], std::to_string(FRAME_PROPS_SIZE));
        EXPECT_EQ(requests[i]["hdr"], requests[i - 1]["sent"]);
        EXPECT_EQ(HeaderOf(HexBytes(requests[i]["hdr"])).dataUsed, 0u);
    }
    EXPECT_GE(empty, 2);
}

// ------------------------------------------------------------ time-outs

class TimeoutRunTest : public DeviceTest, public ::testing::WithParamInterface<int> {};

TEST_P(TimeoutRunTest, TenTimeOutsInARowCloseTheStreamAndNineDoNot) {
    const int run = GetParam();
    CameraFilterConfig config = BaseConfig();
    config.timeoutEvery = 16;
    config.timeoutRun = static_cast<std::uint32_t>(run);
    ASSERT_TRUE(Configure(config));
    StoreSettings({1, 0, 1, 0});
    LoadPlugin(kCopyHome);
    ASSERT_TRUE(StartPlugin());
    // Two whole rounds of answers and time-outs.
    ASSERT_TRUE(WaitForLines("frame", 34, kFlowTimeoutMs)) << wintest::ReadText(tracePath);
    const auto before = Trace();
    StopPlugin();

    std::size_t timeouts = 0, closes = 0;
    for (const TraceLine& line : before) {
        if (line.verb == "frame" && line["result"] == "timeout") ++timeouts;
        if (line.verb == "close") ++closes;
    }
    EXPECT_GE(timeouts, static_cast<std::size_t>(run));
    if (run >= 10) {
        EXPECT_GE(closes, 1u) << wintest::ReadText(tracePath);
        // The stream is opened again at once, and its first request carries
        // the whole zeroed buffer.
        bool reopened = false;
        for (std::size_t i = 0; i + 2 < before.size(); ++i) {
            if (before[i].verb != "close") continue;
            ASSERT_EQ(before[i + 1].verb, "open");
            ASSERT_EQ(before[i + 2].verb, "frame");
            EXPECT_EQ(before[i + 2]["in"], std::to_string(FRAME_BUFFER_SIZE));
            EXPECT_EQ(before[i + 2]["hdr"], std::string(32, '0'));
            reopened = true;
        }
        EXPECT_TRUE(reopened);
    } else {
        EXPECT_EQ(closes, 0u) << wintest::ReadText(tracePath);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, TimeoutRunTest, ::testing::Values(9, 10));

// ------------------------------------------------------------ removal

TEST_F(DeviceTest, ARemovalIsSurvivedByRecreatingTheHandleEveryFiveSeconds) {
    CameraFilterConfig config = BaseConfig(WriteFrames(SceneFrames(FRAME_TYPE_MJPG, nullptr)));
    config.removeAfter = 5;
    config.removedForMs = 1500;
    ASSERT_TRUE(Configure(config));
    StoreSettings({1, 0, 1, 0});
    LoadPlugin(kCopyHome);
    ASSERT_TRUE(StartPlugin());
    ASSERT_TRUE(wintest::WaitFor(
        [&] {
            for (const TraceLine& line : Trace())
                if (line.verb == "link" && line.Has("removed")) return true;
            return false;
        },
        20s))
        << wintest::ReadText(tracePath);
    const auto removedAt = std::chrono::steady_clock::now();
    // While the device is away, opening it finds no such file.
    HANDLE probe = CreateFileW(FILTER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(probe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);

    // The next attempt comes after the pause, and the stream flows again.
    ASSERT_TRUE(WaitForLines("open", 2, 20000)) << wintest::ReadText(tracePath);
    const auto reopenedAfter = std::chrono::steady_clock::now() - removedAt;
    ASSERT_TRUE(WaitForLines("frame", 7, 20000)) << wintest::ReadText(tracePath);
    StopPlugin();
    EXPECT_GE(reopenedAfter, 4000ms);  // 5000 ms after the failed attempt, which came at once

    const auto lines = Trace();
    std::size_t removed = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].verb == "frame" && lines[i]["result"] == "removed") {
            removed = i;
            break;
        }
    ASSERT_LT(removed, lines.size());
    // No close request for a removed stream; the first request on the new
    // handle repeats the last one before the removal.
    std::size_t next = removed + 1;
    while (next < lines.size() && lines[next].verb != "frame") {
        EXPECT_NE(lines[next].verb, "close");
        ++next;
    }
    ASSERT_LT(next, lines.size());
    EXPECT_NE(lines[next]["file"], lines[removed]["file"]);
    EXPECT_EQ(lines[next]["in"], lines[removed]["in"]);
    EXPECT_EQ(lines[next]["hdr"], lines[removed]["hdr"]);
    EXPECT_EQ(lines[next]["digest"], lines[removed]["digest"]);
    EXPECT_EQ(lines[next]["result"], "frame");

    int recreateFailures = 0;
    for (const std::string& line : LogLines())
        if (line.find("Recreate Filter Driver Handle Failed") != std::string::npos) ++recreateFailures;
    EXPECT_GE(recreateFailures, 1);
}

// ------------------------------------------------------------ request errors

// A driver that fails every frame request at once with a code the loop has
// no answer for, for three seconds: the loop goes on at the idle poll's pace
// instead of spinning, logs the start and the end of the failures once each,
// and processes frames again when the driver serves them.
TEST_F(DeviceTest, AnUnknownRequestErrorIsPacedAndLoggedOnceAtItsStartAndEnd) {
    CameraFilterConfig config = BaseConfig(WriteFrames(SceneFrames(FRAME_TYPE_YUY2, nullptr)));
    config.failAfter = 10;
    config.failForMs = 3000;
    config.failStatus = kStatusUnsuccessful;
    ASSERT_TRUE(Configure(config));
    // Switched off: every frame is decoded and answered with the switch-off
    // picture, a cheap pass, so a loop that does not pause spins fast.
    StoreSettings({0, 0, 0, 0});
    LoadPlugin(kCopyHome);
    ASSERT_TRUE(StartPlugin());
    auto lastFailed = [](const std::vector<TraceLine>& frames) {
        std::size_t last = frames.size();
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames[i]["result"] == "failed") last = i;
        return last;
    };
    ASSERT_TRUE(wintest::WaitFor(
        [&] {
            const auto frames = Trace("frame");
            const std::size_t last = lastFailed(frames);
            return last < frames.size() && frames.size() - last > 10;
        },
        std::chrono::milliseconds(kFlowTimeoutMs)))
        << wintest::ReadText(tracePath);
    StopPlugin();

    const auto frames = Trace("frame");
    std::size_t first = frames.size(), failed = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i]["result"] != "failed") continue;
        if (first == frames.size()) first = i;
        ++failed;
        EXPECT_EQ(frames[i]["status"], "c0000001");
    }
    const std::size_t last = lastFailed(frames);
    ASSERT_LT(first, frames.size()) << "no request failed";
    std::printf("frame requests failed in %u ms: %zu\n", config.failForMs, failed);
    // One request per idle poll: about 3000 / 33 = 90; a loop that goes on
    // at once makes many hundreds.
    EXPECT_LE(failed, 150u);
    // One run of failures, each answering the frame the driver last wrote
    // (its header echoed), and frames served after it.
    EXPECT_EQ(last - first + 1, failed);
    for (std::size_t i = first + 1; i <= last + 1 && i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i]["hdr"], frames[first - 1]["sent"]);
    }
    std::size_t served = 0;
    for (std::size_t i = last + 1; i < frames.size(); ++i) served += frames[i]["result"] == "frame";
    EXPECT_GE(served, 10u);

    std::vector<std::string> errorLines;
    for (const std::string& line : LogLines())
        if (line.find("FrameRequest Error") != std::string::npos) errorLines.push_back(line);
    ASSERT_EQ(errorLines.size(), 2u) << wintest::ReadText(dir / L"smartcam.log").substr(0, 4000);
    EXPECT_NE(errorLines[0].find(" ERROR "), std::string::npos) << errorLines[0];
    EXPECT_NE(errorLines[0].find("FrameRequest Error31(SmartCameraPlugin::"), std::string::npos) << errorLines[0];
    EXPECT_NE(errorLines[1].find(" INFO "), std::string::npos) << errorLines[1];
    EXPECT_NE(errorLines[1].find("FrameRequest Error31 ended after " + std::to_string(failed) +
                                 " requests(SmartCameraPlugin::"),
              std::string::npos)
        << errorLines[1];
}

// ------------------------------------------------------------ settings

TEST_F(DeviceTest, TheSwitchOffPictureReplacesTheLivePicture) {
    std::vector<std::vector<std::uint8_t>> pictures;
    CameraFilterConfig config = BaseConfig(WriteFrames(SceneFrames(FRAME_TYPE_MJPG, &pictures)));
    config.dumpFrames = 3;
    ASSERT_TRUE(Configure(config));
    StoreSettings({0, 0, 0, 0});  // switched off: the stream is needed for the picture
    LoadPlugin(kCopyHome);
    ASSERT_TRUE(StartPlugin());
    ASSERT_TRUE(wintest::WaitFor([&] { return ReturnedFrames(Trace("frame")).size() >= 4; },
                                 std::chrono::milliseconds(kFlowTimeoutMs)))
        << wintest::ReadText(tracePath);
    StopPlugin();
    const auto returned = ReturnedFrames(Trace("frame"));
    for (const TraceLine& line : returned) {
        // One picture for every frame, whatever the camera sent.
        EXPECT_EQ(line["digest"], returned[0]["digest"]);
        EXPECT_EQ(line["matches"], "1");
    }
    const auto dumped = ReadDump(dumpPath);
    ASSERT_FALSE(dumped.empty());
    int w = 0, h = 0;
    const auto picture =
        DecodeJpeg(std::vector<std::uint8_t>(dumped[0].begin() + FRAME_PROPS_SIZE, dumped[0].end()), &w, &h);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    EXPECT_GT(MeanDifference(picture, pictures[0]), 20.0);
}

// The installation under a folder whose name has no form in the ANSI code
// page, the plug-in loaded from there: the rate file, the preset picture,
// the effect libraries with their models and the switch-off picture are all
// found through that folder, by wide names.
// A folder the ANSI code page names (the effect libraries get its ANSI
// form), and one it cannot (they get UTF-8).
struct FolderCase {
    const char* name;
    const wchar_t* folder;
};

class NonAsciiFolderTest : public DeviceTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(NonAsciiFolderTest, AnInstallationUnderItIsFoundWhole) {
    const std::wstring home = dir / GetParam().folder;
    std::filesystem::create_directories(home);
    for (const wchar_t* folder : {L"plugins", L"res"})
        std::filesystem::copy(kStage + L"\\" + folder, home + L"\\" + folder,
                              std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(kStage + L"\\SmartCamera.dll", home + L"\\SmartCamera.dll");
    wintest::WriteText(home + L"\\plugins\\FPSControl.xml", "<FPSControl><fps fpsControl=\"2\"/></FPSControl>\n");

    std::vector<std::vector<std::uint8_t>> pictures;
    CameraFilterConfig config = BaseConfig(WriteFrames(SceneFrames(FRAME_TYPE_MJPG, &pictures)));
    ASSERT_TRUE(Configure(config));
    // Every effect on, the first preset behind the person: a library that
    // does not load with its models ends the process thread.
    StoreSettings({1, 1, 1, 1});
    LoadPlugin(home, home);
    ASSERT_TRUE(StartPlugin());
    ASSERT_TRUE(wintest::WaitFor([&] { return ReturnedFrames(Trace("frame")).size() >= 8; },
                                 std::chrono::milliseconds(kFlowTimeoutMs)))
        << wintest::ReadText(tracePath) << wintest::ReadText(dir / L"smartcam.log");
    // The rate file's 2: every second frame goes back as its header alone.
    std::size_t dropped = 0;
    for (const TraceLine& line : Trace("frame")) dropped += line["in"] == std::to_string(FRAME_PROPS_SIZE);
    EXPECT_GE(dropped, 3u) << wintest::ReadText(tracePath);
    for (const wchar_t* library : {L"background_replace.dll", L"shadow_move.dll", L"eye_correction.dll"})
        EXPECT_NE(GetModuleHandleW((home + L"\\plugins\\" + library).c_str()), nullptr) << wintest::Narrow(library);

    // Switched off: the switch-off picture for every frame from then on.
    const std::size_t before = Trace("frame").size();
    StoreSettings({0, 1, 1, 1});
    SendSettingsChanged();
    auto offDigests = [&] {
        std::map<std::string, std::size_t> digests;
        const auto frames = Trace("frame");
        for (std::size_t i = before; i < frames.size(); ++i)
            if (std::stoul(frames[i]["in"]) > FRAME_PROPS_SIZE) ++digests[frames[i]["digest"]];
        return digests;
    };
    const bool off = wintest::WaitFor(
        [&] {
            for (const auto& [digest, count] : offDigests())
                if (count >= 6) return true;
            return false;
        },
        std::chrono::milliseconds(kFlowTimeoutMs));
    EXPECT_TRUE(off) << wintest::ReadText(tracePath) << wintest::ReadText(dir / L"smartcam.log");

    // Nothing failed to load, and the preset is still the choice (a picture
    // that failed to load would have turned the background off). Read
    // before Stop, with the stream still running.
    for (const std::string& line : LogLines()) EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
    DWORD mode = 99, size = sizeof mode;
    EXPECT_EQ(RegGetValueW(HKEY_USERS, settingsKey.c_str(), L"smart_camera_background_replacement",
                           RRF_RT_REG_DWORD, nullptr, &mode, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(mode, 1u);
    StopPlugin();
}

INSTANTIATE_TEST_SUITE_P(Folders, NonAsciiFolderTest,
                         ::testing::Values(FolderCase{"InTheAnsiCodePage", L"K\u00E4se \u00F1"},
                                           FolderCase{"OutsideTheAnsiCodePage", L"K\u00E4se \u00F1 \u65E5\u672C"}),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, ASettingsChangeOverThePipeOpensAndClosesTheStream) {
    ASSERT_TRUE(Configure(BaseConfig(WriteFrames(SceneFrames(FRAME_TYPE_YUY2, nullptr)))));
    StoreSettings({1, 0, 0, 0});  // on, no effect: nothing to do, no stream
    LoadPlugin(kCopyHome);
    ASSERT_TRUE(StartPlugin());
    Sleep(500);
    EXPECT_TRUE(Trace("open").empty()) << wintest::ReadText(tracePath);

    StoreSettings({1, 0, 1, 0});
    SendSettingsChanged();
    ASSERT_TRUE(WaitForLines("frame", 3, 10000)) << wintest::ReadText(tracePath);
    EXPECT_TRUE(Trace("close").empty());

    StoreSettings({1, 0, 0, 0});
    SendSettingsChanged();
    ASSERT_TRUE(WaitForLines("close", 1, 10000)) << wintest::ReadText(tracePath);
    const std::size_t framesAtClose = Trace("frame").size();
    Sleep(300);
    EXPECT_EQ(Trace("frame").size(), framesAtClose);
    StopPlugin();
    EXPECT_EQ(Trace("close").size(), 1u);
}

TEST_F(DeviceTest, AnOpenAnsweredZeroWaitsForTheDriversSignal) {
    CameraFilterConfig config = BaseConfig();
    config.openAnswer = 0;
    config.openSignalMs = 400;
    ASSERT_TRUE(Configure(config));
    StoreSettings({1, 0, 1, 0});
    LoadPlugin(kCopyHome);
    ASSERT_TRUE(StartPlugin());
    ASSERT_TRUE(WaitForLines("frame", 3, 10000)) << wintest::ReadText(tracePath);
    StopPlugin();
    const auto lines = Trace();
    std::vector<std::string> order;
    for (const TraceLine& line : lines)
        if (line.verb == "open" || line.verb == "signal" || line.verb == "frame") order.push_back(line.verb);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "open");
    EXPECT_EQ(order[1], "signal");
    EXPECT_EQ(order[2], "frame");
    EXPECT_EQ(Trace("signal")[0]["status"], "00000000");
}

// ------------------------------------------------------------ Stop

struct StopCase {
    const char* name;
    Settings settings;
    std::uint32_t openAnswer;
    std::uint32_t frameHoldMs;
    const char* waitFor;  // the trace verb that shows the state is reached
    DWORD boundMs;
    std::uint32_t failForMs;  // every frame request fails at once for this long
};

class StopTest : public DeviceTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, StopEndsTheLoopWithinItsBound) {
    const StopCase& c = GetParam();
    CameraFilterConfig config = BaseConfig();
    config.openAnswer = c.openAnswer;
    config.openSignalMs = OPEN_SIGNAL_NEVER;
    config.frameHoldMs = c.frameHoldMs;
    config.failForMs = c.failForMs;
    config.failStatus = kStatusUnsuccessful;
    ASSERT_TRUE(Configure(config));
    StoreSettings(c.settings);
    LoadPlugin(kCopyHome);
    ASSERT_TRUE(StartPlugin());
    if (c.waitFor[0] != '\0') {
        ASSERT_TRUE(WaitForLines(c.waitFor, 1, 10000)) << wintest::ReadText(tracePath);
    } else {
        Sleep(300);
    }
    const DWORD took = StopPlugin();
    EXPECT_LE(took, c.boundMs);
    // An open stream is closed on the way out; none was opened when idle.
    const std::size_t opens = Trace("open").size();
    EXPECT_EQ(Trace("close").size(), opens) << wintest::ReadText(tracePath);
    // Nothing more reaches the driver once Stop has returned.
    const std::size_t lines = Trace().size();
    Sleep(200);
    EXPECT_EQ(Trace().size(), lines);
}

// The bound is the longest the loop may be inside one call that Stop cannot
// cut short (a frame request the driver holds), plus a margin for Wine.
INSTANTIATE_TEST_SUITE_P(
    States, StopTest,
    ::testing::Values(StopCase{"Idle", {1, 0, 0, 0}, 1, 0, "", 2000, 0},
                      StopCase{"WaitingForTheOpenEvent", {1, 0, 1, 0}, 0, 0, "open", 2000, 0},
                      StopCase{"Streaming", {1, 0, 1, 0}, 1, 20, "frame", 2000, 0},
                      StopCase{"MidRequest", {1, 0, 1, 0}, 1, 1500, "frame", 1500 + 2000, 0},
                      StopCase{"RequestsFailing", {1, 0, 1, 0}, 1, 0, "frame", 2000, 600000}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devicetest
