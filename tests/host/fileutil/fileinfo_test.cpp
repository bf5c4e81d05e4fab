// Installation-relative paths made absolute against the home folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "KxFileUtil.h"
#include "linux_text.h"
#include "test_hooks.h"

namespace {

// Checks how GetSelfFullFilePath joins the home folder and a relative path, in its narrow and its
// wide form. The home comes from SMARTCAM_HOME when that is set and otherwise from the folder of
// the executable. Both inputs belong to the whole process, so each test sets what it needs and
// TearDown resets them for the next one. A failed call returns false and empties its output.
class SelfFullFilePathTest : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("SMARTCAM_HOME");
        compat::SetExecutablePathForTesting(L"");
    }
};

TEST_F(SelfFullFilePathTest, JoinsHomeAndRelativePathWithSlashes) {
    struct Case {
        const char* home;
        const char* relative;
        const char* expected;
    };
    // Backslashes become slashes, and exactly one slash joins the two parts: "/opt/sc/" with
    // "plugins\\" and "/opt/sc" with "\\plugins\\" both give "/opt/sc/plugins/".
    const std::vector<Case> cases = {
        {"/opt/sc", "plugins\\", "/opt/sc/plugins/"},
        {"/opt/sc", "plugins\\FPSControl.xml", "/opt/sc/plugins/FPSControl.xml"},
        {"/opt/sc", "res\\drawable\\SmartCamera\\switch.png", "/opt/sc/res/drawable/SmartCamera/switch.png"},
        {"/opt/sc", "plugins/background_replace.dll", "/opt/sc/plugins/background_replace.dll"},
        {"/opt/sc", "res\\mixed/sep\\x.jpg", "/opt/sc/res/mixed/sep/x.jpg"},
        {"/opt/sc", "\\plugins\\", "/opt/sc/plugins/"},
        {"/opt/sc", "", "/opt/sc/"},
        {"/opt/sc/", "plugins\\", "/opt/sc/plugins/"},
        {"/", "plugins\\x.so", "/plugins/x.so"},
        {"/opt/my folder", "res\\a b.png", "/opt/my folder/res/a b.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home) + " + " + c.relative);
        ::setenv("SMARTCAM_HOME", c.home, 1);
        // A leftover text shows that the result replaces the output and is not appended to it.
        std::string narrow = "stale";
        ASSERT_TRUE(FileInfo::GetSelfFullFilePath(narrow, c.relative));
        EXPECT_EQ(narrow, c.expected);
        std::wstring wide = L"stale";
        ASSERT_TRUE(FileInfo::GetSelfFullFilePath(wide, compat::ToWide(c.relative)));
        EXPECT_EQ(wide, compat::ToWide(c.expected));
    }
}

TEST_F(SelfFullFilePathTest, WideTextBecomesUtf8FileNamesAndBack) {
    ::setenv("SMARTCAM_HOME", "/opt/\xC3\xA9t\xC3\xA9", 1);
    std::wstring wide;
    // The home's bytes C3 A9 are the UTF-8 form of U+00E9, so the wide result holds one character
    // for each pair.
    ASSERT_TRUE(FileInfo::GetSelfFullFilePath(wide, L"res\\\u6c34.png"));
    EXPECT_EQ(wide, L"/opt/\u00e9t\u00e9/res/\u6c34.png");
    // No UTF-8 form for a lone surrogate, and no wide form for non-UTF-8 bytes.
    EXPECT_FALSE(FileInfo::GetSelfFullFilePath(wide, std::wstring(1, static_cast<wchar_t>(0xD800))));
    // The previous call left a good path in this string, so a failure has to clear it.
    EXPECT_TRUE(wide.empty());
    ::setenv("SMARTCAM_HOME", "/opt/\xFF", 1);
    // The byte FF never occurs in UTF-8. The wide form must fail on it, while the narrow form
    // below passes the same bytes through unconverted.
    EXPECT_FALSE(FileInfo::GetSelfFullFilePath(wide, L"plugins\\"));
    std::string narrow;
    EXPECT_TRUE(FileInfo::GetSelfFullFilePath(narrow, "plugins\\"));
    EXPECT_EQ(narrow, "/opt/\xFF/plugins/");
}

TEST_F(SelfFullFilePathTest, HomeDefaultsToTheExecutablesFolder) {
    ::unsetenv("SMARTCAM_HOME");
    char exe[4096] = {};
    // readlink adds no terminator. The zeroed buffer, read one byte short of its size, supplies
    // it.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string dir(exe);
    // Cuts at the last slash, so "/a/b/test" becomes "/a/b".
    dir.resize(dir.rfind('/'));
    std::string full;
    ASSERT_TRUE(FileInfo::GetSelfFullFilePath(full, "plugins\\"));
    EXPECT_EQ(full, dir + "/plugins/");
}

TEST_F(SelfFullFilePathTest, UnknownHomeFails) {
    ::unsetenv("SMARTCAM_HOME");
    // A path without a slash has no folder part, which leaves nothing to take the home from.
    compat::SetExecutablePathForTesting(L"no-folder-at-all");
    std::string narrow = "stale";
    std::wstring wide = L"stale";
    EXPECT_FALSE(FileInfo::GetSelfFullFilePath(narrow, "plugins\\"));
    EXPECT_FALSE(FileInfo::GetSelfFullFilePath(wide, L"plugins\\"));
    EXPECT_TRUE(narrow.empty());
    EXPECT_TRUE(wide.empty());
}

}  // namespace
