// Telemetry events as JSON lines: record, exact line shape, escaping,
// appending, and concurrent senders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "KxDataReport.h"
#include "state_files.h"
#include "win32compat.h"

namespace fs = std::filesystem;

namespace {

// "2026-12-23T12:00:00.123": fixed width, digits and separators in place.
bool IsTimestamp(const std::string& s) {
    // A d in the shape stands for one decimal digit and every other character must match itself.
    // The ranges are not looked at, so month 99 would pass; the size check first makes it 23
    // characters, without the terminating zero that sizeof counts.
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd.ddd";
    if (s.size() != sizeof kShape - 1) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
    }
    return true;
}

class TelemetryTest : public ::testing::Test {
protected:
    // Each test gets its own folder, and the telemetry file is not created here, so a test can
    // tell from its existence whether something was sent. mkdtemp writes the final name over the X
    // characters, so the template has to be a writable array.
    void SetUp() override {
        char tmpl[] = "/tmp/smartcam-teltest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ / "telemetry.jsonl";
        ::setenv("SMARTCAM_TELEMETRY", path_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SMARTCAM_TELEMETRY");
        ::unsetenv("SMARTCAM_STATE_DIR");
        // With an error_code, remove_all reports a failed cleanup without throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string ReadAll(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Only text closed by a newline counts as a line: "a\nb" gives just "a". An event written
    // without its newline therefore shows up as a missing line.
    static std::vector<std::string> Lines(const std::string& all) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < all.size()) {
            const auto eol = all.find('\n', start);
            if (eol == std::string::npos) break;
            lines.push_back(all.substr(start, eol - start));
            start = eol + 1;
        }
        return lines;
    }
    // Goes through both steps a sender needs, building the record and then writing it; the result
    // is that of SendMsg.
    static bool Send(const std::string& event, const std::string& text) {
        LogInfo info = EventDataReport::Instance().GetMsg(event, text);
        return EventDataReport::Instance().SendMsg(info);
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(TelemetryTest, GetMsgFillsTheRecordWithTheCurrentLocalTime) {
    // The two clock readings bracket the call. The timestamps have a fixed width with the largest
    // unit first, so comparing them as strings compares them as times.
    const std::string before = compat::LocalTimestamp();
    const LogInfo info = EventDataReport::Instance().GetMsg("631770005", "FrameType Change");
    const std::string after = compat::LocalTimestamp();
    EXPECT_EQ(info.eventId, "631770005");
    EXPECT_EQ(info.text, "FrameType Change");
    EXPECT_TRUE(IsTimestamp(info.time)) << info.time;
    EXPECT_GE(info.time, before);
    EXPECT_LE(info.time, after);
    EXPECT_FALSE(fs::exists(path_)) << "GetMsg sends nothing";
}

TEST_F(TelemetryTest, SendMsgAppendsOneLineWithKeysInOrder) {
    // The records are filled by hand with fixed times, which lets the whole file be compared byte
    // for byte.
    LogInfo info{"631770006", "Smart Camera Usage time:2.0s, Average FPS: 29.5Hz", "2026-12-23T12:00:00.123"};
    ASSERT_TRUE(EventDataReport::Instance().SendMsg(info));
    LogInfo second{"631770005", "FrameType Change, Input Frame Size:(1280, 720), Type: 3, dataUsed: 1000",
                   "2026-12-23T12:00:01.000"};
    ASSERT_TRUE(EventDataReport::Instance().SendMsg(second));
    EXPECT_EQ(ReadAll(path_),
              "{\"time\":\"2026-12-23T12:00:00.123\",\"event\":\"631770006\","
              "\"text\":\"Smart Camera Usage time:2.0s, Average FPS: 29.5Hz\"}\n"
              "{\"time\":\"2026-12-23T12:00:01.000\",\"event\":\"631770005\","
              "\"text\":\"FrameType Change, Input Frame Size:(1280, 720), Type: 3, dataUsed: 1000\"}\n");
}

TEST_F(TelemetryTest, TextIsEscapedSoEachEventStaysOneValidLine) {
    // The text with the zero byte is given its length, 13, because a plain C string would end
    // after "nul ".
    const std::vector<std::string> texts = {
        "quote \" backslash \\ slash /",
        "new\nline\r\ttab",
        std::string("nul \0 and \x01 \x1f", 13),
        "caf\xC3\xA9 \xF0\x9F\x98\x80",
        "",
    };
    for (const auto& t : texts) ASSERT_TRUE(Send("631770006", t));
    const auto lines = Lines(ReadAll(path_));
    ASSERT_EQ(lines.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto json = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(json.at("text").get<std::string>(), texts[i]);
        EXPECT_EQ(json.at("event").get<std::string>(), "631770006");
        EXPECT_EQ(json.size(), 3u);
    }
    EXPECT_NE(lines[1].find("new\\nline\\r\\ttab"), std::string::npos);
}

TEST_F(TelemetryTest, BytesThatAreNotUtf8StillSendAValidLine) {
    ASSERT_TRUE(Send("631770006", "bad \xFF\xFE byte"));
    const auto lines = Lines(ReadAll(path_));
    ASSERT_EQ(lines.size(), 1u);
    // Each of the two invalid bytes turns into its own U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(nlohmann::json::parse(lines[0]).at("text").get<std::string>(), "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

TEST_F(TelemetryTest, PathIsReadAtEachCallAndDefaultsToTheStateFolder) {
    ASSERT_TRUE(Send("1", "first"));
    ::unsetenv("SMARTCAM_TELEMETRY");
    // Neither "new" nor "state" exists yet, so the send has to create both levels.
    const fs::path state = dir_ / "new" / "state";
    ::setenv("SMARTCAM_STATE_DIR", state.c_str(), 1);
    ASSERT_TRUE(Send("2", "second"));
    EXPECT_EQ(Lines(ReadAll(path_)).size(), 1u);
    const auto lines = Lines(ReadAll(state / "telemetry.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines[0]).at("event"), "2");
}

TEST_F(TelemetryTest, UnwritableFileReportsFailure) {
    std::ofstream(dir_ / "plain-file") << "x";
    // Three ways to fail: the path is a folder, its parent is a regular file, its parent does not
    // exist. The last one shows that folders are not created for a path given in
    // SMARTCAM_TELEMETRY, unlike the state folder.
    for (const fs::path& bad : {dir_, dir_ / "plain-file" / "t.jsonl", dir_ / "missing" / "t.jsonl"}) {
        SCOPED_TRACE(bad);
        ::setenv("SMARTCAM_TELEMETRY", bad.c_str(), 1);
        EXPECT_FALSE(Send("631770006", "lost"));
    }
}

TEST_F(TelemetryTest, ConcurrentSendersWriteWholeLines) {
    constexpr int kThreads = 6;
    constexpr int kEach = 150;
    const std::string big(5000, 'z');  // larger than one pipe-atomic write
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The thread number travels as the event id, so each line can be traced back to its
            // sender.
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(Send(std::to_string(t), big));
        });
    for (auto& th : threads) th.join();
    const auto lines = Lines(ReadAll(path_));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> perThread(kThreads, 0);
    for (const auto& line : lines) {
        // With exceptions off, a broken line comes back as a discarded value and fails the check
        // below instead of throwing.
        const auto json = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << "torn line";
        EXPECT_EQ(json.at("text").get<std::string>(), big);
        ++perThread.at(std::stoul(json.at("event").get<std::string>()));
    }
    // The total of 900 lines could still be right if one sender's line were lost and another's
    // doubled; the count per thread excludes that.
    for (const int n : perThread) EXPECT_EQ(n, kEach);
}

}  // namespace
