// The frame loop in process against a driver played by the test: the
// frame-type change report, a frame the decoder refuses, and a frame
// request failing with an unexpected code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include <cstdio>

#include <jpeglib.h>

#include "KxFileUtil.h"
#include "pipeline/JpegCodec.h"
#include "base/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/ScriptedDriver.h"
#include "support/TempEnv.h"
#include "test_hooks.h"

namespace {

using namespace std::chrono_literals;
using Driver = ScriptedDriver;

const std::wstring SID = L"S-1-22-1-1";

Driver::Bytes Frame(std::int32_t type, std::int32_t width, std::int32_t height, const Driver::Bytes& data) {
    const FrameProps header{type, static_cast<std::uint32_t>(data.size()), width, height};
    Driver::Bytes out(sizeof header + data.size());
    std::memcpy(out.data(), &header, sizeof header);
    if (!data.empty()) std::memcpy(out.data() + sizeof header, data.data(), data.size());
    return out;
}

Driver::Bytes Jpeg(int width, int height) {
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(width) * height * 3, 0x60);
    std::uint8_t* jpeg = nullptr;
    std::uint32_t size = 0;
    EXPECT_TRUE(EncodeJpeg(bgr.data(), width, height, 3, JCS_EXT_BGR, 90, 0, &jpeg, &size));
    Driver::Bytes out(jpeg, jpeg + size);
    FreeBytes(&jpeg);
    return out;
}

class FrameLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The installation's switch-off picture; private registry, log and telemetry.
        TempEnv::Set("SMARTCAM_HOME", SMARTCAM_STAGE_DIR);
        compat::SetSessionSourceForTesting(
            [] { return std::vector<compat::SessionRecord>{{1, L"Console", WTSActive, true, 1, true}}; });
        compat::SetTokenPrivilegeForTesting(1);
        const std::wstring key = SID + SETTINGS_KEY;
        // Camera switched off: every frame is decoded and answered with the switch-off picture.
        for (auto [name, value] : {std::pair{L"smart_camera_switch", 0}, {L"smart_camera_background_replacement", 0},
                                   {L"smart_camera_person_track", 0}, {L"smart_camera_eye_correction", 0}})
            Registry::SetValue(HKEY_USERS, key, name, value, KEY_ALL_ACCESS);
    }
    void TearDown() override {
        compat::SetSessionSourceForTesting({});
        compat::SetTokenPrivilegeForTesting(-1);
    }

    // Serves the scripted replies to frame requests in turn, then stops the plug-in.
    std::vector<Driver::Request> Run(std::vector<Driver::Reply> replies) {
        std::mutex mutex;
        std::vector<Driver::Request> frames;
        std::promise<void> done;
        std::size_t next = 0;
        bool played = false;
        Driver driver(env.Path("run"), [&](const Driver::Request& r) {
            if (r.code != Driver::FRAME) return Driver::Ok(Driver::U32(1));
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back(r);
            if (next == replies.size() && !played) {
                played = true;
                done.set_value();
            }
            // Once the script is played, frames without data keep the stream quiet.
            if (next >= replies.size()) return Driver::Ok(Frame(FRAME_TYPE_YUY2, 640, 480, {}));
            return replies[next++];
        });
        SmartCameraPlugin plugin;
        EXPECT_TRUE(plugin.Start());
        auto finished = done.get_future();
        // Played to the end, or a pass ended the thread (no further request).
        for (int i = 0; i < 1000 && plugin.isRunning; ++i)
            if (finished.wait_for(10ms) == std::future_status::ready) break;
        running = plugin.isRunning;
        EXPECT_TRUE(plugin.Stop());
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

    std::vector<std::string> TelemetryTexts(const char* event) const {
        std::vector<std::string> texts;
        for (const auto& line : TempEnv::ReadLines(env.TelemetryFile())) {
            const auto record = nlohmann::json::parse(line);
            if (record["event"] == event) texts.push_back(record["text"]);
        }
        return texts;
    }

    TempEnv env;
    bool running = false;
};

TEST_F(FrameLoopTest, OneReportPerChangeOfTypeOrSize) {
    const Driver::Bytes yuy2(640 * 480 * 2, 0x80);
    const Driver::Bytes shortYuy2(640 * 480, 0x80);
    const auto frames = Run({
        Driver::Ok(Frame(FRAME_TYPE_MJPG, 1280, 720, Jpeg(1280, 720))),  // the default format: no report
        Driver::Ok(Frame(FRAME_TYPE_YUY2, 640, 480, yuy2)),
        Driver::Ok(Frame(FRAME_TYPE_YUY2, 640, 480, yuy2)),
        Driver::Ok(Frame(FRAME_TYPE_YUY2, 640, 480, shortYuy2)),  // dataUsed alone: no report
    });
    EXPECT_TRUE(running);
    EXPECT_EQ(TelemetryTexts("631770005"),
              (std::vector<std::string>{"FrameType Change, Input Frame Size:(640, 480), Type: 1, dataUsed: 614400"}));
    // Every processed frame went back with the switch-off picture behind its header.
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[0].input.size(), FRAME_BUFFER_SIZE);
    EXPECT_GT(frames[1].input.size(), FRAME_PROPS_SIZE);
    EXPECT_EQ(frames[2].input.size(), FRAME_PROPS_SIZE + 640u * 480u * 2u);
}

TEST_F(FrameLoopTest, FrameTheDecoderRefusesEndsTheThread) {
    const auto frames = Run({Driver::Ok(Frame(2, 640, 480, Driver::Bytes(1000, 1)))});
    EXPECT_FALSE(running);
    EXPECT_EQ(frames.size(), 1u);
    const auto log = LogEntries(env.LogFile());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), std::string("ERROR Failed to decode frame(") + PROCESS_THREAD_CONTEXT + ")");
}

TEST_F(FrameLoopTest, UnexpectedRequestErrorIsLoggedAndTheOutputProcessed) {
    const Driver::Bytes yuy2(640 * 480 * 2, 0x80);
    Driver::Reply failed = Driver::Ok(Frame(FRAME_TYPE_YUY2, 640, 480, yuy2));
    failed.success = false;
    failed.error = 31;
    const auto frames = Run({failed});
    EXPECT_TRUE(running);
    const auto log = LogEntries(env.LogFile());
    // One line when the error starts, one when the next request succeeds.
    EXPECT_EQ(log, (std::vector<std::string>{
                       std::string("ERROR FrameRequest Error31(") + PROCESS_THREAD_CONTEXT + ")",
                       std::string("INFO FrameRequest Error31 ended after 1 requests(") + PROCESS_THREAD_CONTEXT + ")"}));
    // The failed reply's frame was processed and went back with the next request.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].input.size(), FRAME_PROPS_SIZE + 640u * 480u * 2u);
}

// Failed requests are logged once per change of code: the first failure
// with a code, then how many failed with it once a request succeeds or
// another code comes; the time-out and any other code alike.
TEST_F(FrameLoopTest, RequestErrorsAreLoggedOncePerChangeOfCode) {
    const Driver::Reply ok = Driver::Ok(Frame(FRAME_TYPE_YUY2, 640, 480, {}));
    const Driver::Reply genFailure = Driver::Fail(ERROR_GEN_FAILURE);
    const Driver::Reply timeout = Driver::Fail(ERROR_SEM_TIMEOUT);
    const Driver::Reply other = Driver::Fail(1167);
    const auto frames = Run({genFailure, genFailure, genFailure, ok, ok, timeout, timeout, genFailure, other, ok});
    EXPECT_TRUE(running);
    EXPECT_GE(frames.size(), 11u);
    auto line = [](const char* text) { return std::string(text) + "(" + PROCESS_THREAD_CONTEXT + ")"; };
    EXPECT_EQ(LogEntries(env.LogFile()),
              (std::vector<std::string>{line("ERROR FrameRequest Error31"),
                                        line("INFO FrameRequest Error31 ended after 3 requests"),
                                        line("ERROR FrameRequest Error121"),
                                        line("INFO FrameRequest Error121 ended after 2 requests"),
                                        line("ERROR FrameRequest Error31"),
                                        line("INFO FrameRequest Error31 ended after 1 requests"),
                                        line("ERROR FrameRequest Error1167"),
                                        line("INFO FrameRequest Error1167 ended after 1 requests")}));
}

// With the switch off the driver gets the prepared switch-off frame behind
// every frame's header, byte for byte, whether or not the request buffer
// still held it from the pass before: through repeats, a change to another
// size of the same byte count (a new frame that may sit where the old one
// did), a change of type, and a stream closed and opened again after time-outs.
TEST_F(FrameLoopTest, SwitchOffFrameReachesTheDriverWholeEveryPass) {
    std::wstring picture;
    FileInfo::GetSelfFullFilePath(picture, L"res\\drawable\\SmartCamera\\switch.png");
    auto switchOff = [&](std::int32_t type, std::int32_t width, std::int32_t height) {
        SmartCameraPlugin maker;
        std::uint8_t* frame = nullptr;
        std::uint32_t size = 0;
        EXPECT_TRUE(maker.LoadSwitchOffImage(&frame, &size, picture, width, height, 0, type));
        Driver::Bytes out(frame, frame + size);
        FreeBytes(&frame);
        return out;
    };
    const Driver::Bytes wide = switchOff(FRAME_TYPE_YUY2, 640, 480);
    const Driver::Bytes tall = switchOff(FRAME_TYPE_YUY2, 480, 640);
    const Driver::Bytes jpeg = switchOff(FRAME_TYPE_MJPG, 1280, 720);
    ASSERT_EQ(wide.size(), tall.size());
    ASSERT_NE(wide, tall);

    const Driver::Bytes wideFrame = Frame(FRAME_TYPE_YUY2, 640, 480, Driver::Bytes(640 * 480 * 2, 0x50));
    const Driver::Bytes tallFrame = Frame(FRAME_TYPE_YUY2, 480, 640, Driver::Bytes(480 * 640 * 2, 0x50));
    const Driver::Bytes jpegFrame = Frame(FRAME_TYPE_MJPG, 1280, 720, Jpeg(1280, 720));
    const Driver::Bytes headerOnly = Frame(FRAME_TYPE_YUY2, 480, 640, {});
    // What the request after each reply carries: the reply's header and the
    // switch-off frame of its format.
    auto answer = [](const Driver::Bytes& reply, const Driver::Bytes& frame) {
        Driver::Bytes out(FRAME_PROPS_SIZE + frame.size());
        std::memcpy(out.data(), reply.data(), FRAME_PROPS_SIZE);
        std::memcpy(out.data() + FRAME_PROPS_SIZE, frame.data(), frame.size());
        return out;
    };
    std::vector<Driver::Reply> replies;
    // The run's first request sends the whole buffer as an earlier run left
    // it; only its length is fixed.
    std::vector<Driver::Bytes> expected{Driver::Bytes(FRAME_BUFFER_SIZE, 0)};
    auto add = [&](const Driver::Bytes& reply, const Driver::Bytes& next) {
        replies.push_back(Driver::Ok(reply));
        expected.push_back(next);
    };
    add(wideFrame, answer(wideFrame, wide));
    add(wideFrame, answer(wideFrame, wide));
    add(tallFrame, answer(tallFrame, tall));
    add(tallFrame, answer(tallFrame, tall));
    add(jpegFrame, answer(jpegFrame, jpeg));
    add(jpegFrame, answer(jpegFrame, jpeg));
    add(tallFrame, answer(tallFrame, tall));
    // Ten time-outs close the stream; the first request of the next one is
    // the all-zero buffer, and the switch-off frame must be written again.
    for (int i = 0; i < 10; ++i) {
        replies.push_back(Driver::Fail(ERROR_SEM_TIMEOUT));
        expected.push_back(i < 9 ? Driver::Bytes(expected.back()) : Driver::Bytes(FRAME_BUFFER_SIZE, 0));
    }
    add(tallFrame, answer(tallFrame, tall));
    add(tallFrame, answer(tallFrame, tall));
    add(headerOnly, headerOnly);  // a frame without data goes back as its header alone
    add(tallFrame, answer(tallFrame, tall));
    add(wideFrame, answer(wideFrame, wide));

    const auto frames = Run(replies);
    EXPECT_TRUE(running);
    ASSERT_GE(frames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(frames[i].input.size(), expected[i].size()) << "request " << i;
        if (i > 0) {
            EXPECT_TRUE(frames[i].input == expected[i]) << "request " << i;
        }
    }
}

}  // namespace

// With the switch off no camera picture goes back to the driver, whatever
// the exchange buffer still holds: the frame repeated on the handle that
// replaces a removed one, and what a run left for the next run's first
// request. Frames flow with the switch on because an effect is enabled (the
// recording test libraries, so no model runs).
class SwitchOffPrivacyTest : public FrameLoopTest {
protected:
    void SetUp() override {
        FrameLoopTest::SetUp();
        namespace fs = std::filesystem;
        const fs::path home = env.Path("fxhome");
        fs::create_directories(home / "plugins");
        for (const auto& entry : fs::directory_iterator(SMARTCAM_STAGE_DIR))
            if (entry.path().filename() != "plugins") fs::create_symlink(entry.path(), home / entry.path().filename());
        const fs::path fixtures = fs::path(SMARTCAM_FIXTURES_DIR) / "effects" / "plugins";
        for (const char* name :
             {"background_replace.so", "shadow_move.so", "eye_correction.so", "config_backgroud_replace.xml"})
            fs::create_symlink(fixtures / name, home / "plugins" / name);
        fs::create_symlink(fs::path(SMARTCAM_STAGE_DIR) / "plugins" / "FPSControl.xml", home / "plugins" / "FPSControl.xml");
        TempEnv::Set("SMARTCAM_HOME", home.string());
        SetSwitch(1);
        Registry::SetValue(HKEY_USERS, SID + SETTINGS_KEY, L"smart_camera_person_track", 1, KEY_ALL_ACCESS);
    }
    static void SetSwitch(int on) {
        Registry::SetValue(HKEY_USERS, SID + SETTINGS_KEY, L"smart_camera_switch", on, KEY_ALL_ACCESS);
    }
    // A request that hands a picture back: more than a header, and a header
    // that is not the all-zero one of a fresh stream.
    static bool CarriesPicture(const Driver::Request& r) {
        if (r.input.size() <= FRAME_PROPS_SIZE) return false;
        FrameProps header{};
        std::memcpy(&header, r.input.data(), FRAME_PROPS_SIZE);
        return header.dataUsed != 0 || header.width != 0 || header.height != 0 || header.type != 0;
    }
    // Waits for the driver's count of frame requests to reach n.
    static bool WaitFor(const std::atomic<int>& count, int n) {
        for (int i = 0; i < 1000 && count < n; ++i) std::this_thread::sleep_for(10ms);
        return count >= n;
    }
    const Driver::Bytes yuy2_ = Driver::Bytes(640 * 480 * 2, 0x60);
};

TEST_F(SwitchOffPrivacyTest, HandleAfterRemovalDoesNotRepeatLivePicture) {
    std::mutex mutex;
    Driver::Bytes live;                   // the input of the request the device went away in
    std::vector<Driver::Request> after;  // every frame request after that
    std::atomic<int> frames{0};
    SmartCameraPlugin plugin;
    Driver driver(env.Path("run"), [&](const Driver::Request& r) {
        if (r.code != Driver::FRAME) return Driver::Ok(Driver::U32(1));
        std::lock_guard<std::mutex> lock(mutex);
        if (!live.empty()) {
            after.push_back(r);
        } else if (CarriesPicture(r) && ++frames >= 3) {
            // The switch goes off while the plug-in waits for this answer,
            // and the answer is the device going away.
            live = r.input;
            SetSwitch(0);
            plugin.LoadSettings();
            frames = 0;
            Driver::Reply gone;
            gone.hangUp = true;
            return gone;
        }
        if (!live.empty()) ++frames;
        return Driver::Ok(Frame(FRAME_TYPE_YUY2, 640, 480, yuy2_));
    });
    ASSERT_TRUE(plugin.Start());
    const bool reached = WaitFor(frames, 4);
    EXPECT_TRUE(plugin.Stop());
    ASSERT_TRUE(reached);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(after.empty());
    EXPECT_FALSE(CarriesPicture(after[0])) << "the first request on the new handle";
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_NE(after[i].input, live) << "request " << i;
}

TEST_F(SwitchOffPrivacyTest, RunStartedSwitchedOffDoesNotSendPreviousRunsPicture) {
    std::mutex mutex;
    std::vector<Driver::Request> requests;
    std::atomic<int> frames{0};
    Driver driver(env.Path("run"), [&](const Driver::Request& r) {
        if (r.code != Driver::FRAME) return Driver::Ok(Driver::U32(1));
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(r);
        ++frames;
        return Driver::Ok(Frame(FRAME_TYPE_YUY2, 640, 480, yuy2_));
    });
    Driver::Bytes live;
    {
        SmartCameraPlugin first;
        ASSERT_TRUE(first.Start());
        const bool reached = WaitFor(frames, 4);
        EXPECT_TRUE(first.Stop());
        ASSERT_TRUE(reached);
        std::lock_guard<std::mutex> lock(mutex);
        live = requests.back().input;
        ASSERT_TRUE(CarriesPicture(requests.back()));
        requests.clear();
        frames = 0;
    }
    SetSwitch(0);
    SmartCameraPlugin second;
    ASSERT_TRUE(second.Start());
    const bool reached = WaitFor(frames, 2);
    EXPECT_TRUE(second.Stop());
    ASSERT_TRUE(reached);
    std::lock_guard<std::mutex> lock(mutex);
    // The run's first request sends the whole buffer; none of it is the
    // picture the first run handed back last.
    ASSERT_EQ(requests[0].input.size(), FRAME_BUFFER_SIZE);
    EXPECT_FALSE(CarriesPicture(requests[0]));
    EXPECT_FALSE(std::equal(live.begin(), live.end(), requests[0].input.begin()));
}
