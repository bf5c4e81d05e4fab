// The entry points every effect library exports, under plain unmangled names,
// declared once for both sides: the plug-in's loader resolves pointers of
// these types, and each library's definitions are checked against them by the
// compiler. Init takes a std::string by value: plug-in and library are built
// with the same compiler and standard library, so both sides agree on its
// layout.
//
// Calling order per instance: Init, Create once, FrameProcess once per frame,
// Destroy. Frames are BGR, width * height * 3 bytes, rows without padding, at
// the size given to Create; src and dst are distinct buffers owned by the
// caller. A library never writes outside dst, keeps no pointer to src, dst or
// backImg after a call, and answers 0 for a null or unknown instance.
#pragma once

#include <cstdint>
#include <string>

// Function types (not pointer types), so a library can declare its exports
// with them and a mismatch with the loader fails to compile.
using EffectInitFn = void*(std::string pluginsDir);
using EffectCreateFn = std::int32_t(void* handle, std::int32_t width, std::int32_t height, std::int32_t flag);
// background_replace: replaces what is not the person with backImg, or with
// nothing when noPicture is 1 (backImg is then null). flag is always 1.
using EffectProcessBackFn = std::int32_t(void* handle, std::uint8_t* src, std::uint8_t* dst, std::int32_t noPicture,
                                         std::uint8_t* backImg, std::int32_t flag);
// shadow_move (keeps the person framed) and eye_correction (turns the gaze
// towards the camera).
using EffectProcessFn = std::int32_t(void* handle, std::uint8_t* src, std::uint8_t* dst);
using EffectDestroyFn = std::int32_t(void* handle);

// The export names of one library.
struct EffectExportNames {
    const char* init;
    const char* create;
    const char* frameProcess;
    const char* destroy;
};

// One row per effect library: the name of its export-name constant, the
// suffix of its four exports, and the type of its FrameProcess. The loader's
// names (EFFECT_<NAME>_EXPORTS below) and the libraries' declarations
// (effects-libs/include/EffectExports.h) are both made from these rows, so
// the two can never name an export differently.
#define SMARTCAM_EFFECT_ABI(ROW)             \
    ROW(BACK, Back, EffectProcessBackFn)     \
    ROW(SHADOW, Shadow, EffectProcessFn)     \
    ROW(CORRECT, Correct, EffectProcessFn)

#define SMARTCAM_EFFECT_EXPORT_NAMES(NAME, suffix, processFn)                                            \
    inline constexpr EffectExportNames EFFECT_##NAME##_EXPORTS = {"Init" #suffix, "Create" #suffix, \
                                                                  "FrameProcess" #suffix, "Destroy" #suffix};
SMARTCAM_EFFECT_ABI(SMARTCAM_EFFECT_EXPORT_NAMES)
#undef SMARTCAM_EFFECT_EXPORT_NAMES
