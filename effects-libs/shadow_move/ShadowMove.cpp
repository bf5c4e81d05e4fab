// Person tracking. First form: the instance life cycle and every check of the
// interface are in place, the frame passes through unchanged; the tracking
// crop replaces the body of FrameProcessShadow later.
#include "EffectExports.h"
#include "EffectInstance.h"

EFFECT_EXPORT void* InitShadow(std::string pluginsDir) { return effectlib::NewInstance(pluginsDir); }

EFFECT_EXPORT std::int32_t CreateShadow(void* handle, std::int32_t width, std::int32_t height,
                                        std::int32_t /*flag*/) {
    return effectlib::CreateInstance(handle, width, height);
}

EFFECT_EXPORT std::int32_t FrameProcessShadow(void* handle, std::uint8_t* src, std::uint8_t* dst) {
    return effectlib::WithSizedInstance(
        handle, [&](const effectlib::Instance& instance) { return effectlib::CopyFrame(instance, src, dst); });
}

EFFECT_EXPORT std::int32_t DestroyShadow(void* handle) { return effectlib::DestroyInstance(handle); }
