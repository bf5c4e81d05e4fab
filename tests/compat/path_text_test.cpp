// Path helpers and text conversions.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "linux_text.h"
#include "win32compat.h"

namespace {

// Runs the path helpers and both text conversions over tables of inputs, comparing the returned
// value, the text produced and, where a failure has a defined code, the last error. The tests
// share no state, and a table row can be added without touching the loop that runs it.
// SetLastError(0) comes before the calls whose code is checked, so an error left by an earlier
// call cannot satisfy the check.
TEST(PathCchRemoveFileSpec, FollowsTheWindowsRules) {
    struct Case {
        const wchar_t* in;
        HRESULT result;
        const wchar_t* out;
    } cases[] = {
        {L"/opt/smartcam/smartcam-host", S_OK, L"/opt/smartcam"},
        {L"C:\\Program Files\\App\\host.exe", S_OK, L"C:/Program Files/App"},
        {L"plugins\\background_replace.dll", S_OK, L"plugins"},
        {L"/opt/smartcam/", S_OK, L"/opt/smartcam"},  // a trailing separator is the last element
        {L"/opt", S_OK, L"/"},                         // the root stays
        {L"\\opt", S_OK, L"/"},
        {L"host.exe", S_OK, L""},
        {L"/", S_FALSE, L"/"},
        {L"", S_FALSE, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(compat::ToUtf8(c.in));
        // The helper shortens the text in place, so each literal is first copied into a writable
        // buffer of the stated size.
        wchar_t buf[MAX_PATH] = {};
        std::wcscpy(buf, c.in);
        // S_FALSE means there was nothing to remove. Backslashes separate elements as well and
        // come back as slashes where they stay in the result.
        EXPECT_EQ(PathCchRemoveFileSpec(buf, MAX_PATH), c.result);
        EXPECT_EQ(std::wstring(buf), c.out);
    }
}

TEST(PathCchRemoveFileSpec, RejectsBadArguments) {
    wchar_t buf[8] = L"a/b/c";
    EXPECT_EQ(PathCchRemoveFileSpec(nullptr, MAX_PATH), E_INVALIDARG);
    EXPECT_EQ(PathCchRemoveFileSpec(buf, 0), E_INVALIDARG);
    // One above 32768, the largest size the PathCch functions accept.
    EXPECT_EQ(PathCchRemoveFileSpec(buf, 32769), E_INVALIDARG);
    // The text must end inside the stated size; nothing past it is read.
    EXPECT_EQ(PathCchRemoveFileSpec(buf, 3), E_INVALIDARG);
    // A refused call must leave the text as it was.
    EXPECT_EQ(std::wstring(buf), L"a/b/c");
}

TEST(PathFileExists, FilesAndFoldersExistOthersDoNot) {
    // The process id in the name keeps test processes running side by side out of each other's
    // folder.
    const auto dir = std::filesystem::temp_directory_path() / ("paths-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "sub");
    { std::FILE* f = std::fopen((dir / "sub" / "file.txt").string().c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    const std::wstring base = compat::ToWide(dir.string());
    EXPECT_TRUE(PathFileExistsW((base + L"/sub").c_str()));
    // On Linux a backslash is an ordinary file name character, so this is found only if the layer
    // turns it into a separator.
    EXPECT_TRUE(PathFileExistsW((base + L"\\sub\\file.txt").c_str()));
    SetLastError(0);
    EXPECT_FALSE(PathFileExistsW((base + L"\\sub\\missing.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(PathFileExistsW(nullptr));
    std::filesystem::remove_all(dir);
}

TEST(TextConversion, WideToUtf8Table) {
    struct Case {
        std::wstring in;
        std::string out;  // empty: the call fails with ERROR_NO_UNICODE_TRANSLATION
    } cases[] = {
        {L"plain", "plain"},
        {L"caf\u00e9", "caf\xc3\xa9"},
        {L"\u20ac", "\xe2\x82\xac"},
        {std::wstring(1, static_cast<wchar_t>(0x1F600)), "\xf0\x9f\x98\x80"},
        {std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b", ""},  // a lone surrogate
        {std::wstring(1, static_cast<wchar_t>(0x110000)), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(compat::ToUtf8(c.in));
        const int n = static_cast<int>(c.in.size());
        char buf[16] = {};
        SetLastError(0);
        // The size query and the real conversion must agree, and must both refuse bad input,
        // because callers allocate from the first and then trust the second.
        const int size = WideCharToMultiByte(CP_UTF8, 0, c.in.data(), n, nullptr, 0, nullptr, nullptr);
        const int written = WideCharToMultiByte(CP_UTF8, 0, c.in.data(), n, buf, sizeof buf, nullptr, nullptr);
        if (c.out.empty()) {
            EXPECT_EQ(size, 0);
            EXPECT_EQ(written, 0);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
        } else {
            EXPECT_EQ(size, static_cast<int>(c.out.size()));
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(written)), c.out);
            // The ANSI code page is UTF-8 too.
            EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, c.in.data(), n, nullptr, 0, nullptr, nullptr), size);
        }
    }
}

TEST(TextConversion, Utf8ToWideTableAndBufferRules) {
    struct Case {
        std::string in;
        std::wstring out;  // empty: fails
    } cases[] = {
        {"plain", L"plain"},
        {"caf\xc3\xa9", L"caf\u00e9"},
        {"\xf0\x9f\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
        {"\xc3", L""},              // cut short
        {"\xc0\xaf", L""},          // overlong
        {"\xed\xa0\x80", L""},      // an encoded surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        wchar_t buf[16] = {};
        SetLastError(0);
        // The count returned covers the given bytes only: the four bytes of the emoji row give n =
        // 1, with no NUL added.
        const int n = MultiByteToWideChar(CP_UTF8, 0, c.in.data(), static_cast<int>(c.in.size()), buf, 16);
        if (c.out.empty()) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
        } else {
            EXPECT_EQ(std::wstring(buf, static_cast<std::size_t>(n)), c.out);
        }
    }
    // -1: NUL-terminated input, the NUL counted; a short buffer fails.
    wchar_t small[3];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
    SetLastError(0);
    // Three characters and the NUL need 4 elements, one more than the buffer has.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    SetLastError(0);
    // 1252 is a real Windows code page but not one the layer converts, so it is a bad parameter
    // and not a translation error.
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
