// effects_timing.exe: milliseconds per frame of the three staged effect DLLs
// at 1280x720, each alone and chained in the plug-in's order, on the scene
// of the Linux effects benchmark (bench/effects_bench.cpp: the astronaut
// portrait drifting over the rendered landscape, the landscape mirrored as
// the background picture). Rows named as that benchmark's, each with the
// mean, the 99th percentile and the worst frame, so the two builds' figures
// sit side by side. Not a test: run it under Wine by hand, on one core
// (taskset), with SMARTCAM_EFFECT_THREADS unset (one thread).
//
//   effects_timing.exe [frames]    timed frames per row (default 200)
#include <windows.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "BenchScene.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kSceneFrames = 48;
// The whole swing across the frame, as a share of its width: 0.06 * 1280 is 76.8 pixels, so about
// 38 to either side of the centre.
constexpr double kDriftPixels = 0.06;
// A whole number of scene loops (96 frames), so the first timed frame is scene frame 0 again.
constexpr int kWarmUpFrames = 2 * kSceneFrames;

const std::string kPlugins = std::string(SMARTCAM_STAGE_DIR) + "/plugins/";
const std::string kPeople = std::string(SMARTCAM_SOURCE_DIR) + "/assets/people/";

struct Library {
    const char* file;
    // Effect looks these up by position: init, create, process one frame, destroy.
    const char* names[4];
    // Selects the six-argument process call, which also takes the background picture; the others
    // take only source and destination.
    bool back;
};
const Library kBack{"background_replace.dll", {"InitBack", "CreateBack", "FrameProcessBack", "DestroyBack"}, true};
const Library kShadow{"shadow_move.dll", {"InitShadow", "CreateShadow", "FrameProcessShadow", "DestroyShadow"}, false};
const Library kCorrect{
    "eye_correction.dll", {"InitCorrect", "CreateCorrect", "FrameProcessCorrect", "DestroyCorrect"}, false};

// One library loaded through the system's loader, with one instance.
class Effect {
public:
    // Any failure leaves handle_ null, which Ready() reports. A module that did load stays in
    // module_, so the destructor still frees it.
    explicit Effect(const Library& lib) : lib_(lib) {
        module_ = LoadLibraryA((kPlugins + lib.file).c_str());
        if (module_ == nullptr) return;
        auto find = [&](int i) { return reinterpret_cast<void (*)()>(GetProcAddress(module_, lib.names[i])); };
        // The string crosses the DLL boundary by value, so this program and the DLLs must agree on
        // the layout of std::string and on its allocator.
        auto init = reinterpret_cast<void* (*)(std::string)>(find(0));
        auto create = reinterpret_cast<std::int32_t (*)(void*, std::int32_t, std::int32_t, std::int32_t)>(find(1));
        process_ = find(2);
        destroy_ = reinterpret_cast<std::int32_t (*)(void*)>(find(3));
        if (!init || !create || !process_ || !destroy_) return;
        handle_ = init(kPlugins);
        // Only a return of 1 counts as created. Otherwise the instance is destroyed here and
        // handle_ cleared, so the destructor does not destroy it a second time.
        if (handle_ != nullptr && create(handle_, kWidth, kHeight, 1) != 1) {
            destroy_(handle_);
            handle_ = nullptr;
        }
    }
    ~Effect() {
        // The instance goes first, because destroy_ points into the module that FreeLibrary may
        // unmap.
        if (handle_ != nullptr) destroy_(handle_);
        if (module_ != nullptr) FreeLibrary(module_);
    }
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    bool Ready() const { return handle_ != nullptr; }
    // Call only when Ready(). Only bare pointers are passed, so src, dst and a used backImg must
    // already be continuous kWidth x kHeight images. backImg and noPicture matter only to the
    // library marked back.
    bool Process(const cv::Mat& src, cv::Mat& dst, const cv::Mat& backImg, bool noPicture) {
        auto* in = const_cast<std::uint8_t*>(src.ptr<std::uint8_t>());
        if (lib_.back) {
            using Fn = std::int32_t (*)(void*, std::uint8_t*, std::uint8_t*, std::int32_t, std::uint8_t*, std::int32_t);
            auto* back = noPicture ? nullptr : const_cast<std::uint8_t*>(backImg.ptr<std::uint8_t>());
            return reinterpret_cast<Fn>(process_)(handle_, in, dst.ptr<std::uint8_t>(), noPicture ? 1 : 0, back, 1) != 0;
        }
        using Fn = std::int32_t (*)(void*, std::uint8_t*, std::uint8_t*);
        return reinterpret_cast<Fn>(process_)(handle_, in, dst.ptr<std::uint8_t>()) != 0;
    }

private:
    const Library& lib_;
    HMODULE module_ = nullptr;
    // Kept without its real signature, since that differs between libraries; Process casts it back
    // before calling.
    void (*process_)() = nullptr;
    std::int32_t (*destroy_)(void*) = nullptr;
    void* handle_ = nullptr;
};

struct Scene {
    std::vector<cv::Mat> frames;
    cv::Mat backImg;
};

// The Linux benchmark's scene at 1280x720.
Scene MakeScene() {
    Scene scene;
    const cv::Mat landscape = bench::RenderScene(kWidth, kHeight, 1.0);
    const cv::Mat portrait = cv::imread(kPeople + "astronaut.png", cv::IMREAD_COLOR);
    const int side = kHeight * 9 / 10;
    cv::Mat person;
    // If the portrait cannot be read, person stays empty and the frames show the bare landscape.
    if (!portrait.empty()) cv::resize(portrait, person, {side, side}, 0, 0, cv::INTER_AREA);
    for (int i = 0; i < kSceneFrames; ++i) {
        // Copying a cv::Mat shares its pixels, so without the clone every portrait would be pasted
        // into the one landscape.
        cv::Mat frame = landscape.clone();
        if (!person.empty()) {
            const double phase = static_cast<double>(i) / kSceneFrames;
            // A triangle wave: t rises from 0 at frame 0 to 1 at frame 24 and is back to about
            // 0.04 at frame 47, so the loop repeats without a jump.
            const double t = phase < 0.5 ? 2 * phase : 2 - 2 * phase;
            // With side 648 the centred x is 316, and the drift moves it between 278 and 354, well
            // inside the frame.
            const int x = (kWidth - side) / 2 + cvRound((t - 0.5) * kDriftPixels * kWidth);
            person.copyTo(frame(cv::Rect(x, kHeight - side, side, side)));
        }
        scene.frames.push_back(frame);
    }
    cv::flip(landscape, scene.backImg, 1);
    return scene;
}

// Warm-up frames, then the timed ones: mean, 99th percentile, worst.
bool Time(const char* row, int frames, const std::function<bool(int)>& frame) {
    for (int i = 0; i < kWarmUpFrames; ++i)
        if (!frame(i)) {
            std::printf("%-22s failed\n", row);
            return false;
        }
    std::vector<double> ms;
    for (int i = 0; i < frames; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // The index carries on from the warm-up, so the drift continues unbroken into the timed
        // frames.
        if (!frame(kWarmUpFrames + i)) {
            std::printf("%-22s failed\n", row);
            return false;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    double sum = 0;
    for (double m : ms) sum += m;
    std::sort(ms.begin(), ms.end());
    // Rounds 99% of the count up, then makes it an index: 200 frames give 198 - 1 = 197, while 10
    // frames give 9, the worst one. Needs at least one sample, which main's minimum of 10 ensures.
    const std::size_t p99 = std::min(ms.size() - 1, (ms.size() * 99 + 99) / 100 - 1);
    std::printf("%-22s mean %7.2f ms  p99 %7.2f ms  worst %7.2f ms  (%d frames)\n", row, sum / ms.size(), ms[p99],
                ms.back(), frames);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, which becomes 10 frames.
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    const Scene scene = MakeScene();
    // Allocated once, before any timing, because the effects write through raw pointers and do not
    // size their output.
    cv::Mat a(kHeight, kWidth, CV_8UC3), b(kHeight, kWidth, CV_8UC3);
    bool ok = true;
    const struct {
        const char* row;
        const Library& lib;
        bool noPicture;
    } alone[] = {{"Back/1280x720", kBack, false},
                 {"BackBlur/1280x720", kBack, true},
                 {"Shadow/1280x720", kShadow, false},
                 {"Correct/1280x720", kCorrect, false}};
    for (const auto& r : alone) {
        // Lives for one row only, so each library is timed without the other rows' instances
        // loaded.
        Effect effect(r.lib);
        if (!effect.Ready()) {
            std::printf("%-22s did not start\n", r.row);
            ok = false;
            continue;
        }
        // Time stands left of the && so that this row runs even after an earlier one failed.
        ok = Time(r.row, frames, [&](int i) {
                 return effect.Process(scene.frames[i % kSceneFrames], a, scene.backImg, r.noPicture);
             }) && ok;
    }
    Effect correct(kCorrect), back(kBack), shadow(kShadow);
    if (!correct.Ready() || !back.Ready() || !shadow.Ready()) {
        std::printf("%-22s a library did not start\n", "Chain/1280x720");
        return 1;
    }
    // The buffers alternate: the scene frame goes into a, a into b, and b back into a, so no stage
    // works in place. A failing stage skips the rest and ends the row.
    ok = Time("Chain/1280x720", frames, [&](int i) {
             return correct.Process(scene.frames[i % kSceneFrames], a, scene.backImg, false) &&
                    back.Process(a, b, scene.backImg, false) && shadow.Process(b, a, scene.backImg, false);
         }) && ok;
    return ok ? 0 : 1;
}
