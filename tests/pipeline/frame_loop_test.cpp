// The frame loop in process against a driver played by the test: the
// frame-type change report, a frame the decoder refuses, and a frame
// request failing with an unexpected code.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include <cstdio>

#include <jpeglib.h>

#include "KxFileUtil.h"
#include "pipeline/JpegCodec.h"
#include "plugin/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/ScriptedDriver.h"
#include "support/TempEnv.h"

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
    EXPECT_EQ(log, (std::vector<std::string>{std::string("ERROR FrameRequest Error31(") + PROCESS_THREAD_CONTEXT +
                                             ")"}));
    // The failed reply's frame was processed and went back with the next request.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].input.size(), FRAME_PROPS_SIZE + 640u * 480u * 2u);
}

}  // namespace
