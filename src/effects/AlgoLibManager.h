// The effect libraries: their kinds, and the record of entry points and
// instance handles the plug-in keeps for each.
#pragma once

#include <cstdint>
#include <string>

#include "EffectAbi.h"
#include "Win32.h"

// An effect's index: of its row in EFFECTS (effects/EffectTable.h), of its
// algoActive flag, and of nothing else. Each effect has its entry below.
enum AlgoType : std::int32_t {
    ALGO_BACK = 0,
    ALGO_SHADOW = 1,
    ALGO_CORRECT = 2,
};
inline constexpr int ALGO_COUNT = 3;

// Entry points of an effect library, resolved by name.
using PFN_AlgoInit = EffectInitFn*;
using PFN_AlgoCreate = EffectCreateFn*;
using PFN_FrameProcessBack = EffectProcessBackFn*;
using PFN_FrameProcess = EffectProcessFn*;
using PFN_AlgoDestroy = EffectDestroyFn*;

struct AlgoLibEntry {
    void* handle = nullptr;
    PFN_AlgoInit pfnInit = nullptr;
    PFN_AlgoCreate pfnCreate = nullptr;
    FARPROC pfnFrameProcess = nullptr;  // signature differs per library; cast at the call
    PFN_AlgoDestroy pfnDestroy = nullptr;
};

struct AlgoLibManager {
    // Loads (again) the library of that type, binds its exports and makes an
    // instance at the given size: Create's result, 0 on any failure.
    std::int32_t ActivateAlgo(std::int32_t algoType, std::int32_t width, std::int32_t height);
    // Destroys the instance of that type: Destroy's result, 0 for an unknown type.
    std::int32_t DeactivateAlgo(std::int32_t algoType);
    // Destroys every flagged instance (in DEACTIVATION_ORDER: background,
    // person tracking, eye correction) and clears its flag; the libraries
    // stay loaded.
    std::int32_t DeactivateAllAlgos(bool* activeFlags);
    std::int32_t ProcessBack(std::uint8_t* src, std::uint8_t* dst, std::int32_t noPicture, std::uint8_t* backImg,
                             std::int32_t flag);
    std::int32_t ProcessShadow(std::uint8_t* src, std::uint8_t* dst);
    std::int32_t ProcessCorrect(std::uint8_t* src, std::uint8_t* dst);
    // FrameProcess of any library of the plain signature (every one but the
    // background's), by type; 0 for the background or an unknown type.
    std::int32_t ProcessPlain(std::int32_t algoType, std::uint8_t* src, std::uint8_t* dst);

    // The module of the activation in progress. Every load is kept: a
    // library keeps process-wide state (its models, its instance table) in
    // the module, and an instance of a failed activation may still live
    // there, so no library is unloaded while the process lives.
    HMODULE hModule = nullptr;
    std::int32_t createResult = 0;
    AlgoLibEntry back;
    AlgoLibEntry shadow;
    AlgoLibEntry correct;
};
