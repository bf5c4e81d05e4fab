// The effect table against the fixed facts it replaces: the three orders,
// each library's file, exports and configuration, the setting that wants it
// and which stage is the background's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/EffectTable.h"
#include "settings/SmartCameraSettings.h"

namespace {

// Pins the effect tables to literal values written out here, so a change to an order, a row or a
// switch has to be made in both places. The order checks go through AsVector, which copies an
// order into a vector so that length and sequence are compared together. The remaining tests read
// the rows directly, through EffectOf, or through IsEffectWanted with a settings object altered
// step by step.
std::vector<AlgoType> AsVector(const effect_table::Order& order) { return {order.begin(), order.end()}; }

TEST(EffectTableTest, OrdersAreTheFixedOnes) {
    EXPECT_EQ(AsVector(ACTIVATION_ORDER), (std::vector<AlgoType>{ALGO_BACK, ALGO_CORRECT, ALGO_SHADOW}));
    EXPECT_EQ(AsVector(CHAIN_ORDER), (std::vector<AlgoType>{ALGO_CORRECT, ALGO_BACK, ALGO_SHADOW}));
    EXPECT_EQ(AsVector(DEACTIVATION_ORDER), (std::vector<AlgoType>{ALGO_BACK, ALGO_SHADOW, ALGO_CORRECT}));
}

TEST(EffectTableTest, RowsNameTheLibrariesTheirExportsAndTheConfiguration) {
    struct Expected {
        AlgoType type;
        // Owning strings make the comparisons below go by text, not by pointer address.
        std::wstring path;
        std::string init, create, process, destroy;
        bool needsConfig;
        bool backgroundStage;
    };
    const Expected expected[] = {
        {ALGO_BACK, L"plugins\\background_replace.dll", "InitBack", "CreateBack", "FrameProcessBack", "DestroyBack",
         true, true},
        {ALGO_SHADOW, L"plugins\\shadow_move.dll", "InitShadow", "CreateShadow", "FrameProcessShadow",
         "DestroyShadow", false, false},
        {ALGO_CORRECT, L"plugins\\eye_correction.dll", "InitCorrect", "CreateCorrect", "FrameProcessCorrect",
         "DestroyCorrect", false, false},
    };
    // The loop visits just the expected rows, so an extra row in the table would go unnoticed
    // without this count.
    ASSERT_EQ(std::size(EFFECTS), std::size(expected));
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.init);
        const EffectRow* row = EffectOf(e.type);
        // Must be an ASSERT: it leaves the test before the null row is dereferenced below.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->type, e.type);
        EXPECT_EQ(row->libraryPath, e.path);
        EXPECT_EQ(row->exports.init, e.init);
        EXPECT_EQ(row->exports.create, e.create);
        EXPECT_EQ(row->exports.frameProcess, e.process);
        EXPECT_EQ(row->exports.destroy, e.destroy);
        EXPECT_EQ(row->needsConfig, e.needsConfig);
        EXPECT_EQ(row->backgroundStage, e.backgroundStage);
    }
    // Indexing by type works only while each row sits at the position equal to its AlgoType value.
    EXPECT_EQ(EFFECTS[ALGO_BACK].entry, &AlgoLibManager::back);
    EXPECT_EQ(EFFECTS[ALGO_SHADOW].entry, &AlgoLibManager::shadow);
    EXPECT_EQ(EFFECTS[ALGO_CORRECT].entry, &AlgoLibManager::correct);
    // The values just outside both ends of the type range must give null, not a neighbouring row.
    EXPECT_EQ(EffectOf(-1), nullptr);
    EXPECT_EQ(EffectOf(ALGO_COUNT), nullptr);
}

TEST(EffectTableTest, EachEffectIsWantedByItsOwnSettingUnderTheMasterSwitch) {
    SmartCameraSettings settings;
    settings.switchOn = true;
    // Captures settings by reference, so each call sees the latest changes; results come in table
    // order: background, shadow, correction.
    auto wanted = [&] {
        std::vector<bool> result;
        for (const EffectRow& row : EFFECTS) result.push_back(IsEffectWanted(row, settings));
        return result;
    };
    EXPECT_EQ(wanted(), (std::vector<bool>{false, false, false}));
    settings.backgroundMode = BACKGROUND_NO_PICTURE;
    EXPECT_EQ(wanted(), (std::vector<bool>{true, false, false}));
    settings.backgroundMode = 7;  // names no source, but counts as on
    EXPECT_EQ(wanted(), (std::vector<bool>{true, false, false}));
    // Settings carry over between steps, so the previous one is turned off to leave a single
    // effect wanted.
    settings.backgroundMode = BACKGROUND_OFF;
    settings.personTrack = true;
    EXPECT_EQ(wanted(), (std::vector<bool>{false, true, false}));
    settings.personTrack = false;
    settings.eyeCorrection = true;
    EXPECT_EQ(wanted(), (std::vector<bool>{false, false, true}));
    // With eyeCorrection still true from above, all three effects are now requested, and only the
    // master switch holds them back.
    settings.backgroundMode = BACKGROUND_PRESET_1;
    settings.personTrack = true;
    settings.switchOn = false;
    EXPECT_EQ(wanted(), (std::vector<bool>{false, false, false}));
}

TEST(EffectTableTest, EffectSwitchesAreTheStoredValuesAndTheControlNames) {
    // Stops the test before the fixed indexes 0 and 1 could reach past a shorter table.
    ASSERT_EQ(EFFECT_SWITCH_COUNT, 2u);
    EXPECT_STREQ(EFFECT_SWITCHES[0].controlName, "track");
    EXPECT_STREQ(EFFECT_SWITCHES[0].valueName, L"smart_camera_person_track");
    EXPECT_EQ(EFFECT_SWITCHES[0].field, &SmartCameraSettings::personTrack);
    EXPECT_STREQ(EFFECT_SWITCHES[1].controlName, "eye");
    EXPECT_STREQ(EFFECT_SWITCHES[1].valueName, L"smart_camera_eye_correction");
    EXPECT_EQ(EFFECT_SWITCHES[1].field, &SmartCameraSettings::eyeCorrection);
    EXPECT_EQ(EFFECT_SWITCH_DEFAULT, 0);
}

}  // namespace
