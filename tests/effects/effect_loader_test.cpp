// The effect-library loader and the per-frame activation pass, through the
// real loader and test effect libraries that journal every call they get.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <climits>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "effects/AlgoLibManager.h"
#include "fixtures/TestEffects.h"
#include "base/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/HostRouter.h"
#include "support/TempEnv.h"
#include "test_hooks.h"

namespace {

namespace fs = std::filesystem;

// Both folders end in a slash, so a file name is appended as it stands. The first holds the full
// libraries, the second copies that each lack one export.
const std::string FIXTURE_PLUGINS = std::string(SMARTCAM_FIXTURES_DIR) + "/effects/plugins/";
const std::string FIXTURE_VARIANTS = std::string(SMARTCAM_FIXTURES_DIR) + "/effects/variants/";
// Indexed by AlgoType, as SUFFIXES is, so both lists must keep the enum's order: back, shadow,
// correct. The per-frame pass works in another order: back, correct, shadow.
const char* const LIBRARY_FILES[ALGO_COUNT] = {"background_replace.so", "shadow_move.so", "eye_correction.so"};
const char* const SUFFIXES[ALGO_COUNT] = {"Back", "Shadow", "Correct"};

constexpr std::int32_t W = 8;
constexpr std::int32_t H = 4;
// 8 * 4 pixels at 3 bytes each make 96 bytes.
constexpr std::size_t FRAME_BYTES = W * H * 3;

std::string Export(const char* stem, AlgoType type) { return std::string(stem) + SUFFIXES[type]; }

// Hands out a reference into the manager, so a test that writes entry.handle changes the instance
// the manager's next frame call uses. A type that is neither back nor shadow ends at correct.
AlgoLibEntry& EntryOf(AlgoLibManager& libs, AlgoType type) {
    return type == ALGO_BACK ? libs.back : type == ALGO_SHADOW ? libs.shadow : libs.correct;
}

// Byte i is seed + 7 * i, cut to 8 bits: seed 3 gives 3, 10, 17, and byte 37 wraps from 262 to 6.
// As 7 shares no factor with 256, the 96 bytes all differ, so a shifted or partly copied frame
// does not compare equal.
std::vector<std::uint8_t> Pattern(std::uint8_t seed) {
    std::vector<std::uint8_t> frame(FRAME_BYTES);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return frame;
}

// A private installation whose plugins/ links to the test libraries; a link
// keeps the file's identity, so every test shares one module per library.
class EffectLoaderTest : public ::testing::Test {
protected:
    // Told failures and the journal are reached through free functions and are no part of the
    // fixture, so whatever an earlier test left is cleared here. The journal goes last, to start
    // each test at its own first call.
    void SetUp() override {
        unsetenv("SMARTCAM_TEST_EFFECT_FAIL");
        TestEffectClearFailures();
        fs::create_directories(PluginsDir());
        for (const char* file : LIBRARY_FILES) Link(FIXTURE_PLUGINS + file, file);
        WriteConfig();
        TestEffectClearJournal();
    }
    void TearDown() override { TestEffectClearFailures(); }

    std::string PluginsDir() const { return env.Home() + "/plugins/"; }
    // The old entry has to go first, because create_symlink fails on a name that exists. A failed
    // ASSERT leaves only this helper; the calling test runs on.
    void Link(const std::string& target, const std::string& name) {
        ASSERT_TRUE(fs::exists(target)) << target;
        std::error_code ec;
        fs::remove(PluginsDir() + name, ec);
        fs::create_symlink(target, PluginsDir() + name);
    }
    // The variant is linked under the library's usual name, so the loader opens it the usual way:
    // background_replace_no_InitBack.so appears as plugins/background_replace.so.
    void UseVariant(AlgoType type, const std::string& variant) {
        Link(FIXTURE_VARIANTS + variant + ".so", LIBRARY_FILES[type]);
    }
    // The spelling of this file name is part of the contract: without a regular file of exactly
    // this name the background library does not activate.
    void WriteConfig() { TempEnv::WriteFile(PluginsDir() + "config_backgroud_replace.xml", "<config/>"); }
    void RemoveConfig() { fs::remove(PluginsDir() + "config_backgroud_replace.xml"); }

    TempEnv env;
    AlgoLibManager libs;
};

TEST_F(EffectLoaderTest, UnknownTypeDoesNothing) {
    // 7 is a marker: finding it again below shows that an unknown type returns before the stored
    // Create result is touched.
    libs.createResult = 7;
    // The values on either side of the valid range 0 to 2, one far outside it, and both ends of
    // the integer range.
    for (std::int32_t type : {-1, 3, 100, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(libs.ActivateAlgo(type, W, H), 0);
        EXPECT_EQ(libs.DeactivateAlgo(type), 0);
    }
    EXPECT_EQ(libs.createResult, 7);
    EXPECT_EQ(libs.hModule, nullptr);
    EXPECT_EQ(TestEffectJournalNames(), "");
    // Nothing bound yet: the frame calls answer 0 instead of jumping to null.
    std::vector<std::uint8_t> src = Pattern(1), dst(FRAME_BYTES);
    EXPECT_EQ(libs.ProcessBack(src.data(), dst.data(), 0, src.data(), 1), 0);
    EXPECT_EQ(libs.ProcessShadow(src.data(), dst.data()), 0);
    EXPECT_EQ(libs.ProcessCorrect(src.data(), dst.data()), 0);
}

// Takes each library through its whole life and reads the journal after every step: two entries
// after activation (Init, Create), three after one frame, four after Destroy. All four must carry
// the same instance.
TEST_F(EffectLoaderTest, ActivationBindsCallsAndDestroysEachLibrary) {
    for (AlgoType type : {ALGO_BACK, ALGO_SHADOW, ALGO_CORRECT}) {
        SCOPED_TRACE(LIBRARY_FILES[type]);
        TestEffectClearJournal();
        ASSERT_EQ(libs.ActivateAlgo(type, W, H), 1);
        AlgoLibEntry& entry = EntryOf(libs, type);
        EXPECT_NE(libs.hModule, nullptr);
        EXPECT_NE(entry.pfnInit, nullptr);
        EXPECT_NE(entry.pfnCreate, nullptr);
        EXPECT_NE(entry.pfnFrameProcess, nullptr);
        EXPECT_NE(entry.pfnDestroy, nullptr);
        ASSERT_NE(entry.handle, nullptr);
        // Kept as a number because DeactivateAlgo sets entry.handle to null, while the Destroy
        // record is compared with the instance afterwards.
        const auto instance = reinterpret_cast<std::uintptr_t>(entry.handle);

        auto calls = TestEffectJournal();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].exportName, Export("Init", type));
        EXPECT_EQ(calls[0].pluginsDir, PluginsDir());  // "<home>/plugins/", trailing separator included
        EXPECT_EQ(calls[0].instance, instance);
        EXPECT_EQ(calls[1].exportName, Export("Create", type));
        EXPECT_EQ(calls[1].instance, instance);
        EXPECT_EQ(calls[1].width, W);
        EXPECT_EQ(calls[1].height, H);
        EXPECT_EQ(calls[1].flag, 1);
        EXPECT_EQ(libs.createResult, 1);

        // Three seeds keep source, background and result apart. The expected frame is computed by
        // TestEffectTransform from the same inputs, so the whole output is compared and not just
        // the return value.
        std::vector<std::uint8_t> src = Pattern(3), back = Pattern(200), dst(FRAME_BYTES), expected(FRAME_BYTES);
        const std::int32_t result = type == ALGO_BACK ? libs.ProcessBack(src.data(), dst.data(), 0, back.data(), 1)
                                    : type == ALGO_SHADOW ? libs.ProcessShadow(src.data(), dst.data())
                                                          : libs.ProcessCorrect(src.data(), dst.data());
        EXPECT_EQ(result, 1);
        TestEffectTransform(static_cast<TestEffectLibrary>(type), src.data(), expected.data(), 0, back.data(),
                            FRAME_BYTES);
        EXPECT_EQ(dst, expected);
        calls = TestEffectJournal();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[2].instance, instance);
        EXPECT_EQ(calls[2].srcDigest, TestEffectDigest(src.data(), FRAME_BYTES));
        if (type == ALGO_BACK) {
            EXPECT_EQ(calls[2].backImgDigest, TestEffectDigest(back.data(), FRAME_BYTES));
            // The flag is the last argument of ProcessBack, the 1 passed above.
            EXPECT_EQ(calls[2].flag, 1);
        }

        EXPECT_EQ(libs.DeactivateAlgo(type), 1);
        EXPECT_EQ(entry.handle, nullptr);
        calls = TestEffectJournal();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[3].exportName, Export("Destroy", type));
        EXPECT_EQ(calls[3].instance, instance);
    }
}

// Covers the empty cases first: no flag set and no flag array at all both answer 0 and call no
// library.
TEST_F(EffectLoaderTest, DeactivateAllDestroysFlaggedInFixedOrder) {
    bool flags[ALGO_COUNT] = {false, false, false};
    EXPECT_EQ(libs.DeactivateAllAlgos(flags), 0);
    EXPECT_EQ(libs.DeactivateAllAlgos(nullptr), 0);
    EXPECT_EQ(TestEffectJournalNames(), "");

    // Activated in another order than the one they are destroyed in.
    for (AlgoType type : {ALGO_CORRECT, ALGO_BACK, ALGO_SHADOW}) {
        ASSERT_EQ(libs.ActivateAlgo(type, W, H), 1);
        flags[type] = true;
    }
    TestEffectClearJournal();
    EXPECT_EQ(libs.DeactivateAllAlgos(flags), 1);
    // This is the enum's order, not the back, correct, shadow order in which UpdateAlgoLibs
    // deactivates effects one by one.
    EXPECT_EQ(TestEffectJournalNames(), "DestroyBack DestroyShadow DestroyCorrect");
    for (AlgoType type : {ALGO_BACK, ALGO_SHADOW, ALGO_CORRECT}) {
        EXPECT_FALSE(flags[type]);
        EXPECT_EQ(EntryOf(libs, type).handle, nullptr);
    }

    // Only flagged ones are touched; a failed Destroy still clears its flag
    // and its result is the one passed back when it was the last.
    for (AlgoType type : {ALGO_BACK, ALGO_CORRECT}) {
        ASSERT_EQ(libs.ActivateAlgo(type, W, H), 1);
        flags[type] = true;
    }
    TestEffectFailAt("DestroyCorrect");
    TestEffectClearJournal();
    // DestroyBack succeeded just before, so the 0 shows that the results are not combined: the
    // last one called decides.
    EXPECT_EQ(libs.DeactivateAllAlgos(flags), 0);
    EXPECT_EQ(TestEffectJournalNames(), "DestroyBack DestroyCorrect");
    EXPECT_FALSE(flags[ALGO_BACK] || flags[ALGO_SHADOW] || flags[ALGO_CORRECT]);
    // The handle is dropped even though Destroy answered 0, so the same instance is not offered to
    // the library a second time.
    EXPECT_EQ(libs.correct.handle, nullptr);
}

TEST_F(EffectLoaderTest, MissingConfigurationStopsTheBackgroundLibraryBeforeInit) {
    RemoveConfig();
    EXPECT_EQ(libs.ActivateAlgo(ALGO_BACK, W, H), 0);
    EXPECT_NE(libs.back.pfnInit, nullptr);  // looked up before the check
    EXPECT_EQ(libs.back.handle, nullptr);
    EXPECT_EQ(TestEffectJournalNames(), "");
    // A folder of that name is no configuration file either.
    fs::create_directory(PluginsDir() + "config_backgroud_replace.xml");
    // The journal has not been cleared since the first attempt, so its being empty below speaks
    // for both attempts.
    EXPECT_EQ(libs.ActivateAlgo(ALGO_BACK, W, H), 0);
    EXPECT_EQ(TestEffectJournalNames(), "");

    // Only the background library depends on the configuration; the other two activate while a
    // folder still stands in the file's place.
    EXPECT_EQ(libs.ActivateAlgo(ALGO_SHADOW, W, H), 1);
    EXPECT_EQ(libs.ActivateAlgo(ALGO_CORRECT, W, H), 1);
    EXPECT_EQ(TestEffectJournalNames(), "InitShadow CreateShadow InitCorrect CreateCorrect");
    libs.DeactivateAlgo(ALGO_SHADOW);
    libs.DeactivateAlgo(ALGO_CORRECT);
}

// Where an activation stops and what it leaves bound. Each case starts from a
// fresh record, so a slot whose lookup never happened is still null.
struct StopCase {
    const char* name;
    const char* variant;  // library without one export, or null for the full one
    const char* failAt;   // export told to fail, or null
    // The exports expected in the journal, in call order and separated by spaces; empty when
    // activation stops before Init runs.
    const char* calls;
    // Whether the instance and these two function slots are non-null once the activation has
    // returned.
    bool handle, frameProcess, destroy;
    std::int32_t createResult;  // kept from Create even when a later lookup fails
};
// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ActivationStopTest : public EffectLoaderTest, public ::testing::WithParamInterface<StopCase> {};

// The cases walk down one sequence: look up Init, call it, look up Create, call it, look up
// FrameProcess, look up Destroy. A failed step ends it, except a Create that answers 0, after
// which the last two lookups still happen.
TEST_P(ActivationStopTest, ReturnsZeroAndLeavesWhatWasDone) {
    const StopCase& c = GetParam();
    if (c.variant != nullptr) UseVariant(ALGO_BACK, c.variant);
    if (c.failAt != nullptr) TestEffectFailAt(c.failAt);
    EXPECT_EQ(libs.ActivateAlgo(ALGO_BACK, W, H), 0);
    EXPECT_EQ(TestEffectJournalNames(), c.calls);
    EXPECT_EQ(libs.back.handle != nullptr, c.handle);
    EXPECT_EQ(libs.back.pfnFrameProcess != nullptr, c.frameProcess);
    EXPECT_EQ(libs.back.pfnDestroy != nullptr, c.destroy);
    EXPECT_EQ(libs.createResult, c.createResult);
    // An instance on which the activation ran is not destroyed by it.
    if (libs.back.handle != nullptr && libs.back.pfnDestroy != nullptr) {
        // Of the listed cases only CreateZero ends with both an instance and a bound Destroy, so
        // only there does this clean-up run.
        EXPECT_EQ(libs.DeactivateAlgo(ALGO_BACK), 1);
    }
}

// The lambda turns each case's name into the test's suffix, so names must be unique and made of
// letters, digits or underscores, or GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(
    Stops, ActivationStopTest,
    ::testing::Values(StopCase{"NoInitExport", "background_replace_no_InitBack", nullptr, "", false, false, false, 0},
                      StopCase{"InitNull", nullptr, "InitBack", "InitBack", false, false, false, 0},
                      StopCase{"NoCreateExport", "background_replace_no_CreateBack", nullptr, "InitBack", true,
                               false, false, 0},
                      // Create's 0 is only the result: the rest is still bound.
                      StopCase{"CreateZero", nullptr, "CreateBack", "InitBack CreateBack", true, true, true, 0},
                      StopCase{"NoFrameProcessExport", "background_replace_no_FrameProcessBack", nullptr,
                               "InitBack CreateBack", true, false, false, 1},
                      StopCase{"NoDestroyExport", "background_replace_no_DestroyBack", nullptr,
                               "InitBack CreateBack", true, true, false, 1}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(EffectLoaderTest, FailedLookupKeepsEarlierSlotsItNeverReached) {
    ASSERT_EQ(libs.ActivateAlgo(ALGO_BACK, W, H), 1);
    // Copied now, because the slot itself is what the later failed activation is checked against.
    // Deactivation clears the handle but leaves the function slots bound.
    const FARPROC frameProcess = libs.back.pfnFrameProcess;
    ASSERT_EQ(libs.DeactivateAlgo(ALGO_BACK), 1);
    // Another installation: like Windows, the loader hands back the module
    // already loaded from a path rather than a file since put there.
    const std::string other = env.Path("other");
    fs::create_directories(other + "/plugins");
    fs::create_symlink(FIXTURE_VARIANTS + "background_replace_no_CreateBack.so",
                       other + "/plugins/background_replace.so");
    TempEnv::WriteFile(other + "/plugins/config_backgroud_replace.xml", "<config/>");
    // The loader reads the home folder at each activation, so the same manager moves to the other
    // installation without being made anew.
    TempEnv::Set("SMARTCAM_HOME", other);
    EXPECT_EQ(libs.ActivateAlgo(ALGO_BACK, W, H), 0);
    EXPECT_EQ(libs.back.pfnCreate, nullptr);               // the lookup that failed
    EXPECT_EQ(libs.back.pfnFrameProcess, frameProcess);  // never looked up this time
}

// Code another account could have changed is never loaded, and the one line
// logged says why; the sound installation next to it still activates.
TEST_F(EffectLoaderTest, LibraryOthersCouldChangeIsRefusedWithTheReason) {
    const std::string shadow = PluginsDir() + LIBRARY_FILES[ALGO_SHADOW];
    const std::string shared = env.Path("shared");
    struct Case {
        // Shown by SCOPED_TRACE, so a failure names the case it came from.
        const char* what;
        std::function<void()> setUp;
        // Only the middle of the log line; the loop adds the text around it. It names the path
        // that failed the check, which for a link is the folder of its target.
        std::string reason;  // empty: it activates and logs nothing
    } cases[] = {
        {"plugins folder mode 0777", [&] { ASSERT_EQ(::chmod(PluginsDir().c_str(), 0777), 0); },
         env.Home() + "/plugins is writable by others (mode 0777)"},
        {"library file mode 0666",
         [&] {
             // The link is replaced by a private copy before the mode changes, since chmod follows
             // links and would otherwise alter the fixture library that all tests share. copy_file
             // also refuses a target that exists.
             fs::remove(shadow);
             fs::copy_file(FIXTURE_PLUGINS + LIBRARY_FILES[ALGO_SHADOW], shadow);
             ASSERT_EQ(::chmod(shadow.c_str(), 0666), 0);
         },
         shadow + " is writable by others (mode 0666)"},
        {"link to a library in a world-writable folder",
         [&] {
             fs::create_directories(shared);
             fs::copy_file(FIXTURE_PLUGINS + LIBRARY_FILES[ALGO_SHADOW], shared + "/shadow_move.so");
             // The plugins folder keeps mode 0755 here, so the refusal can only come from
             // following the link to the folder the library really lies in.
             ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
             Link(shared + "/shadow_move.so", LIBRARY_FILES[ALGO_SHADOW]);
         },
         shared + " is writable by others (mode 0777)"},
        {"sound installation", [] {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the sound state: folder mode, link and shared folder are put back
        // before its own setUp spoils one of them. The last case, which spoils nothing, would fail
        // if this reset left anything behind.
        ASSERT_EQ(::chmod(PluginsDir().c_str(), 0755), 0);
        Link(FIXTURE_PLUGINS + LIBRARY_FILES[ALGO_SHADOW], LIBRARY_FILES[ALGO_SHADOW]);
        std::error_code ec;
        fs::remove_all(shared, ec);
        c.setUp();
        TestEffectClearJournal();
        const std::size_t logged = LogEntries(env.LogFile()).size();
        const std::int32_t result = libs.ActivateAlgo(ALGO_SHADOW, W, H);
        std::vector<std::string> lines = LogEntries(env.LogFile());
        // The log grows over the cases, so the entries counted before the activation are cut off
        // and only new ones compared. With 2 before and 3 after, one remains. The min keeps the
        // erase in range should the log have become shorter.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(logged, lines.size())));
        if (c.reason.empty()) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(TestEffectJournalNames(), "InitShadow CreateShadow");
            EXPECT_TRUE(lines.empty());
            libs.DeactivateAlgo(ALGO_SHADOW);
        } else {
            EXPECT_EQ(result, 0);
            // Refused before loading: no module was opened, so not even a library's start-up code
            // could run.
            EXPECT_EQ(libs.hModule, nullptr);
            EXPECT_EQ(TestEffectJournalNames(), "");  // none of its code ran
            EXPECT_EQ(lines, std::vector<std::string>{"ERROR Effect library refused: " + c.reason +
                                                      "(AlgoLibManager::ActivateAlgo)"});
        }
    }
}

TEST_F(EffectLoaderTest, ReactivationLoadsTheSameModuleAgain) {
    ASSERT_EQ(libs.ActivateAlgo(ALGO_SHADOW, W, H), 1);
    const HMODULE module = libs.hModule;
    // Only differences in this count mean anything. Tests share the modules and deactivation
    // unloads nothing, so its starting value depends on which tests ran before.
    const unsigned loads = compat::GetModuleLoadCountForTesting(module);
    ASSERT_GT(loads, 0u);
    ASSERT_EQ(libs.DeactivateAlgo(ALGO_SHADOW), 1);
    EXPECT_EQ(compat::GetModuleLoadCountForTesting(module), loads);  // deactivation unloads nothing

    // Twice the size, 16 x 8, so the journal's last Create can be told from the first and shows
    // that the new size was passed on.
    ASSERT_EQ(libs.ActivateAlgo(ALGO_SHADOW, W * 2, H * 2), 1);
    EXPECT_EQ(libs.hModule, module);
    EXPECT_EQ(compat::GetModuleLoadCountForTesting(module), loads + 1);
    EXPECT_EQ(TestEffectJournalNames(), "InitShadow CreateShadow DestroyShadow InitShadow CreateShadow");
    EXPECT_EQ(TestEffectJournal().back().width, W * 2);
    libs.DeactivateAlgo(ALGO_SHADOW);
}

TEST_F(EffectLoaderTest, DeactivationAfterFailedInitPassesNullAndForgetsNothingElse) {
    ASSERT_EQ(libs.ActivateAlgo(ALGO_BACK, W, H), 1);
    ASSERT_EQ(libs.DeactivateAlgo(ALGO_BACK), 1);
    // Only Init fails, so the activation stores a null instance and returns before it reaches the
    // slots after it, which stay bound.
    TestEffectFailAt("InitBack");
    EXPECT_EQ(libs.ActivateAlgo(ALGO_BACK, W, H), 0);
    TestEffectClearJournal();
    // Destroy is still bound from the earlier activation and gets the null
    // instance; the library refuses it.
    EXPECT_EQ(libs.DeactivateAlgo(ALGO_BACK), 0);
    const auto calls = TestEffectJournal();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].exportName, "DestroyBack");
    EXPECT_EQ(calls[0].instance, 0u);
}

// ---- the activation pass of every frame ------------------------------------

class UpdateAlgoLibsTest : public EffectLoaderTest {
protected:
    // This replaces the base TearDown, so it has to clear the failures itself. It does so first,
    // so that no Destroy in the clean-up is still told to fail.
    void TearDown() override {
        TestEffectClearFailures();
        plugin.algoLibs.DeactivateAllAlgos(plugin.algoActive);
    }
    void Want(std::int32_t backgroundMode, bool eyeCorrection, bool personTrack, bool switchOn = true) {
        plugin.settings.backgroundMode = backgroundMode;
        plugin.settings.eyeCorrection = eyeCorrection;
        plugin.settings.personTrack = personTrack;
        plugin.settings.switchOn = switchOn;
    }
    // Stands for one frame. The changed mark is written on every call, so none is carried over
    // from the frame before. The result is 1 when the pass got through and 0 when it stopped at a
    // failure.
    std::int32_t Frame(std::int32_t width, std::int32_t height, bool typeChanged) {
        plugin.frameTypeChanged = typeChanged ? 1 : 0;
        return plugin.UpdateAlgoLibs(width, height);
    }
    // One digit per AlgoType, in the order back, shadow, correct: "101" means background and eye
    // correction are active and person tracking is not.
    std::string Flags() const {
        std::string s;
        for (bool flag : plugin.algoActive) s += flag ? '1' : '0';
        return s;
    }
    // Brings all three effects up at W x H and then clears the journal, so a test sees only the
    // calls its own frames cause.
    void ActivateAll() {
        Want(BACKGROUND_PRESET_1, true, true);
        ASSERT_EQ(Frame(W, H, true), 1);
        ASSERT_EQ(Flags(), "111");
        TestEffectClearJournal();
    }

    // Declared before the plug-in, so it is constructed first and still exists while the plug-in
    // is destroyed.
    HostRouter host;
    SmartCameraPlugin plugin;
};

struct WantCase {
    std::int32_t backgroundMode;
    bool eyeCorrection, personTrack, switchOn;
    const char* calls;
    const char* flags;  // back, shadow, correct
};

// Any background mode but BACKGROUND_OFF asks for the background library, BACKGROUND_NO_PICTURE
// included. Calls come in the order back, correct, shadow, whereas the flags are listed by enum,
// so do not read one from the other.
TEST_F(UpdateAlgoLibsTest, ActivatesExactlyTheWantedEffectsInFixedOrder) {
    const WantCase cases[] = {
        {BACKGROUND_PRESET_2, true, true, true,
         "InitBack CreateBack InitCorrect CreateCorrect InitShadow CreateShadow", "111"},
        {BACKGROUND_NO_PICTURE, false, false, true, "InitBack CreateBack", "100"},
        {BACKGROUND_USER_FILE, false, true, true, "InitBack CreateBack InitShadow CreateShadow", "110"},
        {BACKGROUND_OFF, true, false, true, "InitCorrect CreateCorrect", "001"},
        {BACKGROUND_OFF, false, false, true, "", "000"},
        {BACKGROUND_PRESET_1, true, true, false, "", "000"},  // camera switched off
    };
    for (const WantCase& c : cases) {
        for (bool typeChanged : {false, true}) {
            SCOPED_TRACE(std::string(c.calls) + (typeChanged ? " / type changed" : ""));
            Want(c.backgroundMode, c.eyeCorrection, c.personTrack, c.switchOn);
            TestEffectClearJournal();
            // Inactive effects get one plain activation whether or not the
            // frame type changed.
            EXPECT_EQ(Frame(W, H, typeChanged), 1);
            EXPECT_EQ(TestEffectJournalNames(), c.calls);
            EXPECT_EQ(Flags(), c.flags);
            for (const auto& call : TestEffectJournal()) {
                // rfind with position 0 tests for a prefix. Only the Create calls carry the size
                // that is checked here.
                if (call.exportName.rfind("Create", 0) != 0) continue;
                EXPECT_EQ(call.width, W);
                EXPECT_EQ(call.height, H);
            }
            // Leaves nothing active, so the round with a changed frame type starts from the same
            // state as the one without.
            plugin.algoLibs.DeactivateAllAlgos(plugin.algoActive);
        }
    }
}

TEST_F(UpdateAlgoLibsTest, SameFormatMakesNoCall) {
    ActivateAll();
    EXPECT_EQ(Frame(W, H, false), 1);
    EXPECT_EQ(Frame(W, H, false), 1);
    EXPECT_EQ(TestEffectJournalNames(), "");
    EXPECT_EQ(Flags(), "111");
}

TEST_F(UpdateAlgoLibsTest, SizeChangeRecreatesEachInstanceInFixedOrder) {
    ActivateAll();
    // The module of each library, found through an activation of its own.
    HMODULE modules[ALGO_COUNT];
    unsigned loads[ALGO_COUNT];
    for (AlgoType type : {ALGO_BACK, ALGO_SHADOW, ALGO_CORRECT}) {
        // A manager keeps just the module it loaded last, so the plug-in's own could name only one
        // of three. A separate manager per type finds each one, and its activation makes and
        // destroys an instance of its own.
        AlgoLibManager probe;
        ASSERT_EQ(probe.ActivateAlgo(type, W, H), 1);
        probe.DeactivateAlgo(type);
        modules[type] = probe.hModule;
        // Read after the probe's activation, which itself raised the count, so that just the
        // re-creation below adds to it.
        loads[type] = compat::GetModuleLoadCountForTesting(modules[type]);
    }
    TestEffectClearJournal();
    // From 8 x 4 to 16 x 12. Width and height grow by different factors, so swapped arguments
    // would show.
    EXPECT_EQ(Frame(2 * W, 3 * H, true), 1);
    EXPECT_EQ(TestEffectJournalNames(),
              "DestroyBack InitBack CreateBack DestroyCorrect InitCorrect CreateCorrect "
              "DestroyShadow InitShadow CreateShadow");
    for (const auto& call : TestEffectJournal()) {
        if (call.exportName.rfind("Create", 0) != 0) continue;
        EXPECT_EQ(call.width, 2 * W);
        EXPECT_EQ(call.height, 3 * H);
    }
    EXPECT_EQ(Flags(), "111");
    // Re-creating an effect loads its library once more without unloading it, hence exactly one
    // more for each module.
    for (int type = 0; type < ALGO_COUNT; ++type)
        EXPECT_EQ(compat::GetModuleLoadCountForTesting(modules[type]), loads[type] + 1) << LIBRARY_FILES[type];
}

TEST_F(UpdateAlgoLibsTest, SwitchOffDeactivatesAllAndSwitchOnBringsThemBack) {
    ActivateAll();
    plugin.settings.switchOn = false;
    EXPECT_EQ(Frame(W, H, false), 1);
    // The pass switches effects off one at a time in its own order, so shadow comes last here and
    // not second as in DeactivateAllAlgos.
    EXPECT_EQ(TestEffectJournalNames(), "DestroyBack DestroyCorrect DestroyShadow");
    EXPECT_EQ(Flags(), "000");
    EXPECT_EQ(Frame(W, H, false), 1);  // nothing left to do

    TestEffectClearJournal();
    // The frame type has not changed, yet all three come back: an effect that is wanted and
    // inactive is activated on any frame.
    plugin.settings.switchOn = true;
    EXPECT_EQ(Frame(W, H, false), 1);
    EXPECT_EQ(TestEffectJournalNames(), "InitBack CreateBack InitCorrect CreateCorrect InitShadow CreateShadow");
    EXPECT_EQ(Flags(), "111");
}

// A failure ends the pass at the effect that failed; later ones keep their
// state from the previous frame.
TEST_F(UpdateAlgoLibsTest, ActivationFailureStopsAtTheFailingEffect) {
    struct Case {
        const char* failAt;
        bool removeConfig;
        const char* calls;
        const char* flags;
    } cases[] = {
        {nullptr, true, "", "000"},
        {"InitBack", false, "InitBack", "000"},
        {"CreateBack", false, "InitBack CreateBack", "000"},
        {"CreateCorrect", false, "InitBack CreateBack InitCorrect CreateCorrect", "100"},
        {"CreateShadow", false, "InitBack CreateBack InitCorrect CreateCorrect InitShadow CreateShadow", "101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls);
        TestEffectClearFailures();
        if (c.failAt != nullptr) TestEffectFailAt(c.failAt);
        if (c.removeConfig) RemoveConfig();
        Want(BACKGROUND_PRESET_3, true, true);
        TestEffectClearJournal();
        EXPECT_EQ(Frame(W, H, false), 0);
        EXPECT_EQ(TestEffectJournalNames(), c.calls);
        // A flag is set only once its activation has answered 1. With CreateShadow failing, back
        // and correct are already done, which reads "101".
        EXPECT_EQ(Flags(), c.flags);
        WriteConfig();
        TestEffectClearFailures();
        plugin.algoLibs.DeactivateAllAlgos(plugin.algoActive);
    }
}

TEST_F(UpdateAlgoLibsTest, FailedRecreationKeepsTheFlagForTheFinalDeactivation) {
    ActivateAll();
    TestEffectFailAt("InitBack");
    EXPECT_EQ(Frame(2 * W, 2 * H, true), 0);
    EXPECT_EQ(TestEffectJournalNames(), "DestroyBack InitBack");  // eye correction not visited
    // The background flag stays set although its instance is gone, and the other two effects still
    // hold the instances made for the old size.
    EXPECT_EQ(Flags(), "111");

    TestEffectClearJournal();
    plugin.algoLibs.DeactivateAllAlgos(plugin.algoActive);
    EXPECT_EQ(TestEffectJournalNames(), "DestroyBack DestroyShadow DestroyCorrect");
    EXPECT_EQ(TestEffectJournal().front().instance, 0u);  // the instance was already gone
    EXPECT_EQ(Flags(), "000");
}

TEST_F(UpdateAlgoLibsTest, FailedDeactivationEndsThePass) {
    // Switched off: the flag is cleared before Destroy, whatever it answers.
    ActivateAll();
    TestEffectFailAt("DestroyBack");
    Want(BACKGROUND_OFF, true, true);
    EXPECT_EQ(Frame(W, H, false), 0);
    EXPECT_EQ(TestEffectJournalNames(), "DestroyBack");
    // Only the background flag has gone. The pass ended at the failed Destroy, so correct and
    // shadow were neither called nor changed.
    EXPECT_EQ(Flags(), "011");

    // Re-created: a failed Destroy leaves the flag set and no new instance.
    TestEffectClearJournal();
    TestEffectFailAt("DestroyCorrect");
    // The background is now both off and inactive, so the first effect this pass has to act on is
    // eye correction. Its failed Destroy ends the pass before shadow is reached.
    EXPECT_EQ(Frame(2 * W, H, true), 0);
    EXPECT_EQ(TestEffectJournalNames(), "DestroyCorrect");
    EXPECT_EQ(Flags(), "011");
}

// ---- the installed libraries ------------------------------------------------

class InstalledEffectLibraryTest : public ::testing::Test {
protected:
    // These tests use the staged installation itself and no temporary one, so the variable is set
    // here and removed again in TearDown.
    void SetUp() override { TempEnv::Set("SMARTCAM_HOME", SMARTCAM_STAGE_DIR); }
    void TearDown() override { unsetenv("SMARTCAM_HOME"); }
    AlgoLibManager libs;
};

TEST_F(InstalledEffectLibraryTest, ProcessFramesAndRefuseWhatIsNotTheirs) {
    std::vector<std::uint8_t> src = Pattern(9), back = Pattern(77);
    for (AlgoType type : {ALGO_BACK, ALGO_SHADOW, ALGO_CORRECT}) {
        SCOPED_TRACE(LIBRARY_FILES[type]);
        ASSERT_EQ(libs.ActivateAlgo(type, W, H), 1);
        AlgoLibEntry& entry = EntryOf(libs, type);
        // Captures by reference and goes through libs, so each call uses whatever entry.handle
        // holds at that moment. The stranger checks below rely on this.
        auto process = [&](std::uint8_t* in, std::uint8_t* out) {
            return type == ALGO_BACK ? libs.ProcessBack(in, out, 0, back.data(), 1)
                   : type == ALGO_SHADOW ? libs.ProcessShadow(in, out)
                                         : libs.ProcessCorrect(in, out);
        };
        // One byte of slack on each side shows a write outside dst.
        std::vector<std::uint8_t> guarded(FRAME_BYTES + 2, 0x5A);
        EXPECT_EQ(process(src.data(), guarded.data() + 1), 1);
        EXPECT_EQ(guarded.front(), 0x5A);
        EXPECT_EQ(guarded.back(), 0x5A);

        std::vector<std::uint8_t> dst(FRAME_BYTES);
        EXPECT_EQ(process(nullptr, dst.data()), 0);
        EXPECT_EQ(process(src.data(), nullptr), 0);
        EXPECT_EQ(entry.pfnCreate(entry.handle, W, H, 1), 0);  // one size per instance

        void* const own = entry.handle;
        int notAnInstance = 0;
        // Neither null nor the address of a local variable came from Init, so every export has to
        // answer 0 for them.
        for (void* stranger : {static_cast<void*>(nullptr), static_cast<void*>(&notAnInstance)}) {
            entry.handle = stranger;
            EXPECT_EQ(process(src.data(), dst.data()), 0);
            EXPECT_EQ(entry.pfnCreate(stranger, W, H, 1), 0);
            EXPECT_EQ(entry.pfnDestroy(stranger), 0);
        }
        // Must be put back before DeactivateAlgo, which would otherwise pass the stranger to
        // Destroy and leave the real instance alive.
        entry.handle = own;
        EXPECT_EQ(libs.DeactivateAlgo(type), 1);
        EXPECT_EQ(entry.pfnDestroy(own), 0);  // destroyed instances are unknown too
    }
}

TEST_F(InstalledEffectLibraryTest, RefuseSizesThatDoNotFit) {
    // Zero and negative sides, then sizes whose byte count overflows: 65536 * 65536 * 3 is 3 *
    // 2^32, which cut to 32 bits is 0 and would pass for a tiny frame. INT_MAX * 3 does not fit 32
    // bits either.
    const std::int32_t sizes[][2] = {{0, H}, {W, 0}, {-W, H}, {W, -1}, {65536, 65536}, {INT_MAX, 1}, {1, INT_MAX}};
    // Needed only to bind the function slots; the loop then calls them directly on instances of
    // its own.
    ASSERT_EQ(libs.ActivateAlgo(ALGO_CORRECT, W, H), 1);
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
        // A new instance for each size, because one that already has a size refuses any second
        // Create and would hide why this one was refused.
        void* instance = libs.correct.pfnInit(std::string(SMARTCAM_STAGE_DIR) + "/plugins/");
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(libs.correct.pfnCreate(instance, size[0], size[1], 1), 0);
        // An instance whose Create was refused is still known to the library and can be destroyed
        // normally.
        EXPECT_EQ(libs.correct.pfnDestroy(instance), 1);
    }
    libs.DeactivateAlgo(ALGO_CORRECT);
}

}  // namespace

namespace {

// The whole chain through the recording libraries: each stage gets the
// previous stage's output, and the background stage the prepared picture.
TEST_F(UpdateAlgoLibsTest, ChainRunsCorrectThenBackThenShadowOnEachOthersOutput) {
    ActivateAll();
    const std::size_t bytes = static_cast<std::size_t>(W) * H * 3;
    const std::vector<std::uint8_t> background = Pattern(90);
    ASSERT_TRUE(AllocBytes(&plugin.ptrBackReplaceImg, bytes));
    std::memcpy(plugin.ptrBackReplaceImg, background.data(), bytes);
    plugin.backImgWidth = W;  // the picture is made for this frame size
    plugin.backImgHeight = H;
    // Together with the matching size this marks the picture as ready, so the background stage
    // takes the bytes copied above.
    plugin.backImgType = BACK_IMG_PICTURE;
    const std::vector<std::uint8_t> camera = Pattern(3);
    ASSERT_TRUE(AllocBytes(&plugin.ptrFrameImg, bytes));
    std::memcpy(plugin.ptrFrameImg, camera.data(), bytes);

    plugin.ProcessEffects(&plugin.ptrFrameImg, W, H);

    const auto calls = TestEffectJournal();
    ASSERT_EQ(TestEffectJournalNames(), "FrameProcessCorrect FrameProcessBack FrameProcessShadow");
    EXPECT_EQ(calls[0].srcDigest, TestEffectDigest(camera.data(), bytes));
    // Comparing digests links the stages: what correct wrote is what back read, and below, what
    // back wrote is what shadow read.
    EXPECT_EQ(calls[1].srcDigest, calls[0].dstDigest);
    EXPECT_EQ(calls[1].backImgDigest, TestEffectDigest(background.data(), bytes));
    EXPECT_EQ(calls[1].noPicture, 0);
    EXPECT_EQ(calls[2].srcDigest, calls[1].dstDigest);
    // The frame the chain leaves is the last stage's output.
    EXPECT_EQ(TestEffectDigest(plugin.ptrFrameImg, bytes), calls[2].dstDigest);
    // The fixture's TearDown only deactivates the libraries, so the two buffers allocated here are
    // freed by the test.
    FreeBytes(&plugin.ptrFrameImg);
    FreeBytes(&plugin.ptrBackReplaceImg);
}

}  // namespace
