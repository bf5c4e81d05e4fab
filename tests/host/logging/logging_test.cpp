// The host logger: line shape, levels, text encoding, and whole lines under
// concurrent writers (threads and processes).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogHelper.h"
#include "state_files.h"
#include "win32compat.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh folder and points SMARTCAM_LOG into it. TearDown clears
// SMARTCAM_STATE_DIR as well, since one test sets it and a leftover value would carry over into
// later ones.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/smartcam-logtest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        logPath_ = dir_ / "smartcam.log";
        ::setenv("SMARTCAM_LOG", logPath_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SMARTCAM_LOG");
        ::unsetenv("SMARTCAM_STATE_DIR");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static void Log(LOG_MESSAGE_LEVEL level, const std::wstring& text) {
        std::wostringstream stream;
        stream << text;
        KxLogger::GetInstance()->Log(level, stream);
    }

    // Splits the file at each '\n'. A last line without its newline gets a marker, so "a\nb" gives
    // "a" and "b<no newline>" and a cut-off write cannot pass for a whole line. A file that cannot
    // be opened gives no lines.
    static std::vector<std::string> ReadLines(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < all.size()) {
            const auto eol = all.find('\n', start);
            if (eol == std::string::npos) {
                lines.push_back(all.substr(start) + "<no newline>");
                break;
            }
            lines.push_back(all.substr(start, eol - start));
            start = eol + 1;
        }
        return lines;
    }

    fs::path dir_;
    fs::path logPath_;
};

struct ParsedLine {
    std::string time;
    std::string level;
    std::string tid;
    std::string text;
};

// "2026-12-23T12:00:00.123": fixed width, digits and separators in place.
bool IsTimestamp(const std::string& s) {
    // A 'd' stands for a digit and the other characters for themselves. Sizeof counts the
    // terminating zero, hence the - 1 that gives 23. The shape is checked but not the ranges, so
    // month 99 would pass.
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd.ddd";
    if (s.size() != sizeof kShape - 1) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
    }
    return true;
}

bool IsNumber(const std::string& s) {
    // Thread ids are positive and expected without padding, so a leading zero is refused, and with
    // it "0" itself.
    if (s.empty() || s[0] == '0') return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "<time> <level> <tid> <text>"; the text is everything after the third space.
bool ParseLine(const std::string& line, ParsedLine& out) {
    // Searching for just the first three spaces keeps those inside the text. With an empty text
    // the third space ends the line and the last substr gives "". With fewer than three spaces,
    // out is left untouched.
    const auto s1 = line.find(' ');
    if (s1 == std::string::npos) return false;
    const auto s2 = line.find(' ', s1 + 1);
    if (s2 == std::string::npos) return false;
    const auto s3 = line.find(' ', s2 + 1);
    if (s3 == std::string::npos) return false;
    out.time = line.substr(0, s1);
    out.level = line.substr(s1 + 1, s2 - s1 - 1);
    out.tid = line.substr(s2 + 1, s3 - s2 - 1);
    out.text = line.substr(s3 + 1);
    // Levels other than INFO and ERROR appear as LEVEL and a number. The rfind at position 0 is a
    // prefix test, and the size check asks for at least one character after it.
    const bool levelOk = out.level == "INFO" || out.level == "ERROR" ||
                         (out.level.rfind("LEVEL", 0) == 0 && out.level.size() > 5);
    return IsTimestamp(out.time) && levelOk && IsNumber(out.tid);
}

TEST_F(LoggingTest, LineCarriesTimeLevelThreadIdAndTextAsBuilt) {
    struct Case {
        int level;
        std::wstring text;
        std::string level_name;
        std::string utf8;
    };
    const std::vector<Case> cases = {
        {LOG_INFO, L"Smart Camera Not Support!(SmartCameraPlugin::Start)", "INFO",
         "Smart Camera Not Support!(SmartCameraPlugin::Start)"},
        {LOG_ERROR, L"hDevice error = 6(SmartCameraPlugin::CreateFilterHandle)", "ERROR",
         "hDevice error = 6(SmartCameraPlugin::CreateFilterHandle)"},
        {LOG_TRACE, L"trace", "LEVEL1", "trace"},
        {LOG_DEBUG, L"debug", "LEVEL2", "debug"},
        {0, L"level zero", "LEVEL0", "level zero"},
        {7, L"odd level", "LEVEL7", "odd level"},  // 7: the largest value the enum can hold
        {LOG_ERROR, L"", "ERROR", ""},
        // Leading/trailing spaces and inner separators are the caller's text, kept as is.
        {LOG_ERROR, L"  two  spaces ", "ERROR", "  two  spaces "},
        {LOG_ERROR, L"caf\u00e9 \u20ac \U0001F600", "ERROR", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        // A code point with no UTF-8 form is replaced, not allowed to lose the line.
        {LOG_ERROR, std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b", "ERROR", "a\xEF\xBF\xBD" "b"},
    };
    // Taken on both sides of the batch, so the time in each line must fall between the two, equal
    // values included.
    const std::string before = compat::LocalTimestamp();
    for (const auto& c : cases) Log(static_cast<LOG_MESSAGE_LEVEL>(c.level), c.text);
    const std::string after = compat::LocalTimestamp();

    const auto lines = ReadLines(logPath_);
    ASSERT_EQ(lines.size(), cases.size());
    // All the logging is done on this thread, so the kernel's id for it is the one expected in
    // each line.
    const std::string tid = std::to_string(::syscall(SYS_gettid));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ParsedLine p;
        ASSERT_TRUE(ParseLine(lines[i], p));
        EXPECT_GE(p.time, before);  // same fixed-width format, so text order is time order
        EXPECT_LE(p.time, after);
        EXPECT_EQ(p.level, cases[i].level_name);
        EXPECT_EQ(p.tid, tid);
        EXPECT_EQ(p.text, cases[i].utf8);
    }
}

TEST_F(LoggingTest, PathIsReadAtEachCall) {
    const fs::path second = dir_ / "second.log";
    Log(LOG_INFO, L"first");
    ::setenv("SMARTCAM_LOG", second.c_str(), 1);
    Log(LOG_INFO, L"second");
    ASSERT_EQ(ReadLines(logPath_).size(), 1u);
    ASSERT_EQ(ReadLines(second).size(), 1u);
    EXPECT_NE(ReadLines(second)[0].find(" second"), std::string::npos);
}

TEST_F(LoggingTest, DefaultPathIsInAStateFolderCreatedOnDemand) {
    ::unsetenv("SMARTCAM_LOG");
    // Three levels that do not exist yet, so the logger has to create the parents as well as the
    // last folder.
    const fs::path state = dir_ / "not" / "yet" / "there";
    ::setenv("SMARTCAM_STATE_DIR", state.c_str(), 1);
    Log(LOG_ERROR, L"into the state folder");
    const auto lines = ReadLines(state / "smartcam.log");
    ASSERT_EQ(lines.size(), 1u);
    ParsedLine p;
    EXPECT_TRUE(ParseLine(lines[0], p));
    EXPECT_EQ(p.text, "into the state folder");
}

TEST_F(LoggingTest, UnwritableLogPathIsHarmless) {
    std::ofstream(dir_ / "plain-file") << "x";
    // Three ways to fail: a folder where the file should be, a plain file used as a folder, and a
    // missing parent. Log has to return normally each time.
    for (const fs::path& bad : {dir_, dir_ / "plain-file" / "sub.log", dir_ / "missing" / "folder.log"}) {
        SCOPED_TRACE(bad);
        ::setenv("SMARTCAM_LOG", bad.c_str(), 1);
        Log(LOG_ERROR, L"goes nowhere");
    }
    // Unlike the default state folder, the parent of a path given in SMARTCAM_LOG is not created.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    std::ifstream in(dir_ / "plain-file");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "x");
}

// Each writer uses its own marker character; a line is whole when it holds
// exactly one run of a single marker of the full length.
constexpr std::size_t kPayload = 3000;  // above the pipe-atomic size, so the single write matters

std::wstring Payload(wchar_t marker, int seq) {
    // Marker A with seq 12 gives "A12:" followed by 3000 times A, so the first character names the
    // writer and the rest can be checked after the colon.
    return std::wstring(1, marker) + std::to_wstring(seq) + L":" + std::wstring(kPayload, marker);
}

// Foreign bytes in the payload, a missing piece or a lost newline make the comparison after the
// colon fail. Comparing the whole map then catches lines that were lost or doubled.
void ExpectWholeLines(const std::vector<std::string>& lines, const std::map<char, int>& expectedPerMarker) {
    std::map<char, int> seen;
    for (const auto& line : lines) {
        ParsedLine p;
        ASSERT_TRUE(ParseLine(line, p)) << line.substr(0, 80);
        const std::string& text = p.text;
        ASSERT_FALSE(text.empty());
        const char marker = text[0];
        const auto colon = text.find(':');
        ASSERT_NE(colon, std::string::npos);
        ASSERT_EQ(text.substr(colon + 1), std::string(kPayload, marker)) << "torn line";
        ++seen[marker];
    }
    EXPECT_EQ(seen, expectedPerMarker);
}

TEST_F(LoggingTest, ConcurrentThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 200;
    std::vector<std::thread> threads;
    std::map<char, int> expected;
    for (int t = 0; t < kThreads; ++t) {
        const wchar_t marker = static_cast<wchar_t>(L'A' + t);
        expected[static_cast<char>('A' + t)] = kLinesEach;
        threads.emplace_back([marker] {
            for (int i = 0; i < kLinesEach; ++i) Log(LOG_ERROR, Payload(marker, i));
        });
    }
    // The file is read after all writers have finished, when 8 times 200, so 1600, lines are due.
    for (auto& th : threads) th.join();
    ExpectWholeLines(ReadLines(logPath_), expected);
}

TEST_F(LoggingTest, ConcurrentProcessesNeverInterleave) {
    constexpr int kChildren = 4;
    constexpr int kLinesEach = 150;
    std::vector<pid_t> children;
    std::map<char, int> expected;
    for (int c = 0; c < kChildren; ++c) {
        const wchar_t marker = static_cast<wchar_t>(L'a' + c);
        expected[static_cast<char>('a' + c)] = kLinesEach;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit. If it returned, it would go on with the rest of the
        // test and reach TearDown, which deletes the folder the parent still needs.
        if (pid == 0) {
            for (int i = 0; i < kLinesEach; ++i) Log(LOG_INFO, Payload(marker, i));
            ::_exit(0);
        }
        children.push_back(pid);
    }
    // Reaping each child ensures that its lines are written before the file is read. The status
    // check shows a crashed child as such, not just as missing lines.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ExpectWholeLines(ReadLines(logPath_), expected);
}

}  // namespace
