// Wide to narrow text for the picture and video readers.
#include <gtest/gtest.h>

#include <string>

#include "base/TextConvert.h"

namespace {

struct ConvertCase {
    const char* name;
    std::wstring wide;
    std::string narrow;  // both conversions give this (the ANSI code page is UTF-8 here)
};

TEST(TextConvertTest, AnsiAndUtf8GiveTheExactBytes) {
    const ConvertCase cases[] = {
        {"empty", L"", ""},
        {"ascii path", L"C:\\Users\\me\\back.jpg", "C:\\Users\\me\\back.jpg"},
        {"non-ascii path", L"/home/j\u00F6rg/Bilder/\u65E5\u672C/\U0001F4F7.png",
         "/home/j\xC3\xB6rg/Bilder/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x93\xB7.png"},
        // The exact length is converted: an embedded NUL stays, nothing is added.
        {"embedded nul", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
        // Text that has no narrow form gives nothing at all, not a prefix.
        {"lone surrogate", std::wstring(L"ok") + static_cast<wchar_t>(0xD800), ""},
        {"beyond unicode", std::wstring(1, static_cast<wchar_t>(0x110000)), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WideToUtf8(c.wide), c.narrow);
        EXPECT_EQ(WideToAnsi(c.wide), c.narrow);
        EXPECT_EQ(WideToUtf8(c.wide).size(), c.narrow.size());
    }
}

}  // namespace
