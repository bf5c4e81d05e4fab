// Eye-gaze correction. First form: the instance life cycle and every check of
// the interface are in place, the frame passes through unchanged; the gaze
// warp replaces the body of FrameProcessCorrect later.
#include "EffectExports.h"
#include "EffectInstance.h"

EFFECT_EXPORT void* InitCorrect(std::string pluginsDir) { return effectlib::NewInstance(pluginsDir); }

EFFECT_EXPORT std::int32_t CreateCorrect(void* handle, std::int32_t width, std::int32_t height,
                                         std::int32_t /*flag*/) {
    return effectlib::CreateInstance(handle, width, height);
}

EFFECT_EXPORT std::int32_t FrameProcessCorrect(void* handle, std::uint8_t* src, std::uint8_t* dst) {
    return effectlib::WithSizedInstance(
        handle, [&](const effectlib::Instance& instance) { return effectlib::CopyFrame(instance, src, dst); });
}

EFFECT_EXPORT std::int32_t DestroyCorrect(void* handle) { return effectlib::DestroyInstance(handle); }
