// The frame loop seen from the driver: what the plug-in sends with every frame
// request while settings change, frames carry no data, the driver times out,
// the device goes away, the camera is switched off and frames are dropped.
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>

#include "e2e/LoopHarness.h"

namespace e2e {
namespace {

// Rules every frame request of one host run keeps, judged from the request
// before it on the same connection and what happened in between:
// - the first request of the run and the first after a close carry the
//   whole buffer, all zero (the buffer is zero at load and zero-filled at a
//   close);
// - after a time-out the input goes again unchanged;
// - after a reply with data: that reply's header byte for byte, then the
//   processed frame in the stream's size, or the header alone for a frame
//   the rate control dropped (every dropRate-th frame with data);
// - after a reply without data: its header alone;
// - the first request on a re-created handle answers the last reply before
//   the removal;
// - after a request that failed with another code, the request answers the
//   last reply before it (the driver wrote nothing since).
void ExpectExchangeRules(const Lines& lines, const Format& format, int dropRate = 0) {
    struct Connection {
        const Json* previous = nullptr;   // last frame request on it
        const Json* lastReply = nullptr;  // last frame request on it that was replied a header
        bool closed = false;              // a close since then
    };
    std::map<int, Connection> connections;
    const Json* lastFrame = nullptr;
    int dropCounter = 0;
    for (const Json& line : lines) {
        SCOPED_TRACE(line.dump());
        Connection& connection = connections[line.value("conn", 0)];
        if (!IsFrame(line)) {
            if (line.value("op", "") == "close") connection.closed = true;
            continue;
        }
        const Json* answered = connection.previous;
        const bool onNewHandle = answered == nullptr && lastFrame != nullptr;
        if (onNewHandle) {
            ASSERT_EQ(lastFrame->value("result", ""), "removed") << "a second handle without a removal";
            answered = lastFrame;
        }
        if (answered != nullptr && answered->value("result", "") == "failed" && connection.lastReply != nullptr)
            answered = connection.lastReply;
        const std::string result = line.value("result", "");
        EXPECT_TRUE(result == "frame" || result == "noframe" || result == "timeout" || result == "removed" ||
                    result == "failed")
            << "the driver refused a request";

        bool dropped = false;
        if (answered != nullptr && RepliedWithData(*answered) && dropRate > 0 && ++dropCounter == dropRate) {
            dropCounter = 0;
            dropped = true;
        }
        const std::string answeredResult = answered ? answered->value("result", "") : "";

        if (answered == nullptr || connection.closed) {
            EXPECT_EQ(InputLength(line), kFullBuffer) << "first request of a stream";
            EXPECT_TRUE(line.value("allZero", false)) << "first request of a stream";
        } else if (answeredResult == "timeout") {
            EXPECT_EQ(InputLength(line), InputLength(*answered)) << "a request after a time-out goes again";
            EXPECT_EQ(line["header"], (*answered)["header"]);
            EXPECT_EQ(Hash(line), Hash(*answered));
        } else {
            ASSERT_TRUE((*answered)["reply"].is_array()) << "answers a reply that carried no header";
            EXPECT_EQ(line["header"], (*answered)["reply"]) << "header not echoed";
            if (!onNewHandle) {
                EXPECT_TRUE(line.value("headerMatchesSent", false)) << "header not echoed byte for byte";
            }
            if (!RepliedWithData(*answered) || dropped) {
                EXPECT_EQ(InputLength(line), kHeaderOnly) << (dropped ? "dropped frame" : "frame without data");
            } else {
                EXPECT_GT(InputLength(line), kHeaderOnly) << "processed frame missing";
                EXPECT_FALSE(line.value("allZero", true));
                EXPECT_EQ(line["picture"], Json::array({format.width, format.height}))
                    << "processed frame does not decode to the frame size";
                if (format.type == kYuy2.type) {
                    EXPECT_EQ(InputLength(line),
                              kHeaderOnly + static_cast<std::uint32_t>(format.width * format.height * 2));
                }
            }
        }
        if (RepliedWithData(line)) {
            EXPECT_EQ(line["reply"], Json::array({format.type, line["reply"][1], format.width, format.height}));
        }
        connection.previous = &line;
        if (line["reply"].is_array()) connection.lastReply = &line;
        connection.closed = false;
        lastFrame = &line;
    }
}

std::size_t Frames(const Lines& lines) { return Count(lines, IsFrame); }

// Index of the first line at or after from that matches; lines.size() if none.
std::size_t Find(const Lines& lines, std::size_t from, const std::function<bool(const Json&)>& match) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (match(lines[i])) return i;
    return lines.size();
}

std::size_t FramesFrom(const Lines& lines, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) n += IsFrame(lines[i]) ? 1 : 0;
    return n;
}

std::string FormatName(const ::testing::TestParamInfo<Format>& info) { return info.param.name; }

class FrameLoopTest : public LoopFixture, public ::testing::TestWithParam<Format> {};

TEST_P(FrameLoopTest, HeadersEchoDataFollowsAndACloseZeroesTheBuffer) {
    const Format& format = GetParam();
    ASSERT_NO_FATAL_FAILURE(Set({"background=1"}));
    ASSERT_NO_FATAL_FAILURE(StartDriver(format, {"--no-frame-every", "4"}));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    Lines lines = trace_.WaitFor([](const Lines& l) { return Frames(l) >= 12; });
    ASSERT_GE(Frames(lines), 12u);

    // Switch on with no effect needs no stream: closed after the next frame.
    ASSERT_NO_FATAL_FAILURE(Set({"background=0"}));
    lines = trace_.WaitFor([](const Lines& l) { return Count(l, [](const Json& j) { return Is(j, "close", "closed"); }) > 0; });
    const std::size_t close = Find(lines, 0, [](const Json& j) { return Is(j, "close", "closed"); });
    ASSERT_LT(close, lines.size()) << "the stream was not closed";

    ASSERT_NO_FATAL_FAILURE(Set({"background=1"}));
    lines = trace_.WaitFor([&](const Lines& l) { return FramesFrom(l, close) >= 8; });
    EXPECT_NO_FATAL_FAILURE(StopHost());
    ASSERT_NO_FATAL_FAILURE(StopDriver());
    lines = trace_.Read();

    ExpectExchangeRules(lines, format);
    const std::size_t reopen = Find(lines, close, [](const Json& j) { return Is(j, "open", "go"); });
    const std::size_t firstAfter = Find(lines, reopen, IsFrame);
    ASSERT_LT(firstAfter, lines.size()) << "the stream was not opened again";
    EXPECT_EQ(InputLength(lines[firstAfter]), kFullBuffer);
    EXPECT_TRUE(lines[firstAfter].value("allZero", false));

    std::size_t withData = 0, headerOnly = 0;
    std::set<std::string> hashes;
    for (const auto& line : lines) {
        if (!IsFrame(line) || line.value("allZero", false)) continue;
        if (InputLength(line) == kHeaderOnly) ++headerOnly;
        if (InputLength(line) > kHeaderOnly) {
            ++withData;
            hashes.insert(Hash(line));
        }
    }
    EXPECT_GE(headerOnly, 2u) << "no frame without data was answered";
    // The scene moves: the processed frames differ.
    EXPECT_GT(hashes.size(), withData / 2);
}

// Runs of time-outs: the tenth in a row closes the stream, nine do not, and
// a request that succeeds starts the count again.
class TimeoutRunTest : public LoopFixture, public ::testing::TestWithParam<std::tuple<Format, int>> {};

// [first, end) of each run of time-outs; end is the next frame request.
std::vector<std::pair<std::size_t, std::size_t>> TimeoutRuns(const Lines& lines) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    auto isTimeout = [](const Json& j) { return Is(j, "frame", "timeout"); };
    for (std::size_t first = Find(lines, 0, isTimeout); first < lines.size();) {
        const std::size_t end = Find(lines, first, [](const Json& j) { return IsFrame(j) && !Is(j, "frame", "timeout"); });
        if (end == lines.size()) break;
        runs.emplace_back(first, end);
        first = Find(lines, end, isTimeout);
    }
    return runs;
}

TEST_P(TimeoutRunTest, TenInARowCloseTheStreamNineDoNot) {
    const auto [format, run] = GetParam();
    const bool closes = run >= 10;
    // Nine twice: a count that is not reset would reach ten in the second run.
    const std::size_t runsNeeded = closes ? 1 : 2;
    ASSERT_NO_FATAL_FAILURE(Set({"background=1"}));
    ASSERT_NO_FATAL_FAILURE(StartDriver(format, {"--timeout-every", "20", "--timeout-run", std::to_string(run),
                                                 "--wait-ms", "60"}));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    Lines lines = trace_.WaitFor([&](const Lines& l) {
        const auto runs = TimeoutRuns(l);
        return runs.size() >= runsNeeded && FramesFrom(l, runs[runsNeeded - 1].second) >= 4;
    });
    EXPECT_NO_FATAL_FAILURE(StopHost());
    ASSERT_NO_FATAL_FAILURE(StopDriver());
    lines = trace_.Read();

    ExpectExchangeRules(lines, format);
    const auto runs = TimeoutRuns(lines);
    ASSERT_GE(runs.size(), runsNeeded) << "the driver's time-outs never ended";
    const auto closesBefore = [&](std::size_t i) {
        const auto last = lines.begin() + static_cast<std::ptrdiff_t>(std::min(i, lines.size()));
        return Count(Lines(lines.begin(), last), [](const Json& j) { return Is(j, "close", "closed"); });
    };
    for (std::size_t r = 0; r < runsNeeded; ++r) {
        SCOPED_TRACE("run " + std::to_string(r + 1));
        const auto [first, end] = runs[r];
        EXPECT_EQ(Count(Lines(lines.begin() + first, lines.begin() + end), IsFrame), static_cast<std::size_t>(run));
        if (closes) {
            EXPECT_EQ(closesBefore(first), 0u);
            EXPECT_EQ(closesBefore(end), 1u) << "ten time-outs in a row must close the stream";
            EXPECT_EQ(InputLength(lines[end]), kFullBuffer);
        } else {
            EXPECT_EQ(closesBefore(end + 3), 0u) << "fewer than ten time-outs in a row must not close the stream";
            EXPECT_EQ(InputLength(lines[end]), InputLength(lines[first]));
            EXPECT_EQ(lines[end].value("result", ""), "frame");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, TimeoutRunTest, ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::Values(9, 10)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_Run" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST_P(FrameLoopTest, DeviceRemovalIsSurvivedAndTheStreamResumes) {
    const Format& format = GetParam();
    ASSERT_NO_FATAL_FAILURE(Set({"background=1"}));
    ASSERT_NO_FATAL_FAILURE(StartDriver(format, {"--remove-after", "15", "--removed-for", "1000"}));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    auto removed = [](const Lines& l) { return Find(l, 0, [](const Json& j) { return Is(j, "frame", "removed"); }); };
    // The plug-in tries the handle again every 5000 ms.
    Lines lines = trace_.WaitFor([&](const Lines& l) { return FramesFrom(l, removed(l) + 1) >= 5; });
    EXPECT_NO_FATAL_FAILURE(StopHost());
    ASSERT_NO_FATAL_FAILURE(StopDriver());
    lines = trace_.Read();

    ExpectExchangeRules(lines, format);
    const std::size_t gone = removed(lines);
    ASSERT_LT(gone, lines.size()) << "the device never went away";
    const std::size_t resumed = Find(lines, gone + 1, IsFrame);
    ASSERT_LT(resumed, lines.size()) << "no frame request after the removal";
    const int oldConn = lines[gone].value("conn", 0), newConn = lines[resumed].value("conn", 0);
    EXPECT_NE(newConn, oldConn) << "the handle was not re-created";
    // No close request for a removed device; the new handle opens first.
    for (std::size_t i = gone + 1; i < resumed; ++i) EXPECT_NE(lines[i].value("conn", 0), oldConn) << lines[i].dump();
    EXPECT_TRUE(Is(lines[resumed - 1], "open", "go") && lines[resumed - 1].value("conn", 0) == newConn);
    // The input of the request that failed goes again: not a fresh buffer.
    EXPECT_NE(InputLength(lines[resumed]), kFullBuffer);
    EXPECT_FALSE(lines[resumed].value("allZero", true));
    EXPECT_GE(FramesFrom(lines, resumed), 5u);
}

// A driver that fails every frame request at once with a code the loop has
// no answer for, for three seconds: the loop goes on at the idle poll's pace
// instead of spinning, logs the start and the end of the failures once each,
// and processes frames again when the driver serves them.
TEST_P(FrameLoopTest, AnUnknownRequestErrorIsPacedAndLoggedOnceAtItsStartAndEnd) {
    const Format& format = GetParam();
    constexpr int kFailMs = 3000;
    // Switch off: every frame is decoded and answered with the switch-off
    // picture, a cheap pass, so a loop that does not pause spins fast.
    ASSERT_NO_FATAL_FAILURE(Set({"switch=0"}));
    ASSERT_NO_FATAL_FAILURE(StartDriver(
        format, {"--fail-after", "10", "--fail-for", std::to_string(kFailMs), "--fail-with", "31"}));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    auto isFailed = [](const Json& j) { return Is(j, "frame", "failed"); };
    auto lastFailed = [&](const Lines& l) {
        std::size_t last = l.size();
        for (std::size_t i = 0; i < l.size(); ++i)
            if (isFailed(l[i])) last = i;
        return last;
    };
    Lines lines = trace_.WaitFor([&](const Lines& l) {
        const std::size_t last = lastFailed(l);
        return last < l.size() && Count(Lines(l.begin() + static_cast<std::ptrdiff_t>(last), l.end()),
                                        [](const Json& j) { return Is(j, "frame", "frame"); }) >= 10;
    });
    EXPECT_NO_FATAL_FAILURE(StopHost());
    ASSERT_NO_FATAL_FAILURE(StopDriver());
    lines = trace_.Read();

    ExpectExchangeRules(lines, format);
    const std::size_t first = Find(lines, 0, isFailed);
    const std::size_t last = lastFailed(lines);
    ASSERT_LT(first, lines.size()) << "no request failed";
    const std::size_t failed = Count(lines, isFailed);
    RecordProperty("failedRequests", static_cast<int>(failed));
    // One request per idle poll: about 3000 / 33 = 90; a loop that goes on
    // at once makes many hundreds.
    EXPECT_LE(failed, 150u);
    // One run of failures, and frames served after it.
    EXPECT_EQ(Count(Lines(lines.begin() + static_cast<std::ptrdiff_t>(first),
                          lines.begin() + static_cast<std::ptrdiff_t>(last) + 1),
                    IsFrame),
              failed);
    const std::size_t served = Find(lines, last, [](const Json& j) { return Is(j, "frame", "frame"); });
    ASSERT_LT(served, lines.size()) << "frames never flowed again";
    EXPECT_GE(FramesFrom(lines, served), 10u);

    std::vector<std::string> errorLines;
    for (const auto& entry : LogEntries(env_.LogFile()))
        if (entry.find("FrameRequest Error") != std::string::npos) errorLines.push_back(entry);
    RecordProperty("requestErrorLogLines", static_cast<int>(errorLines.size()));
    ASSERT_EQ(errorLines.size(), 2u) << ::testing::PrintToString(errorLines);
    EXPECT_EQ(errorLines[0].rfind("ERROR FrameRequest Error31(SmartCameraPlugin::", 0), 0u) << errorLines[0];
    EXPECT_EQ(errorLines[1].rfind("INFO FrameRequest Error31 ended after " + std::to_string(failed) +
                                      " requests(SmartCameraPlugin::",
                                  0),
              0u)
        << errorLines[1];
}

TEST_P(FrameLoopTest, SwitchOffSendsThePictureSwitchOnWithAnEffectProcessesAgain) {
    const Format& format = GetParam();
    ASSERT_NO_FATAL_FAILURE(Set({"switch=0"}));
    ASSERT_NO_FATAL_FAILURE(StartDriver(format));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    Lines lines = trace_.WaitFor([](const Lines& l) { return Frames(l) >= 10; });
    ASSERT_GE(Frames(lines), 10u);

    // Every frame is answered by one and the same picture of the frame size.
    std::set<std::string> offHashes;
    for (const auto& line : lines)
        if (IsFrame(line) && InputLength(line) > kHeaderOnly && !line.value("allZero", false))
            offHashes.insert(Hash(line));
    ASSERT_EQ(offHashes.size(), 1u) << "switch-off frames differ";
    const std::string off = *offHashes.begin();

    ASSERT_NO_FATAL_FAILURE(Set({"switch=1", "background=1"}));
    auto firstLive = [&](const Lines& l) {
        return Find(l, 0, [&](const Json& j) { return IsFrame(j) && InputLength(j) > kHeaderOnly &&
                                                      !j.value("allZero", false) && Hash(j) != off; });
    };
    lines = trace_.WaitFor([&](const Lines& l) { return FramesFrom(l, firstLive(l)) >= 8; });
    EXPECT_NO_FATAL_FAILURE(StopHost());
    ASSERT_NO_FATAL_FAILURE(StopDriver());
    lines = trace_.Read();

    ExpectExchangeRules(lines, format);
    const std::size_t live = firstLive(lines);
    ASSERT_LT(live, lines.size()) << "no processed frame after switching on";
    std::set<std::string> liveHashes;
    std::size_t liveFrames = 0;
    for (std::size_t i = live; i < lines.size(); ++i) {
        if (!IsFrame(lines[i]) || InputLength(lines[i]) <= kHeaderOnly) continue;
        EXPECT_NE(Hash(lines[i]), off) << "switch-off picture after switching on: " << lines[i].dump();
        liveHashes.insert(Hash(lines[i]));
        ++liveFrames;
    }
    // They follow the moving scene.
    EXPECT_GT(liveHashes.size(), liveFrames / 2);
}

// A camera picture so detailed that, decoded and encoded again at quality 90,
// it no longer fits the driver's buffer: the frames go back at a lower
// quality, the run is logged once, and the stream goes on.
class OverBufferTest : public LoopFixture, public ::testing::Test {};
constexpr Format kMjpegFullHd{"Mjpeg", "mjpeg", 3, 1920, 1080};

TEST_F(OverBufferTest, FramesOverTheBufferAtQuality90GoBackAtALowerOneAndTheStreamGoesOn) {
    const std::string noise = env_.Path("noise.png");
    {
        cv::Mat picture(1080, 1920, CV_8UC3);
        cv::RNG rng(28);
        rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
        ASSERT_TRUE(cv::imwrite(noise, picture));
    }
    ASSERT_NO_FATAL_FAILURE(Set({"switch=1", "eye=1"}));
    ASSERT_NO_FATAL_FAILURE(StartDriver(kMjpegFullHd, {"--size", "1920x1080", "--source", noise}));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    constexpr std::size_t kProcessed = 30;
    auto processed = [](const Lines& l) {
        return Count(l, [](const Json& j) { return IsFrame(j) && InputLength(j) > kHeaderOnly && InputLength(j) < kFullBuffer; });
    };
    Lines lines = trace_.WaitFor([&](const Lines& l) { return processed(l) >= kProcessed; });
    EXPECT_NO_FATAL_FAILURE(StopHost());
    ASSERT_NO_FATAL_FAILURE(StopDriver());
    lines = trace_.Read();
    RecordProperty("processedFrames", static_cast<int>(processed(lines)));
    EXPECT_GE(processed(lines), kProcessed) << "the stream ended";
    ExpectExchangeRules(lines, kMjpegFullHd);

    std::size_t overLines = 0;
    for (const auto& entry : LogEntries(env_.LogFile())) {
        EXPECT_EQ(entry.find("Inbuffer memecpy failed"), std::string::npos) << entry;
        EXPECT_EQ(entry.rfind("ERROR", 0), std::string::npos) << entry;
        if (entry.rfind("INFO Frame over the buffer at quality 90, re-encoded at quality ", 0) == 0) ++overLines;
    }
    EXPECT_EQ(overLines, 1u) << "one line for the whole run of frames over the buffer";
}

// A private installation whose frame-rate file asks for every second frame
// to be dropped; everything else is the stage's.
void MakeHomeWithDropRate(const std::string& home, int rate) {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator(STAGE)) {
        if (entry.path().filename() == "plugins") continue;
        fs::create_symlink(entry.path(), fs::path(home) / entry.path().filename());
    }
    fs::create_directories(fs::path(home) / "plugins");
    for (const auto& entry : fs::directory_iterator(fs::path(STAGE) / "plugins"))
        if (entry.path().filename() != "FPSControl.xml")
            fs::create_symlink(entry.path(), fs::path(home) / "plugins" / entry.path().filename());
    TempEnv::WriteFile(home + "/plugins/FPSControl.xml",
                       "<FPSControl><fps fpsControl=\"" + std::to_string(rate) + "\"/></FPSControl>\n");
}

TEST_P(FrameLoopTest, RateControlTwoDropsEverySecondFrameWithData) {
    const Format& format = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeHomeWithDropRate(env_.Home(), 2));
    ASSERT_NO_FATAL_FAILURE(Set({"background=1"}));
    // Frames without data in between must not count.
    ASSERT_NO_FATAL_FAILURE(StartDriver(format, {"--no-frame-every", "5"}));
    ASSERT_NO_FATAL_FAILURE(StartHost(env_.Home()));
    Lines lines = trace_.WaitFor([](const Lines& l) { return Frames(l) >= 16; });
    EXPECT_NO_FATAL_FAILURE(StopHost());
    ASSERT_NO_FATAL_FAILURE(StopDriver());
    lines = trace_.Read();
    ASSERT_GE(Frames(lines), 16u);

    ExpectExchangeRules(lines, format, 2);
    std::size_t dropped = 0;
    for (const auto& line : lines)
        dropped += IsFrame(line) && InputLength(line) == kHeaderOnly && line["header"][1].get<std::uint32_t>() > 0;
    EXPECT_GE(dropped, 5u);
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameLoopTest, ::testing::ValuesIn(kFormats), FormatName);

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The whole installation, programs and libraries with it, under a folder
// whose name is not ASCII, run from there: the rate file, the background
// picture, the effect libraries with their models and the switch-off
// picture are all found through that folder.
class NonAsciiHomeTest : public LoopFixture, public ::testing::TestWithParam<Format> {};

TEST_P(NonAsciiHomeTest, EveryFileOfTheInstallationIsFoundThroughTheFolder) {
    namespace fs = std::filesystem;
    const Format& format = GetParam();
    const std::string home = env_.Path("K\xC3\xA4se \xC3\xB1 \xE6\x97\xA5\xE6\x9C\xAC");  // "Käse ñ 日本"
    fs::copy(STAGE, home, fs::copy_options::recursive);
    TempEnv::WriteFile(home + "/plugins/FPSControl.xml", "<FPSControl><fps fpsControl=\"2\"/></FPSControl>\n");
    // Every effect on, a preset picture behind the person: each library
    // must load with its models, or the process thread ends.
    ASSERT_NO_FATAL_FAILURE(Set({"switch=1", "background=1", "track=1", "eye=1"}));
    ASSERT_NO_FATAL_FAILURE(StartDriver(format));
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{home + "/smartcam-host", "--home", home, "--plugin", home + "/SmartCamera.so"});
    ASSERT_TRUE(host_->Started());
    Lines lines = trace_.WaitFor([](const Lines& l) { return Frames(l) >= 16; }, 60s);
    ASSERT_GE(Frames(lines), 16u) << Joined(LogEntries(env_.LogFile()));
    // The rate file's 2: every second frame with data goes back unprocessed.
    std::size_t dropped = 0;
    for (const auto& line : lines)
        dropped += IsFrame(line) && InputLength(line) == kHeaderOnly && line["header"][1].get<std::uint32_t>() > 0;
    EXPECT_GE(dropped, 5u);

    // Switched off: one picture, the switch-off picture, for every frame.
    ASSERT_NO_FATAL_FAILURE(Set({"switch=0"}));
    const std::size_t offFrom = lines.size();
    auto offHashes = [&](const Lines& l) {
        std::map<std::string, std::size_t> hashes;
        for (std::size_t i = offFrom; i < l.size(); ++i)
            if (IsFrame(l[i]) && InputLength(l[i]) > kHeaderOnly && !l[i].value("allZero", false)) ++hashes[Hash(l[i])];
        return hashes;
    };
    lines = trace_.WaitFor([&](const Lines& l) {
        for (const auto& [hash, count] : offHashes(l))
            if (count >= 6) return true;
        return false;
    });
    EXPECT_NO_FATAL_FAILURE(StopHost());
    ASSERT_NO_FATAL_FAILURE(StopDriver());
    lines = trace_.Read();
    std::size_t mostRepeated = 0;
    for (const auto& [hash, count] : offHashes(lines)) mostRepeated = std::max(mostRepeated, count);
    EXPECT_GE(mostRepeated, 6u) << "no switch-off picture";

    // Nothing failed to load: no picture, no library, no rate file.
    for (const auto& entry : LogEntries(env_.LogFile())) EXPECT_EQ(entry.find("ERROR"), std::string::npos) << entry;
    // The preset stayed the choice: a picture that failed to load would
    // have turned the background off in the settings.
    ChildProcess get({STAGE + "/smartcamctl", "get"});
    ASSERT_TRUE(get.WaitExit(kPatience));
    EXPECT_NE(Joined(get.Out()).find("background=1"), std::string::npos) << Joined(get.Out());
}

INSTANTIATE_TEST_SUITE_P(Formats, NonAsciiHomeTest, ::testing::ValuesIn(kFormats), FormatName);

}  // namespace
}  // namespace e2e
