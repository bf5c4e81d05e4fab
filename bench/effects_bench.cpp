// effects_bench: milliseconds per frame of the three staged effect
// libraries, each alone at 1280x720 and 640x480 and all three chained at
// 640x480 in the plug-in's order (eye correction, background, person
// tracking), loaded through the layer's loader as the plug-in loads them.
//
//   effects_bench [--cpu=N] [benchmark flags]
//
// One core (the last one this process may use, or --cpu) and one inference
// thread (SMARTCAM_EFFECT_THREADS=1 unless set). The scene is the astronaut
// portrait over a rendered landscape, drifting slowly sideways, so the
// libraries see a person who moves a little from frame to frame. A library
// that does not start (a model missing) reports an error for its rows and
// the chain skips it.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "BenchScene.h"
#include "CpuPin.h"
#include "effects-libs/EffectLib.h"

namespace {

using effecttest::EffectLib;
using effecttest::Kind;

constexpr int kSceneFrames = 48;     // one drift cycle
constexpr double kDriftPixels = 0.06;  // of the frame width, over the cycle

struct Scene {
    std::vector<cv::Mat> frames;
    cv::Mat backImg;  // the background picture handed to the background library
};

// The frames of one size, made once.
const Scene& SceneOf(cv::Size size) {
    static std::vector<std::pair<cv::Size, std::unique_ptr<Scene>>> scenes;
    for (const auto& [s, scene] : scenes)
        if (s == size) return *scene;
    auto scene = std::make_unique<Scene>();
    const cv::Mat landscape = bench::RenderScene(size.width, size.height, 1.0);
    const cv::Mat portrait = cv::imread(effecttest::PEOPLE_DIR + "astronaut.png", cv::IMREAD_COLOR);
    const int side = size.height * 9 / 10;
    cv::Mat person;
    if (!portrait.empty()) cv::resize(portrait, person, {side, side}, 0, 0, cv::INTER_AREA);
    for (int i = 0; i < kSceneFrames; ++i) {
        cv::Mat frame = landscape.clone();
        if (!person.empty()) {
            // Back and forth: a triangle wave over the cycle.
            const double phase = static_cast<double>(i) / kSceneFrames;
            const double t = phase < 0.5 ? 2 * phase : 2 - 2 * phase;
            const int x = (size.width - side) / 2 + cvRound((t - 0.5) * kDriftPixels * size.width);
            person.copyTo(frame(cv::Rect(x, size.height - side, side, side)));
        }
        scene->frames.push_back(frame);
    }
    cv::flip(landscape, scene->backImg, 1);
    scenes.emplace_back(size, std::move(scene));
    return *scenes.back().second;
}

const char* NameOf(Kind kind) {
    switch (kind) {
        case Kind::Back: return "background_replace";
        case Kind::Shadow: return "shadow_move";
        case Kind::Correct: return "eye_correction";
    }
    return "?";
}

// One library; for the background library noPicture picks the blur.
void BM_Alone(benchmark::State& state, Kind kind, int width, int height, bool noPicture) {
    const cv::Size size(width, height);
    const Scene& scene = SceneOf(size);
    EffectLib lib(kind);
    if (!lib.Start(width, height)) {
        state.SkipWithError((std::string(NameOf(kind)) + " did not start").c_str());
        return;
    }
    cv::Mat dst(size, CV_8UC3);
    const cv::Mat noBack;
    std::size_t i = 0;
    for (auto _ : state) {
        const cv::Mat& src = scene.frames[i++ % scene.frames.size()];
        const int result = lib.Process(src, dst, kind == Kind::Back && !noPicture ? scene.backImg : noBack, noPicture);
        if (result == 0) {
            state.SkipWithError("frame call failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data);
    }
}

// The plug-in's order; a library that does not start is left out (its
// frame passes unchanged), as the plug-in does with an inactive effect.
void BM_Chain(benchmark::State& state, int width, int height) {
    const cv::Size size(width, height);
    const Scene& scene = SceneOf(size);
    EffectLib correct(Kind::Correct), back(Kind::Back), shadow(Kind::Shadow);
    const bool haveCorrect = correct.Start(width, height);
    const bool haveBack = back.Start(width, height);
    const bool haveShadow = shadow.Start(width, height);
    state.SetLabel(std::string(haveCorrect ? "correct " : "") + (haveBack ? "back " : "") +
                   (haveShadow ? "shadow" : ""));
    cv::Mat a(size, CV_8UC3), b(size, CV_8UC3);
    std::size_t i = 0;
    for (auto _ : state) {
        const cv::Mat* cur = &scene.frames[i++ % scene.frames.size()];
        // Each stage writes the other buffer; a stage that fails keeps its input.
        const auto stage = [&](EffectLib& lib, bool have, bool isBack) {
            if (!have) return;
            cv::Mat& out = (cur == &a) ? b : a;
            if (lib.Process(*cur, out, isBack ? scene.backImg : cv::Mat()) != 0) cur = &out;
        };
        stage(correct, haveCorrect, false);
        stage(back, haveBack, true);
        stage(shadow, haveShadow, false);
        benchmark::DoNotOptimize(cur->data);
    }
}

void Register() {
    const struct {
        const char* name;
        Kind kind;
        bool noPicture;
    } libs[] = {{"Back", Kind::Back, false},
                {"BackBlur", Kind::Back, true},
                {"Shadow", Kind::Shadow, false},
                {"Correct", Kind::Correct, false}};
    const cv::Size sizes[] = {{1280, 720}, {640, 480}};
    for (const auto& lib : libs) {
        for (const cv::Size size : sizes) {
            const std::string name = std::string(lib.name) + "/" + std::to_string(size.width) + "x" +
                                     std::to_string(size.height);
            benchmark::RegisterBenchmark(name.c_str(), BM_Alone, lib.kind, size.width, size.height, lib.noPicture)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("Chain/640x480", BM_Chain, 640, 480)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc;
    benchmark::Initialize(&count, argv);
    int requested = -1;
    for (int i = 1; i < count; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--cpu=", 0) == 0) {
            requested = std::atoi(arg.c_str() + 6);
        } else {
            std::fprintf(stderr, "effects_bench: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    // Before any library loads or starts a thread.
    const int cpu = bench::PickCpu(requested);
    if (cpu < 0 || !bench::PinTo(cpu)) {
        std::fprintf(stderr, "effects_bench: cannot pin to cpu %d\n", requested);
        return 2;
    }
    setenv("SMARTCAM_EFFECT_THREADS", "1", 0);
    std::printf("pinned to cpu %d; SMARTCAM_EFFECT_THREADS=%s\n", cpu, std::getenv("SMARTCAM_EFFECT_THREADS"));
    std::fflush(stdout);
    Register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
