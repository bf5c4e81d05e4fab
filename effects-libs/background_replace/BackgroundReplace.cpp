// Background replacement. First form: the instance life cycle and every check
// of the interface are in place, the frame passes through unchanged; the
// person segmentation and the blend with backImg replace the body of
// FrameProcessBack later.
#include "EffectExports.h"
#include "EffectInstance.h"

EFFECT_EXPORT void* InitBack(std::string pluginsDir) { return effectlib::NewInstance(pluginsDir); }

EFFECT_EXPORT std::int32_t CreateBack(void* handle, std::int32_t width, std::int32_t height, std::int32_t /*flag*/) {
    return effectlib::CreateInstance(handle, width, height);
}

EFFECT_EXPORT std::int32_t FrameProcessBack(void* handle, std::uint8_t* src, std::uint8_t* dst,
                                            std::int32_t noPicture, std::uint8_t* backImg, std::int32_t /*flag*/) {
    return effectlib::WithSizedInstance(handle, [&](const effectlib::Instance& instance) -> std::int32_t {
        // Nothing is composited yet. backImg may be null even with noPicture
        // 0 (one frame while a background video is being opened): the real
        // version must then pass the frame through as this one does.
        (void)noPicture;
        (void)backImg;
        return effectlib::CopyFrame(instance, src, dst);
    });
}

EFFECT_EXPORT std::int32_t DestroyBack(void* handle) { return effectlib::DestroyInstance(handle); }
