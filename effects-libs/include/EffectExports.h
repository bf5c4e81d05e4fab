// The entry points of the three effect libraries, declared with the plug-in's
// own function types: a definition of another shape does not compile.
#pragma once

#include "EffectAbi.h"

#if defined(_WIN32)
#define EFFECT_EXPORT extern "C" __declspec(dllexport)
#else
#define EFFECT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// background_replace
EFFECT_EXPORT EffectInitFn InitBack;
EFFECT_EXPORT EffectCreateFn CreateBack;
EFFECT_EXPORT EffectProcessBackFn FrameProcessBack;
EFFECT_EXPORT EffectDestroyFn DestroyBack;

// shadow_move
EFFECT_EXPORT EffectInitFn InitShadow;
EFFECT_EXPORT EffectCreateFn CreateShadow;
EFFECT_EXPORT EffectProcessFn FrameProcessShadow;
EFFECT_EXPORT EffectDestroyFn DestroyShadow;

// eye_correction
EFFECT_EXPORT EffectInitFn InitCorrect;
EFFECT_EXPORT EffectCreateFn CreateCorrect;
EFFECT_EXPORT EffectProcessFn FrameProcessCorrect;
EFFECT_EXPORT EffectDestroyFn DestroyCorrect;
