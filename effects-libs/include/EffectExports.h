// The entry points of the effect libraries, declared with the plug-in's
// own function types: a definition of another shape does not compile.
#pragma once

#include "EffectAbi.h"

#if defined(_WIN32)
#define EFFECT_EXPORT extern "C" __declspec(dllexport)
#else
#define EFFECT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Init<suffix>, Create<suffix>, FrameProcess<suffix> and Destroy<suffix> of
// every row of SMARTCAM_EFFECT_ABI.
#define SMARTCAM_DECLARE_EFFECT_EXPORTS(NAME, suffix, processFn) \
    EFFECT_EXPORT EffectInitFn Init##suffix;                     \
    EFFECT_EXPORT EffectCreateFn Create##suffix;                 \
    EFFECT_EXPORT processFn FrameProcess##suffix;                \
    EFFECT_EXPORT EffectDestroyFn Destroy##suffix;
SMARTCAM_EFFECT_ABI(SMARTCAM_DECLARE_EFFECT_EXPORTS)
#undef SMARTCAM_DECLARE_EFFECT_EXPORTS
