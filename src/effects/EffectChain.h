// The effects of one frame: bringing the libraries into the state the
// settings ask for, and the stages that run them on the BGR picture. Every
// stage hands the current frame and a fresh output buffer to its library and
// keeps the output only when the library reports success, so a failing stage
// passes the frame on untouched.
#pragma once

#include <cstdint>

#include "effects/AlgoLibManager.h"
#include "settings/SmartCameraSettings.h"

// Activates, re-creates (on a frame-type change) or deactivates each library,
// in ACTIVATION_ORDER (background, eye correction, person tracking); 0 at the first
// failure, 1 when all are as wanted. active holds the flags by AlgoType.
std::int32_t UpdateEffectLibraries(AlgoLibManager& libs, bool (&active)[ALGO_COUNT],
                                   const SmartCameraSettings& settings, std::int32_t width, std::int32_t height,
                                   bool frameTypeChanged);

// The stage of any effect but the background (eye correction, person
// tracking, ...) on *frame, a BGR picture of width x height; algoResult
// receives the library's result.
void RunEffectStage(AlgoLibManager& libs, std::int32_t algoType, std::uint8_t** frame, std::int32_t width,
                    std::int32_t height, std::int32_t& algoResult);

// Background replacement on *frame with backImg behind the person (null with
// noPicture 1).
void RunBackgroundStage(AlgoLibManager& libs, std::uint8_t** frame, std::int32_t width, std::int32_t height,
                        std::int32_t noPicture, std::uint8_t* backImg, std::int32_t& algoResult);
