// Reading the drop rate from plugins/FPSControl.xml in the installation folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugin/SmartCameraPlugin.h"
#include "support/TempEnv.h"

namespace {

// Compared as whole log entries, severity and context suffix included, so the spelling inside
// these two strings has to match what the plug-in logs character for character.
constexpr const char* XML_FAIL = "ERROR GetDropFrameRate Xml fail(SmartCameraPlugin::getDropFrameRate)";
constexpr const char* NO_ROOT = "ERROR GetDopFrameRate xml root node is null(SmartCameraPlugin::getDropFrameRate)";

// The value is pasted in unescaped: a quote, ampersand or less-than sign in it would break the XML
// and turn a number case into a parse failure.
std::string WithValue(const std::string& value) {
    return "<FPSControl><fps fpsControl=\"" + value + "\"/></FPSControl>";
}

struct DropRateCase {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    // A failed read also expects 0, so only the log line tells a file that says 0 from one that
    // cannot be parsed.
    std::int32_t rate;
    const char* line;  // null: nothing logged
};

// Numbers are read as an optional sign and digits after white space, up to the first other
// character: "3.9" gives 3, "- 5" gives 0. Values outside 32 bits give 0 and are not clamped, so
// 2147483647 is kept while 2147483648 becomes 0.
const DropRateCase CASES[] = {
    {"two", WithValue("2"), 2, nullptr},
    {"one", WithValue("1"), 1, nullptr},
    {"zero", WithValue("0"), 0, nullptr},
    {"negative", WithValue("-5"), -5, nullptr},
    {"explicit plus", WithValue("+4"), 4, nullptr},
    {"leading white space", WithValue(" \t7"), 7, nullptr},
    {"digits then letters", WithValue("3fps"), 3, nullptr},
    {"digits then fraction", WithValue("3.9"), 3, nullptr},
    {"letters then digits", WithValue("fps3"), 0, nullptr},
    {"empty value", WithValue(""), 0, nullptr},
    {"sign without digit", WithValue("-"), 0, nullptr},
    {"space after sign", WithValue("- 5"), 0, nullptr},
    {"two signs", WithValue("+-5"), 0, nullptr},
    {"largest 32-bit", WithValue("2147483647"), 2147483647, nullptr},
    {"smallest 32-bit", WithValue("-2147483648"), INT32_MIN, nullptr},
    {"one above 32-bit", WithValue("2147483648"), 0, nullptr},
    {"one below 32-bit", WithValue("-2147483649"), 0, nullptr},
    {"beyond 64-bit", WithValue("123456789012345678901234567890"), 0, nullptr},
    {"leading zeros", WithValue("0000000000000000000003"), 3, nullptr},
    {"any element names", std::string("<a><b other=\"9\" fpsControl=\"6\"/></a>"), 6, nullptr},
    {"attribute missing", std::string("<FPSControl><fps rate=\"3\"/></FPSControl>"), 0, nullptr},
    {"only the first child counts", std::string("<r><a/><fps fpsControl=\"3\"/></r>"), 0, nullptr},
    {"no child element", std::string("<FPSControl fpsControl=\"3\"/>"), 0, nullptr},
    {"no root element", std::string("<?xml version=\"1.0\"?><!-- no element -->"), 0, NO_ROOT},
    {"malformed", std::string("<FPSControl><fps fpsControl=\"3\"></FPSControl>"), 0, XML_FAIL},
    {"empty file", std::string(), 0, XML_FAIL},
    {"missing file", std::nullopt, 0, XML_FAIL},
};

TEST(FrameRateControlTest, ReadsTheRateAndLogsOnlyXmlFailures) {
    TempEnv env;
    SmartCameraPlugin plugin;
    const std::string file = env.Home() + "/plugins/FPSControl.xml";
    // One plug-in object serves all cases, so a rate kept from the previous file would show up as
    // a mismatch.
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Without this the missing-file case would read the file left by the case before it;
        // removing a file that does not exist is no error.
        std::filesystem::remove(file);
        if (c.file) TempEnv::WriteFile(file, *c.file);
        // The log grows across cases, so the entries present before the call are counted and
        // skipped afterwards.
        const std::size_t before = LogEntries(env.LogFile()).size();

        EXPECT_EQ(plugin.getDropFrameRate(), c.rate);

        const auto log = LogEntries(env.LogFile());
        const std::vector<std::string> added(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
        EXPECT_EQ(added, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    }
}

}  // namespace
