// Product features read from <home>/product_features.ini.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ProductAdaptMgr.h"

namespace fs = std::filesystem;

namespace {

// Checks the answers GetSupportFeature gives for many shapes of the features file. SetUp makes a
// temporary home folder and points SMARTCAM_HOME at it, WriteIni replaces the file there, and
// ExpectAnswer compares both the return code and the flag. A usable line with value 0 or 1 gives
// code 0 and sets the flag to match, while a file without one gives code 1 and false. A missing
// file counts as supported. The queried object is a singleton that outlives each test, so the
// tests depend on the file being looked up again at each query.
class ProductFeatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/smartcam-feattest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        ::setenv("SMARTCAM_HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SMARTCAM_HOME");
        // With an error code, a failed cleanup cannot throw out of TearDown.
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    void WriteIni(const std::string& content) const {
        // The temporary stream closes at the end of this statement, so the whole content is in the
        // file before the next query opens it.
        std::ofstream(home_ / "product_features.ini", std::ios::binary | std::ios::trunc) << content;
    }
    // Runs the query twice with the flag starting each way, so a result that
    // leaves the flag untouched cannot pass by luck.
    static void ExpectAnswer(const std::string& name, std::int32_t result, bool supported) {
        for (const bool initial : {false, true}) {
            bool flag = initial;
            EXPECT_EQ(ProductAdapt::ProductFeature::GetInstance().GetSupportFeature(name, flag), result);
            EXPECT_EQ(flag, supported) << "flag started " << initial;
        }
    }

    fs::path home_;
};

TEST_F(ProductFeatureTest, AnswersFollowTheFeaturesFile) {
    struct Case {
        const char* what;
        std::optional<std::string> ini;  // nullopt: no file
        std::int32_t result;
        bool supported;
    };
    // Note the first row against "empty file": no file gives 0 and true, but a file that says
    // nothing about the name gives 1 and false.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, 0, true},
        {"enabled", "SmartCamera=1\n", 0, true},
        {"disabled", "SmartCamera=0\n", 0, false},
        {"spaces around name and value", "   SmartCamera   =   1   \n", 0, true},
        {"tabs and CRLF", "\tSmartCamera\t=\t0\r\n", 0, false},
        {"no final newline", "Other=0\nSmartCamera=1", 0, true},
        {"among other lines", "# features\n; shipped\n\n[Product]\nEyeCorrection=0\nSmartCamera=1\n", 0, true},
        {"UTF-8 mark before the first line", "\xEF\xBB\xBFSmartCamera=1\n", 0, true},
        {"name case ignored", "smartcamera=1\n", 0, true},
        {"first line for the name wins", "SmartCamera=0\nSmartCamera=1\n", 0, false},
        {"hash comment only", "#SmartCamera=1\n", 1, false},
        {"semicolon comment only", ";SmartCamera=1\n", 1, false},
        {"indented comment", "   # SmartCamera=1\n", 1, false},
        {"absent", "EyeCorrection=1\n", 1, false},
        {"empty file", "", 1, false},
        {"longer name only", "SmartCameraPro=1\n", 1, false},
        {"no equals sign", "SmartCamera 1\n", 1, false},
        {"empty value", "SmartCamera=\n", 1, false},
        {"word value", "SmartCamera=yes\n", 1, false},
        {"other number", "SmartCamera=2\n", 1, false},
        {"leading zero", "SmartCamera=01\n", 1, false},
        {"trailing text", "SmartCamera=1 # on\n", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Each row starts without a file, so nothing written for the row before can answer for it.
        fs::remove(home_ / "product_features.ini", ec);
        if (c.ini) WriteIni(*c.ini);
        ExpectAnswer("SmartCamera", c.result, c.supported);
    }
}

TEST_F(ProductFeatureTest, FileIsReadAtEachQuery) {
    ExpectAnswer("SmartCamera", 0, true);
    WriteIni("SmartCamera=0\n");
    ExpectAnswer("SmartCamera", 0, false);
    WriteIni("SmartCamera=1\n");
    ExpectAnswer("SmartCamera", 0, true);
    ::setenv("SMARTCAM_HOME", (home_ / "elsewhere").c_str(), 1);
    ExpectAnswer("SmartCamera", 0, true);
}

TEST_F(ProductFeatureTest, EmptyNameAndUnreadableFileAreNotSupported) {
    // The first line has an empty name and the value 1, so a plain text match on the empty query
    // would wrongly find it.
    WriteIni("=1\nSmartCamera=1\n");
    ExpectAnswer("", 1, false);
    fs::remove(home_ / "product_features.ini");
    // A folder under the file's name exists but cannot be read as a file. It must give 1 and
    // false, not the 0 and true of a missing file.
    fs::create_directory(home_ / "product_features.ini");
    ExpectAnswer("SmartCamera", 1, false);
}

}  // namespace
