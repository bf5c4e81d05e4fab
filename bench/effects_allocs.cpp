// effects_allocs: heap allocations of 64 KiB or more per frame that each
// staged effect library makes in steady state (frame size unchanged, after
// a warm-up), counted by a malloc of this program's own that every library
// of the process binds to. Each library alone at 1280x720 and 640x480, with
// one effect thread or SMARTCAM_EFFECT_THREADS as set. Not a test: it
// prints one line per library and size, and exits 1 when any library
// allocates that much in steady state.
//
//   effects_allocs [--frames=N]
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "BenchScene.h"
#include "effects-libs/EffectLib.h"
#include "support/AllocationHook.h"

namespace {

constexpr std::size_t kLarge = 64 * 1024;
std::atomic<bool> counting{false};
std::atomic<long> largeCount{0};
std::atomic<long> largeBytes{0};

void Note(std::size_t n) {
    if (n >= kLarge && counting.load(std::memory_order_relaxed)) {
        largeCount.fetch_add(1, std::memory_order_relaxed);
        largeBytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
    }
}

}  // namespace

void SeenAllocation(std::size_t n) { Note(n); }

namespace {

using effecttest::EffectLib;
using effecttest::Kind;

struct Result {
    long allocations = 0;
    long bytes = 0;
    bool started = false;
};

Result Measure(Kind kind, cv::Size size, bool noPicture, int frames) {
    const cv::Mat landscape = bench::RenderScene(size.width, size.height, 1.0);
    const cv::Mat portrait = cv::imread(effecttest::PEOPLE_DIR + "astronaut.png", cv::IMREAD_COLOR);
    const int side = size.height * 9 / 10;
    cv::Mat person;
    if (!portrait.empty()) cv::resize(portrait, person, {side, side}, 0, 0, cv::INTER_AREA);
    // Two frames, the person a few pixels apart: the libraries see motion.
    cv::Mat scene[2];
    for (int i = 0; i < 2; ++i) {
        scene[i] = landscape.clone();
        if (!person.empty()) person.copyTo(scene[i](cv::Rect((size.width - side) / 2 + 4 * i, size.height - side, side, side)));
    }
    cv::Mat back;
    cv::flip(landscape, back, 1);
    Result result;
    EffectLib lib(kind);
    if (!lib.Start(size.width, size.height)) return result;
    result.started = true;
    cv::Mat dst(size, CV_8UC3);
    const cv::Mat noBack;
    const auto run = [&](int i) {
        return lib.Process(scene[i % 2], dst, kind == Kind::Back && !noPicture ? back : noBack, noPicture);
    };
    for (int i = 0; i < 120; ++i) run(i);  // warm-up: buffers sized, the models' schedules settled
    largeCount = 0;
    largeBytes = 0;
    counting = true;
    for (int i = 0; i < frames; ++i) run(i);
    counting = false;
    result.allocations = largeCount;
    result.bytes = largeBytes;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (!ALLOCATION_HOOK_ACTIVE) {
        std::fprintf(stderr, "effects_allocs: a sanitizer build brings its own allocator; nothing to count\n");
        return 2;
    }
    int frames = 240;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--frames=", 9) == 0) {
            frames = std::atoi(argv[i] + 9);
        } else {
            std::fprintf(stderr, "effects_allocs: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (frames < 1) frames = 1;
    setenv("SMARTCAM_EFFECT_THREADS", "1", 0);
    const struct {
        const char* name;
        Kind kind;
        bool noPicture;
    } libs[] = {{"background_replace (picture)", Kind::Back, false},
                {"background_replace (blur)", Kind::Back, true},
                {"shadow_move", Kind::Shadow, false},
                {"eye_correction", Kind::Correct, false}};
    const cv::Size sizes[] = {{1280, 720}, {640, 480}};
    bool clean = true;
    std::printf("allocations of 64 KiB or more per frame, steady state, %d frames, SMARTCAM_EFFECT_THREADS=%s\n", frames,
                std::getenv("SMARTCAM_EFFECT_THREADS"));
    for (const auto& lib : libs) {
        for (const cv::Size size : sizes) {
            const Result r = Measure(lib.kind, size, lib.noPicture, frames);
            if (!r.started) {
                std::printf("%-30s %4dx%-4d did not start\n", lib.name, size.width, size.height);
                clean = false;
                continue;
            }
            std::printf("%-30s %4dx%-4d %.3f allocations/frame (%.0f bytes/frame)\n", lib.name, size.width, size.height,
                        static_cast<double>(r.allocations) / frames, static_cast<double>(r.bytes) / frames);
            clean = clean && r.allocations == 0;
        }
    }
    return clean ? 0 : 1;
}
