// Background replacement: the person stays, the rest becomes backImg, or a
// blur of the frame's own background when noPicture is set.
#include "BackgroundState.h"
#include "EffectExports.h"
#include "EffectInstance.h"
#include "Inference.h"

EFFECT_EXPORT void* InitBack(std::string pluginsDir) {
    return effectlib::NewInstance(pluginsDir, &backreplace::BackgroundState::Make);
}

EFFECT_EXPORT std::int32_t CreateBack(void* handle, std::int32_t width, std::int32_t height, std::int32_t /*flag*/) {
    return effectlib::CreateInstance(handle, width, height);
}

EFFECT_EXPORT std::int32_t FrameProcessBack(void* handle, std::uint8_t* src, std::uint8_t* dst,
                                            std::int32_t noPicture, std::uint8_t* backImg, std::int32_t /*flag*/) {
    return effectlib::WithSizedInstance(handle, [&](effectlib::Instance& instance) -> std::int32_t {
        if (src == nullptr || dst == nullptr || src == dst) return 0;
        // No picture yet (the frame on which a background video is being
        // opened): show the camera picture rather than nothing.
        if (noPicture == 0 && backImg == nullptr) return effectlib::CopyFrame(instance, src, dst);
        auto* state = static_cast<backreplace::BackgroundState*>(instance.state.get());
        if (state == nullptr) return 0;
        const effectlib::FrameWork work;
        return state->Process(src, dst, noPicture != 0, noPicture != 0 ? nullptr : backImg);
    });
}

EFFECT_EXPORT std::int32_t DestroyBack(void* handle) { return effectlib::DestroyInstance(handle); }
