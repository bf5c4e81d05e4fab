// The three effect libraries: their kinds, and the record of entry points and
// instance handles the plug-in keeps for each.
#pragma once

#include <cstdint>
#include <string>

#include "Win32.h"

enum AlgoType : std::int32_t {
    ALGO_BACK = 0,
    ALGO_SHADOW = 1,
    ALGO_CORRECT = 2,
};
inline constexpr int ALGO_COUNT = 3;

// Entry points of an effect library, resolved by name.
using PFN_AlgoInit = void* (*)(std::string pluginsDir);
using PFN_AlgoCreate = std::int32_t (*)(void* handle, std::int32_t width, std::int32_t height, std::int32_t flag);
using PFN_AlgoDestroy = std::int32_t (*)(void* handle);

struct AlgoLibEntry {
    void* handle = nullptr;
    PFN_AlgoInit pfnInit = nullptr;
    PFN_AlgoCreate pfnCreate = nullptr;
    FARPROC pfnFrameProcess = nullptr;  // signature differs per library; cast at the call
    PFN_AlgoDestroy pfnDestroy = nullptr;
};

struct AlgoLibManager {
    // Destroys every flagged instance (background, person tracking, eye
    // correction in this order) and clears its flag; the libraries stay loaded.
    std::int32_t DeactivateAllAlgos(bool* activeFlags);

    HMODULE hModule = nullptr;
    std::int32_t createResult = 0;
    AlgoLibEntry back;
    AlgoLibEntry shadow;
    AlgoLibEntry correct;
};
