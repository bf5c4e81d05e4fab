// Eye-gaze correction: each frame's iris is moved a little towards the
// middle of its eye opening, as if the person looked into the camera rather
// than at the screen below it. Only the inside of each eye opening is
// warped; when the face, the eyes or the pose are not trusted the frame
// passes unchanged, with a fade either way.
#include "EffectExports.h"
#include "EffectInstance.h"
#include "Inference.h"
#include "GazeTracker.h"

#include <memory>

namespace {

struct CorrectState final : effectlib::EffectState {
    gaze::GazeTracker tracker;  // used by the frame calls, under the instance table's lock
    bool Prepare(std::int32_t width, std::int32_t height) override {
        tracker.Prepare(cv::Size(width, height));
        return true;
    }
};

std::unique_ptr<effectlib::EffectState> MakeState(const std::string& pluginsDir) {
    auto state = std::make_unique<CorrectState>();
    if (!state->tracker.Load(pluginsDir)) return nullptr;
    return state;
}

}  // namespace

EFFECT_EXPORT void* InitCorrect(std::string pluginsDir) { return effectlib::NewInstance(pluginsDir, MakeState); }

EFFECT_EXPORT std::int32_t CreateCorrect(void* handle, std::int32_t width, std::int32_t height,
                                         std::int32_t /*flag*/) {
    return effectlib::CreateInstance(handle, width, height);
}

EFFECT_EXPORT std::int32_t FrameProcessCorrect(void* handle, std::uint8_t* src, std::uint8_t* dst) {
    return effectlib::WithSizedInstance(handle, [&](effectlib::Instance& instance) -> std::int32_t {
        if (src == nullptr || dst == nullptr || src == dst || !instance.state) return 0;
        auto& state = static_cast<CorrectState&>(*instance.state);
        const cv::Mat in(instance.height, instance.width, CV_8UC3, src);
        cv::Mat out(instance.height, instance.width, CV_8UC3, dst);
        const std::uint8_t* const outData = out.data;
        // The output must stay over the caller's buffer.
        const effectlib::FrameWork work;
        if (!state.tracker.Process(in, out) || out.data != outData) return 0;
        return 1;
    });
}

EFFECT_EXPORT std::int32_t DestroyCorrect(void* handle) { return effectlib::DestroyInstance(handle); }
