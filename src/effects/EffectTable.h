// The effects, one row each: everything the loader, the activation, the chain
// and the deactivation need to know about a library. Those iterate this table
// (and the orders made from it); none of them names an effect of its own.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>

#include "EffectAbi.h"
#include "effects/AlgoLibManager.h"
#include "settings/SmartCameraSettings.h"

struct EffectRow {
    AlgoType type;
    const wchar_t* libraryPath;  // relative to the installation
    EffectExportNames exports;
    // config_backgroud_replace.xml must open before Init.
    bool needsConfig;
    AlgoLibEntry AlgoLibManager::*entry;
    // The setting that wants the effect (the master switch comes on top).
    // Read where it is tested: a refresh on the IPC thread that lands later
    // takes effect on the next frame.
    bool (*settingOn)(const SmartCameraSettings& settings);
    // Its stage is ProcessBackgroundReplacement (a background picture, the
    // library's other signature); any other row runs the plain stage.
    bool backgroundStage;
    // Places, from 0, in the three fixed orders.
    int activationPlace;
    int chainPlace;
    int deactivationPlace;
};

inline constexpr EffectRow EFFECTS[] = {
    {ALGO_BACK, L"plugins\\background_replace.dll", EFFECT_BACK_EXPORTS, true, &AlgoLibManager::back,
     // Every mode but off, the one without a picture included.
     [](const SmartCameraSettings& s) { return s.backgroundMode.load() != BACKGROUND_OFF; }, true, 0, 1, 0},
    {ALGO_SHADOW, L"plugins\\shadow_move.dll", EFFECT_SHADOW_EXPORTS, false, &AlgoLibManager::shadow,
     [](const SmartCameraSettings& s) { return s.personTrack.load(); }, false, 2, 2, 1},
    {ALGO_CORRECT, L"plugins\\eye_correction.dll", EFFECT_CORRECT_EXPORTS, false, &AlgoLibManager::correct,
     [](const SmartCameraSettings& s) { return s.eyeCorrection.load(); }, false, 1, 0, 2},
};

namespace effect_table {

using Order = std::array<AlgoType, ALGO_COUNT>;

consteval bool RowsAreByType() {
    if (std::size(EFFECTS) != static_cast<std::size_t>(ALGO_COUNT)) return false;
    for (int i = 0; i < ALGO_COUNT; ++i)
        if (EFFECTS[i].type != i) return false;
    return true;
}

// Each place of an order taken by exactly one row.
consteval bool IsOrder(int EffectRow::*place) {
    std::array<bool, ALGO_COUNT> taken{};
    for (const EffectRow& row : EFFECTS) {
        const int at = row.*place;
        if (at < 0 || at >= ALGO_COUNT || taken[at]) return false;
        taken[at] = true;
    }
    return true;
}

consteval Order OrderBy(int EffectRow::*place) {
    Order order{};
    for (const EffectRow& row : EFFECTS) order[row.*place] = row.type;
    return order;
}

// The background stage calls through the manager's back entry (its
// FrameProcess has the other signature): exactly that row is the one.
consteval bool BackgroundStageIsBack() {
    for (const EffectRow& row : EFFECTS)
        if (row.backgroundStage != (row.entry == &AlgoLibManager::back)) return false;
    return true;
}

consteval bool EntriesAreDistinct() {
    for (std::size_t i = 0; i < std::size(EFFECTS); ++i)
        for (std::size_t j = i + 1; j < std::size(EFFECTS); ++j)
            if (EFFECTS[i].entry == EFFECTS[j].entry) return false;
    return true;
}

static_assert(RowsAreByType(), "one row per AlgoType, at its own index");
static_assert(IsOrder(&EffectRow::activationPlace) && IsOrder(&EffectRow::chainPlace) &&
                  IsOrder(&EffectRow::deactivationPlace),
              "every order places each effect once");
static_assert(BackgroundStageIsBack(), "the background stage is the back entry's");
static_assert(EntriesAreDistinct(), "one manager entry per effect");

}  // namespace effect_table

// Activation (and re-creation) pass; the first failure ends it.
inline constexpr effect_table::Order ACTIVATION_ORDER = effect_table::OrderBy(&EffectRow::activationPlace);
// The chain: each stage works on the frame the previous one left.
inline constexpr effect_table::Order CHAIN_ORDER = effect_table::OrderBy(&EffectRow::chainPlace);
// DeactivateAllAlgos.
inline constexpr effect_table::Order DEACTIVATION_ORDER = effect_table::OrderBy(&EffectRow::deactivationPlace);

// The row of a valid type; nullptr for any other.
constexpr const EffectRow* EffectOf(std::int32_t algoType) {
    if (algoType < 0 || algoType >= ALGO_COUNT) return nullptr;
    return &EFFECTS[algoType];
}

// The effect's setting is on and the camera is switched on.
inline bool IsEffectWanted(const EffectRow& effect, const SmartCameraSettings& settings) {
    return effect.settingOn(settings) && settings.switchOn.load();
}
