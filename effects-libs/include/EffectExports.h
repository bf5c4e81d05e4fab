// The entry points every effect library exports, under plain unmangled names.
// Init takes a std::string by value: plug-in and library are built with the
// same compiler and standard library, so both sides agree on its layout.
//
// Calling order per instance: Init, Create once, FrameProcess once per frame,
// Destroy. Frames are BGR, width * height * 3 bytes, rows without padding, at
// the size given to Create; src and dst are distinct buffers owned by the
// caller. A library never writes outside dst, keeps no pointer to src, dst or
// backImg after a call, and answers 0 for a null or unknown instance.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
#define EFFECT_EXPORT extern "C" __declspec(dllexport)
#else
#define EFFECT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// background_replace: replaces what is not the person with backImg, or with
// nothing when noPicture is 1 (backImg is then null). flag is always 1.
EFFECT_EXPORT void* InitBack(std::string pluginsDir);
EFFECT_EXPORT std::int32_t CreateBack(void* handle, std::int32_t width, std::int32_t height, std::int32_t flag);
EFFECT_EXPORT std::int32_t FrameProcessBack(void* handle, std::uint8_t* src, std::uint8_t* dst,
                                            std::int32_t noPicture, std::uint8_t* backImg, std::int32_t flag);
EFFECT_EXPORT std::int32_t DestroyBack(void* handle);

// shadow_move: keeps the person framed.
EFFECT_EXPORT void* InitShadow(std::string pluginsDir);
EFFECT_EXPORT std::int32_t CreateShadow(void* handle, std::int32_t width, std::int32_t height, std::int32_t flag);
EFFECT_EXPORT std::int32_t FrameProcessShadow(void* handle, std::uint8_t* src, std::uint8_t* dst);
EFFECT_EXPORT std::int32_t DestroyShadow(void* handle);

// eye_correction: turns the gaze towards the camera.
EFFECT_EXPORT void* InitCorrect(std::string pluginsDir);
EFFECT_EXPORT std::int32_t CreateCorrect(void* handle, std::int32_t width, std::int32_t height, std::int32_t flag);
EFFECT_EXPORT std::int32_t FrameProcessCorrect(void* handle, std::uint8_t* src, std::uint8_t* dst);
EFFECT_EXPORT std::int32_t DestroyCorrect(void* handle);
