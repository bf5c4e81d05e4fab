// The Windows stand-ins of the host's libraries, through their DLLs, over the
// real registry, files and named pipes: the same outside behaviour as the
// Linux stand-ins.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KxDataReport.h"
#include "KxFileUtil.h"
#include "LogHelper.h"
#include "ProductAdaptMgr.h"
#include "wine/support/WinTestSupport.h"

namespace {

using namespace std::chrono_literals;
using wintest::ScopedEnv;
using wintest::TempDir;

// ------------------------------------------------------------------ logger

// The Linux stand-in's line: local time with milliseconds, level, thread id, text.
const std::regex kLogLine(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}) (INFO|ERROR|LEVEL\d+) (\d+) (.*)$)");

// The logger is a single instance, yet each test points SMARTCAM_LOG at a new folder. When the
// tests share one process they pass only if the logger does not hold on to the path of its first
// message.
class LoggerTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv logFile{L"SMARTCAM_LOG", dir / L"smartcam.log"};

    // Static, so that the thread lambdas further down can call it while capturing nothing but
    // their number.
    static void Log(LOG_MESSAGE_LEVEL level, const std::wstring& text) {
        std::wostringstream line;
        line << text;
        KxLogger::GetInstance()->Log(level, line);
    }
    std::vector<std::string> Lines() const { return wintest::Lines(wintest::ReadText(dir / L"smartcam.log")); }
};

// Only errors and information have a name of their own. Other levels are written as LEVEL and
// their number, so LOG_DEBUG comes out as LEVEL2 and the cast 7 as LEVEL7.
TEST_F(LoggerTest, LinesHaveTheLinuxShapeAndLevelNames) {
    Log(LOG_ERROR, L"hDevice error = INVALID_HANDLE_VALUE(SmartCameraPlugin::CreateFilterHandle)");
    Log(LOG_INFO, L"Smart Camera Not Support!(SmartCameraPlugin::Start)");
    Log(LOG_DEBUG, L"debug");
    Log(static_cast<LOG_MESSAGE_LEVEL>(7), L"seven");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {
        {"ERROR", "hDevice error = INVALID_HANDLE_VALUE(SmartCameraPlugin::CreateFilterHandle)"},
        {"INFO", "Smart Camera Not Support!(SmartCameraPlugin::Start)"},
        {"LEVEL2", "debug"},
        {"LEVEL7", "seven"},
    };
    // The size check above must stay fatal: it keeps the index inside the four expected entries.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLogLine));
        EXPECT_EQ(m[2].str(), expected[i].first);
        // The id in the line is that of the thread that called Log, so a logger that wrote from a
        // worker thread would have to carry the caller's id along.
        EXPECT_EQ(m[3].str(), std::to_string(GetCurrentThreadId()));
        EXPECT_EQ(m[4].str(), expected[i].second);
    }
    // The file holds "\n" line ends only, as on Linux.
    EXPECT_EQ(wintest::ReadText(dir / L"smartcam.log").find('\r'), std::string::npos);
}

// With 16-bit wchar_t the emoji is two units, D83D and DE00, which must be joined before encoding
// to give the four bytes F0 9F 98 80. Encoding each half by itself would give six bytes that are
// not valid UTF-8.
TEST_F(LoggerTest, Utf16TextBecomesUtf8AndALoneSurrogateAReplacementCharacter) {
    Log(LOG_INFO, L"caf\u00e9 \U0001F600");
    Log(LOG_INFO, std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLogLine));
    EXPECT_EQ(m[4].str(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
    ASSERT_TRUE(std::regex_match(lines[1], m, kLogLine));
    // The literal is split because a hex escape takes every hex digit that follows, and the letter
    // b is one.
    EXPECT_EQ(m[4].str(), "a\xef\xbf\xbd" "b");
}

// Six threads write 200 lines each, so 1200 whole lines must arrive. Each thread has its own
// letter, which makes a mixture of two lines visible.
TEST_F(LoggerTest, LinesOfConcurrentThreadsNeverInterleave) {
    constexpr int kThreads = 6, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number is captured by value because the loop goes on changing its own t while the
        // thread runs.
        threads.emplace_back([t] {
            // Long enough that a line written in pieces would show.
            const std::wstring payload(300, static_cast<wchar_t>(L'a' + t));
            for (int i = 0; i < kLines; ++i) Log(LOG_INFO, payload + L" " + std::to_wstring(i));
        });
    }
    for (auto& t : threads) t.join();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::map<char, int> perThread;
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLogLine)) << line;
        const std::string text = m[4].str();
        ASSERT_GE(text.size(), 300u);
        // The first character that differs must be the space right after the 300 letters. A piece
        // of another thread's line inside the run would give a smaller index.
        ASSERT_EQ(text.find_first_not_of(text[0]), 300u) << text;
        ++perThread[text[0]];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[static_cast<char>('a' + t)], kLines);
}

// With SMARTCAM_LOG unset the file is smartcam.log in the state folder. Two levels of that folder
// are asked for, so creating only the last one would not be enough.
TEST(LoggerStateFolder, DefaultsToTheStateFolderAndCreatesIt) {
    TempDir dir;
    ScopedEnv noLog(L"SMARTCAM_LOG", nullptr);
    ScopedEnv state(L"SMARTCAM_STATE_DIR", dir / L"state\\deeper");
    std::wostringstream line;
    line << L"into the state folder";
    KxLogger::GetInstance()->Log(LOG_INFO, line);
    const auto lines = wintest::Lines(wintest::ReadText(dir / L"state\\deeper\\smartcam.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" INFO "), std::string::npos);
}

// --------------------------------------------------------------- telemetry

TEST(Telemetry, OneJsonLinePerEventInTheReadersKeyOrder) {
    TempDir dir;
    ScopedEnv file(L"SMARTCAM_TELEMETRY", dir / L"telemetry.jsonl");
    EventDataReport& report = EventDataReport::Instance();
    LogInfo usage = report.GetMsg("631770006", "Smart Camera Usage time:2.0s, Average FPS: 29.5Hz");
    ASSERT_TRUE(report.SendMsg(usage));
    // The byte FF never occurs in valid UTF-8, so this text cannot go into the JSON line as it is.
    LogInfo broken = report.GetMsg("631770005", std::string("bad \xff byte"));
    ASSERT_TRUE(report.SendMsg(broken));
    const auto lines = wintest::Lines(wintest::ReadText(dir / L"telemetry.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    const std::regex shape(
        R"(^\{"time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}","event":"631770006","text":"Smart Camera Usage time:2\.0s, Average FPS: 29\.5Hz"\}$)");
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
    // Text that is not UTF-8 still makes an event, with a replacement character.
    EXPECT_NE(lines[1].find("\"text\":\"bad \xef\xbf\xbd byte\""), std::string::npos) << lines[1];
}

// ------------------------------------------------------- product features

TEST(ProductFeatures, AnswersFollowTheFeaturesFile) {
    TempDir home;
    ScopedEnv homeVar(L"SMARTCAM_HOME", home.Path());
    struct Case {
        const char* what;
        // An optional keeps a file that does not exist apart from one that exists without a usable
        // line: the first gives 0 and true, the second 1 and false.
        std::optional<std::string> ini;  // nullopt: no file
        std::int32_t result;
        bool supported;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, 0, true},
        {"enabled", "SmartCamera=1\n", 0, true},
        {"disabled", "SmartCamera=0\n", 0, false},
        {"spaces and CRLF", "  SmartCamera  =  1  \r\n", 0, true},
        {"UTF-8 mark, name in other case", "\xEF\xBB\xBFsmartcamera=0\r\n", 0, false},
        {"comments skipped", "# SmartCamera=0\n; SmartCamera=0\nSmartCamera=1\n", 0, true},
        {"first line wins", "SmartCamera=1\nSmartCamera=0\n", 0, true},
        {"absent from the file", "Other=1\n", 1, false},
        {"no valid value", "SmartCamera=yes\n", 1, false},
        {"empty value", "SmartCamera=\n", 1, false},
    };
    const std::wstring ini = home / L"product_features.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file of the previous case has to go first, since a case without text writes none and
        // would otherwise read the old one.
        DeleteFileW(ini.c_str());
        if (c.ini) wintest::WriteText(ini, *c.ini);
        // Each case runs from both starting values. If the call left the flag untouched, one of
        // the two rounds would fail.
        for (const bool initial : {false, true}) {
            bool supported = initial;
            EXPECT_EQ(ProductAdapt::ProductFeature::GetInstance().GetSupportFeature("SmartCamera", supported), c.result);
            EXPECT_EQ(supported, c.supported);
        }
    }
    // A folder of that name cannot be read: no valid answer.
    DeleteFileW(ini.c_str());
    // The file was deleted just before because a folder cannot be created while a file has its
    // name.
    ASSERT_TRUE(CreateDirectoryW(ini.c_str(), nullptr));
    bool supported = true;
    EXPECT_EQ(ProductAdapt::ProductFeature::GetInstance().GetSupportFeature("SmartCamera", supported), 1);
    EXPECT_FALSE(supported);
}

// ---------------------------------------------------------------- registry

class RegistryTest : public ::testing::Test {
protected:
    // A key of its own for each test keeps the tests apart in the real registry, which outlives
    // the process.
    const std::wstring key = L"Software\\SmartCameraTests\\" + wintest::UniqueName(L"registry");
    // TearDown also runs after a failed assertion, so the key does not stay behind. It may not
    // exist at all, as when every write was refused, and the result is therefore not looked at.
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }

    // Writes through the Win32 API directly, past the Registry class, so that a test can store
    // types and lengths of its choice. The size is in bytes. A failed ASSERT here leaves only this
    // helper, and the test itself goes on.
    void RawValue(const wchar_t* name, DWORD type, const void* data, DWORD size) const {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(k);
    }
};

// The values are read back twice: through the class, and through the Win32 API to see which type
// was really stored.
TEST_F(RegistryTest, ValuesRoundTripAndLandInTheRealRegistryWithTheirTypes) {
    ASSERT_TRUE(Registry::SetValue(HKEY_CURRENT_USER, key, L"count", -5, KEY_ALL_ACCESS));
    ASSERT_TRUE(Registry::SetValue(HKEY_CURRENT_USER, key, L"path", std::wstring(L"C:\\pictures\\caf\u00e9.jpg"),
                                   KEY_ALL_ACCESS));
    int number = 0;
    std::wstring text;
    ASSERT_TRUE(Registry::GetValue(HKEY_CURRENT_USER, key, L"COUNT", number, KEY_ALL_ACCESS));  // names ignore case
    EXPECT_EQ(number, -5);
    ASSERT_TRUE(Registry::GetValue(HKEY_CURRENT_USER, key, L"path", text, KEY_ALL_ACCESS));
    EXPECT_EQ(text, L"C:\\pictures\\caf\u00e9.jpg");

    DWORD type = 0, data = 0, size = sizeof data;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"count", RRF_RT_ANY, &type, &data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    // A REG_DWORD is unsigned, so -5 is stored as 2^32 - 5 = 4294967291, which is 0xFFFFFFFB.
    EXPECT_EQ(data, 0xFFFFFFFBu);
    wchar_t buf[64] = {};
    // The size is both input and output. The call above left the 4 bytes of the DWORD in it, and
    // with that the string would not fit.
    size = sizeof buf;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"path", RRF_RT_ANY, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
}

// No conversion between types takes place, and a refused read must leave the caller's variable as
// it was, so that a default set beforehand stays valid.
TEST_F(RegistryTest, ReadsOnlyValuesOfTheMatchingType) {
    const DWORD dword = 7;
    const wchar_t text[] = L"7";
    RawValue(L"dword", REG_DWORD, &dword, sizeof dword);
    RawValue(L"string", REG_SZ, text, sizeof text);
    RawValue(L"expand", REG_EXPAND_SZ, text, sizeof text);
    // This value and the next start with the same little-endian bytes as the number 7, so a reader
    // that ignored the type would return 7 instead of refusing.
    RawValue(L"qword", REG_QWORD, "\x07\0\0\0\0\0\0\0", 8);
    RawValue(L"binary", REG_BINARY, "\x07\0\0\0", 4);
    int number = 99;
    std::wstring value = L"unchanged";
    EXPECT_TRUE(Registry::GetValue(HKEY_CURRENT_USER, key, L"dword", number, KEY_ALL_ACCESS));
    EXPECT_EQ(number, 7);
    // Back to 99, because the good read above left 7, the same number that a wrong read of the
    // values below would give.
    number = 99;
    for (const wchar_t* name : {L"string", L"expand", L"qword", L"binary", L"missing"}) {
        SCOPED_TRACE(wintest::Narrow(name));
        EXPECT_FALSE(Registry::GetValue(HKEY_CURRENT_USER, key, name, number, KEY_ALL_ACCESS));
        EXPECT_EQ(number, 99);
    }
    // The same REG_SZ value that was refused as a number is accepted as text, so the wanted type
    // decides and not the value's name.
    EXPECT_TRUE(Registry::GetValue(HKEY_CURRENT_USER, key, L"string", value, KEY_ALL_ACCESS));
    EXPECT_EQ(value, L"7");
    value = L"unchanged";
    for (const wchar_t* name : {L"dword", L"expand", L"binary", L"missing"}) {
        SCOPED_TRACE(wintest::Narrow(name));
        EXPECT_FALSE(Registry::GetValue(HKEY_CURRENT_USER, key, name, value, KEY_ALL_ACCESS));
        EXPECT_EQ(value, L"unchanged");
    }
    EXPECT_FALSE(Registry::GetValue(HKEY_CURRENT_USER, key + L"\\nowhere", L"dword", number, KEY_ALL_ACCESS));
}

TEST_F(RegistryTest, StringsWithoutTerminatorOrOfOddLengthReadSafely) {
    // Three characters and no zero: the registry stores what it is given, so the reader has to end
    // the string itself.
    const wchar_t unterminated[] = {L'a', L'b', L'c'};
    RawValue(L"unterminated", REG_SZ, unterminated, sizeof unterminated);
    // The three bytes are 78 00 79. The first two make the character x, and the single byte left
    // over is dropped.
    RawValue(L"odd", REG_SZ, "x\0y", 3);  // one and a half characters
    // With its terminator this is 5001 characters, or 10002 bytes, so a reader with a small fixed
    // buffer would cut it short or fail.
    const std::wstring longText(5000, L'q');
    RawValue(L"long", REG_SZ, longText.c_str(), static_cast<DWORD>((longText.size() + 1) * sizeof(wchar_t)));
    std::wstring value;
    ASSERT_TRUE(Registry::GetValue(HKEY_CURRENT_USER, key, L"unterminated", value, KEY_ALL_ACCESS));
    EXPECT_EQ(value, L"abc");
    ASSERT_TRUE(Registry::GetValue(HKEY_CURRENT_USER, key, L"odd", value, KEY_ALL_ACCESS));
    EXPECT_EQ(value, L"x");
    ASSERT_TRUE(Registry::GetValue(HKEY_CURRENT_USER, key, L"long", value, KEY_ALL_ACCESS));
    EXPECT_EQ(value, longText);
}

// A root that is not supported is answered with false for reading and writing alike, and so is a
// null root.
TEST_F(RegistryTest, OtherRootsAreRefused) {
    int number = 0;
    EXPECT_FALSE(Registry::SetValue(HKEY_CURRENT_CONFIG, key, L"v", 1, KEY_ALL_ACCESS));
    EXPECT_FALSE(Registry::GetValue(HKEY_CURRENT_CONFIG, key, L"v", number, KEY_ALL_ACCESS));
    EXPECT_FALSE(Registry::SetValue(nullptr, key, L"v", 1, KEY_ALL_ACCESS));
}

// -------------------------------------------------------------- file paths

TEST(FileInfoPaths, JoinTheHomeFolderWithBackslashes) {
    // The home folder ends in a separator here, and several relative paths begin with one or two.
    // The joined path must still have exactly one between the parts.
    ScopedEnv home(L"SMARTCAM_HOME", L"C:\\Program Files\\SmartCam\\");
    struct Case {
        const wchar_t* relative;
        const wchar_t* full;
    } cases[] = {
        {L"plugins\\FPSControl.xml", L"C:\\Program Files\\SmartCam\\plugins\\FPSControl.xml"},
        {L"\\plugins", L"C:\\Program Files\\SmartCam\\plugins"},
        {L"//res/drawable/SmartCamera/switch.png", L"C:\\Program Files\\SmartCam\\res\\drawable\\SmartCamera\\switch.png"},
        {L"plugins/", L"C:\\Program Files\\SmartCam\\plugins\\"},  // a folder keeps its separator
        {L"", L"C:\\Program Files\\SmartCam\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wintest::Narrow(c.relative));
        // The old content must be replaced, not added to, so the string does not start out empty.
        std::wstring full = L"old";
        ASSERT_TRUE(FileInfo::GetSelfFullFilePath(full, c.relative));
        EXPECT_EQ(full, c.full);
        std::string narrow;
        // The narrow overload has to give the same path. The cases hold only ASCII, so their
        // narrow form does not depend on a code page.
        ASSERT_TRUE(FileInfo::GetSelfFullFilePath(narrow, wintest::Narrow(c.relative)));
        EXPECT_EQ(narrow, wintest::Narrow(c.full));
    }
}

TEST(FileInfoPaths, DefaultHomeIsTheExecutablesFolder) {
    ScopedEnv home(L"SMARTCAM_HOME", nullptr);
    wchar_t exe[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    std::wstring folder(exe);
    // Cuts the path at its last backslash and drops that too, which is why the expected path below
    // adds one.
    folder.resize(folder.find_last_of(L'\\'));
    std::wstring full;
    ASSERT_TRUE(FileInfo::GetSelfFullFilePath(full, L"plugins\\x.dll"));
    EXPECT_EQ(full, folder + L"\\plugins\\x.dll");
}

TEST(KxXml, ReadsAttributesThroughTheWrappers) {
    TempDir dir;
    wintest::WriteText(dir / L"FPSControl.xml", "<root><FPS drop=\"3\"/></root>");
    KxXMLDocument doc;
    ASSERT_EQ(doc.LoadFile(wintest::Narrow(dir / L"FPSControl.xml")), KX_XML_SUCCESS);
    // The attribute's value comes back as text, so 3 is compared as a string.
    EXPECT_EQ(doc.RootElement().FirstNode("FPS").FirstAttribute("drop").Value(), "3");
    // A node that is not there gives a null element that can still be asked, so callers test it
    // instead of catching an error.
    EXPECT_TRUE(doc.RootElement().FirstNode("missing").IsElementNull());
    KxXMLDocument none;
    EXPECT_NE(none.LoadFile(wintest::Narrow(dir / L"absent.xml")), KX_XML_SUCCESS);
    // Even after a failed load the root may be asked for. It is a null element, the same answer as
    // for a missing node.
    EXPECT_TRUE(none.RootElement().IsElementNull());
}

}  // namespace
