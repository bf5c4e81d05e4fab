// effects_bench: milliseconds per frame of the three staged effect
// libraries, each alone at 1280x720 and 640x480, all three chained in the
// plug-in's order (eye correction, background, person tracking) at both
// sizes, and the chain inside the plug-in's own decode and encode (MJPEG at
// 1280x720, YUY2 at 640x480), loaded through the layer's loader as the
// plug-in loads them. Every row gives the mean (the time column), the 99th
// percentile and the worst frame: periodic work (face detection, the
// models that run on some frames only) shows in the last two.
//
//   effects_bench [--cpu=N] [--threads=N] [benchmark flags]
//
// One core (the last one this process may use, or --cpu) and one effect
// thread; --threads=N sets SMARTCAM_EFFECT_THREADS=N and gives the process N
// cores (the N highest it may use, or N from --cpu on). The scene is the
// astronaut portrait over a rendered landscape, drifting slowly sideways,
// so the libraries see a person who moves a little from frame to frame. A
// library that does not start (a model missing) reports an error for its
// rows and the chain skips it. BackFar: the background library on a street
// scene of far people instead.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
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
#include "base/ByteBuffer.h"
#include "driver/DriverProtocol.h"
#include "pipeline/FrameFormats.h"
#include "effects-libs/EffectLib.h"
#include "pipeline/FrameCodec.h"
#include "plugin/OperationLogs.h"

namespace {

using effecttest::EffectLib;
using effecttest::Kind;

constexpr int kSceneFrames = 48;     // one drift cycle
constexpr double kDriftPixels = 0.06;  // of the frame width, over the cycle
// Frames run before the timing starts: the libraries size their buffers and
// the models reach their steady schedule.
constexpr int kWarmUpFrames = 2 * kSceneFrames;
constexpr int kJpegQuality = 90;
// Long enough for a 99th percentile of a few hundred frames.
constexpr double kMinSeconds = 4.0;

struct Scene {
    std::vector<cv::Mat> frames;
    cv::Mat backImg;  // the background picture handed to the background library
    std::vector<std::vector<std::uint8_t>> mjpeg;  // the frames as the camera's MJPEG
    std::vector<std::vector<std::uint8_t>> yuy2;   // and as its YUY2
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
        std::vector<std::uint8_t> jpeg;
        cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality});
        scene->mjpeg.push_back(std::move(jpeg));
        scene->yuy2.push_back(bench::Yuy2Of(frame));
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

// Times every frame on its own: the time column is the mean, and the
// counters add the 99th percentile and the worst frame, in milliseconds.
class FrameTimes {
public:
    template <typename Fn>
    bool Run(benchmark::State& state, Fn&& frame) {
        for (int i = 0; i < kWarmUpFrames; ++i) {
            if (!frame()) {
                state.SkipWithError("frame call failed");
                return false;
            }
        }
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const bool ok = frame();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (!ok) {
                state.SkipWithError("frame call failed");
                return false;
            }
            state.SetIterationTime(took.count());
            ms_.push_back(took.count() * 1e3);
        }
        std::sort(ms_.begin(), ms_.end());
        if (!ms_.empty()) {
            const std::size_t p99 = std::min(ms_.size() - 1, (ms_.size() * 99 + 99) / 100 - 1);
            state.counters["p99_ms"] = ms_[p99];
            state.counters["worst_ms"] = ms_.back();
        }
        return true;
    }

private:
    std::vector<double> ms_;
};

// The background library on a street scene of small, far people (a frame
// of the background dev set, six people a few dozen pixels tall, scaled to
// 1280x720): the most its second passes cost, a crop for each of the two
// largest people on every frame.
void BM_BackFar(benchmark::State& state) {
    const cv::Size size(1280, 720);
    const cv::Mat picture =
        cv::imread(effecttest::FIXTURES_DIR + "devset/vtest_600.jpg", cv::IMREAD_COLOR);
    EffectLib lib(Kind::Back);
    if (picture.empty() || !lib.Start(size.width, size.height)) {
        state.SkipWithError("background_replace or the street scene missing");
        return;
    }
    cv::Mat frame, dst(size, CV_8UC3);
    cv::resize(picture, frame, size, 0, 0, cv::INTER_LINEAR);
    const cv::Mat back = SceneOf(size).backImg;
    FrameTimes times;
    times.Run(state, [&] {
        const int result = lib.Process(frame, dst, back);
        benchmark::DoNotOptimize(dst.data);
        return result != 0;
    });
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
    FrameTimes times;
    times.Run(state, [&] {
        const cv::Mat& src = scene.frames[i++ % scene.frames.size()];
        const int result = lib.Process(src, dst, kind == Kind::Back && !noPicture ? scene.backImg : noBack, noPicture);
        benchmark::DoNotOptimize(dst.data);
        return result != 0;
    });
}

// The three libraries in the plug-in's order; a library that does not start
// is left out (its frame passes unchanged), as the plug-in does with an
// inactive effect.
class Chain {
public:
    Chain(benchmark::State& state, cv::Size size) : size_(size), a_(size, CV_8UC3), b_(size, CV_8UC3) {
        haveCorrect_ = correct_.Start(size.width, size.height);
        haveBack_ = back_.Start(size.width, size.height);
        haveShadow_ = shadow_.Start(size.width, size.height);
        state.SetLabel(std::string(haveCorrect_ ? "correct " : "") + (haveBack_ ? "back " : "") +
                       (haveShadow_ ? "shadow" : ""));
    }

    // The frame through the three; the result stays valid until the next call.
    const cv::Mat& Run(const cv::Mat& src, const cv::Mat& backImg) {
        const cv::Mat* cur = &src;
        // Each stage writes the other buffer; a stage that fails keeps its input.
        const auto stage = [&](EffectLib& lib, bool have, bool isBack) {
            if (!have) return;
            cv::Mat& out = (cur == &a_) ? b_ : a_;
            if (lib.Process(*cur, out, isBack ? backImg : cv::Mat()) != 0) cur = &out;
        };
        stage(correct_, haveCorrect_, false);
        stage(back_, haveBack_, true);
        stage(shadow_, haveShadow_, false);
        return *cur;
    }

private:
    cv::Size size_;
    EffectLib correct_{Kind::Correct}, back_{Kind::Back}, shadow_{Kind::Shadow};
    bool haveCorrect_ = false, haveBack_ = false, haveShadow_ = false;
    cv::Mat a_, b_;
};

void BM_Chain(benchmark::State& state, int width, int height) {
    const cv::Size size(width, height);
    const Scene& scene = SceneOf(size);
    Chain chain(state, size);
    std::size_t i = 0;
    FrameTimes times;
    times.Run(state, [&] {
        benchmark::DoNotOptimize(chain.Run(scene.frames[i++ % scene.frames.size()], scene.backImg).data);
        return true;
    });
}

// The chain between the plug-in's own decode and encode of the camera frame.
void BM_ChainCodec(benchmark::State& state, std::int32_t type, int width, int height) {
    const cv::Size size(width, height);
    const Scene& scene = SceneOf(size);
    const auto& frames = type == FRAME_TYPE_MJPG ? scene.mjpeg : scene.yuy2;
    Chain chain(state, size);
    EncoderScratch scratch;
    std::size_t i = 0;
    FrameTimes times;
    times.Run(state, [&] {
        const std::vector<std::uint8_t>& frame = frames[i++ % frames.size()];
        StreamCodecHint hint;
        std::uint8_t* picture = nullptr;
        std::uint8_t* encoded = nullptr;
        std::uint32_t encodedSize = 0;
        bool ok = DecodeCameraFrame(frame.data(), &picture, type, width, height,
                                    static_cast<std::uint32_t>(frame.size()), &hint, DECODE_FRAME_LOG);
        if (ok) {
            const cv::Mat in(size, CV_8UC3, picture);
            const cv::Mat& out = chain.Run(in, scene.backImg);
            ok = EncodeCameraFrame(out.ptr<std::uint8_t>(), &encoded, type, width, height, hint, &encodedSize,
                                   ENCODE_FRAME_LOG, &scratch);
        }
        benchmark::DoNotOptimize(encoded);
        FreeBytes(&encoded);
        FreeBytes(&picture);
        return ok;
    });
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
    const auto timed = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(kMinSeconds);
    };
    for (const auto& lib : libs) {
        for (const cv::Size size : sizes) {
            const std::string name = std::string(lib.name) + "/" + std::to_string(size.width) + "x" +
                                     std::to_string(size.height);
            timed(benchmark::RegisterBenchmark(name.c_str(), BM_Alone, lib.kind, size.width, size.height,
                                               lib.noPicture));
        }
    }
    timed(benchmark::RegisterBenchmark("BackFar/1280x720", BM_BackFar));
    timed(benchmark::RegisterBenchmark("Chain/1280x720", BM_Chain, 1280, 720));
    timed(benchmark::RegisterBenchmark("Chain/640x480", BM_Chain, 640, 480));
    timed(benchmark::RegisterBenchmark("ChainMjpeg/1280x720", BM_ChainCodec, FRAME_TYPE_MJPG, 1280, 720));
    timed(benchmark::RegisterBenchmark("ChainYuy2/640x480", BM_ChainCodec, FRAME_TYPE_YUY2, 640, 480));
}

// Pins the process to count cores: from first on when it is given, else the
// highest ones it may use. False when there are not that many.
bool PinCores(int first, int count) {
    if (count == 1) {
        const int cpu = bench::PickCpu(first);
        return cpu >= 0 && bench::PinTo(cpu);
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int picked = 0;
    if (first >= 0) {
        for (int cpu = first; cpu < CPU_SETSIZE && picked < count; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) return false;
            CPU_SET(cpu, &chosen);
            ++picked;
        }
    } else {
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && picked < count; --cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &chosen);
                ++picked;
            }
        }
    }
    return picked == count && sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc;
    benchmark::Initialize(&count, argv);
    int requested = -1;
    int threads = 1;
    for (int i = 1; i < count; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--cpu=", 0) == 0) {
            requested = std::atoi(arg.c_str() + 6);
        } else if (arg.rfind("--threads=", 0) == 0) {
            threads = std::atoi(arg.c_str() + 10);
            if (threads < 1 || threads > 16) {
                std::fprintf(stderr, "effects_bench: --threads takes 1 to 16\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "effects_bench: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    // Before any library loads or starts a thread.
    if (!PinCores(requested, threads)) {
        std::fprintf(stderr, "effects_bench: cannot pin to %d core(s) from cpu %d\n", threads, requested);
        return 2;
    }
    setenv("SMARTCAM_EFFECT_THREADS", std::to_string(threads).c_str(), 1);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    sched_getaffinity(0, sizeof pinned, &pinned);
    std::string cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &pinned)) continue;
        if (!cores.empty()) cores += ',';
        cores += std::to_string(cpu);
    }
    std::printf("pinned to cpu %s; SMARTCAM_EFFECT_THREADS=%s\n", cores.c_str(), std::getenv("SMARTCAM_EFFECT_THREADS"));
    std::fflush(stdout);
    Register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
