// frame_bench: what one frame costs in the plug-in, next to the floor the
// same libraries set, and the whole loop through the driver stand-in.
//
//   frame_bench [--cpu=N] [--driver-cpu=N] [--e2e-seconds=N] [--no-e2e] [--e2e-background=FILE]
//               [--stage=DIR] [benchmark flags]
//
// The benchmarks and the host run on one core (the last one this process
// may use, or --cpu), the driver stand-in on another (the next lower one, or
// --driver-cpu). Each end-to-end figure is taken between two runs of the
// bare loop on the host's core (bare, end to end, bare) and compared with
// their mean, so a machine that changes speed during the run cannot skew
// the ratio. Nothing sets the heap policy: the host runs under the C
// library's defaults. A table of frame rates, ratios and page faults per
// frame ends the output.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BareLoops.h"
#include "BenchEndToEnd.h"
#include "BenchScene.h"
#include "CpuPin.h"
#include "driver/DriverProtocol.h"
#include "pipeline/FrameFormats.h"
#include "base/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"

namespace {

constexpr int kMjpegWidth = 1280;
constexpr int kMjpegHeight = 720;
constexpr int kYuy2Width = 640;
constexpr int kYuy2Height = 480;
constexpr int kQuality = 90;
constexpr std::size_t kTargetJpegBytes = 200 * 1024;

struct Inputs {
    std::vector<std::uint8_t> jpeg;  // MJPEG 1280x720 camera frame
    cv::Mat mjpegPicture;            // what it was encoded from
    cv::Mat yuy2Picture;             // 640x480 BGR
    std::vector<std::uint8_t> yuy2;  // the same as a YUY2 camera frame
};

const Inputs& GetInputs() {
    static const Inputs inputs = [] {
        Inputs in;
        in.jpeg = bench::NaturalJpeg(kMjpegWidth, kMjpegHeight, kQuality, kTargetJpegBytes, &in.mjpegPicture);
        cv::resize(in.mjpegPicture, in.yuy2Picture, cv::Size(kYuy2Width, kYuy2Height), 0, 0, cv::INTER_AREA);
        in.yuy2 = bench::Yuy2Of(in.yuy2Picture);
        return in;
    }();
    return inputs;
}

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Frames a second, and the pages the loop had to fetch from the system per
// frame: anything well above zero means buffers go back to the system and
// are faulted in again every frame.
void FrameCounters(benchmark::State& state, long faultsBefore) {
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["minflt/frame"] = benchmark::Counter(static_cast<double>(MinorFaults() - faultsBefore),
                                                        benchmark::Counter::kAvgIterations);
}

// The bare loop of one format run for a while outside the benchmark
// library, beside an end-to-end run.
struct LoopFigure {
    double fps = 0.0;
    double minorFaultsPerFrame = -1.0;
};

LoopFigure TimedBareLoop(std::int32_t type, double seconds) {
    using Clock = std::chrono::steady_clock;
    const Inputs& in = GetInputs();
    bench::BareJpeg jpeg;
    bench::BareYuy2 yuy2(kYuy2Width, kYuy2Height);
    const auto frame = [&] {
        if (type == FRAME_TYPE_MJPG) {
            int w = 0, h = 0;
            unsigned ri = 0;
            const std::uint8_t* bgr = jpeg.Decode(in.jpeg.data(), in.jpeg.size(), w, h, ri);
            benchmark::DoNotOptimize(jpeg.Encode(bgr, w, h, kQuality, ri));
        } else {
            yuy2.ToBgr(in.yuy2.data());
            yuy2.FromBgr();
            benchmark::DoNotOptimize(yuy2.Out());
        }
    };
    for (int i = 0; i < 10; ++i) frame();  // buffers made, caches warm
    const long faults = MinorFaults();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t frames = 0;
    Clock::time_point now;
    do {
        frame();
        ++frames;
    } while ((now = Clock::now()) < end);
    LoopFigure f;
    f.fps = static_cast<double>(frames) / std::chrono::duration<double>(now - start).count();
    f.minorFaultsPerFrame = static_cast<double>(MinorFaults() - faults) / static_cast<double>(frames);
    return f;
}

// One format end to end, between two runs of its bare loop.
struct SandwichFigure {
    LoopFigure before;
    bench::EndToEndResult e2e;
    LoopFigure after;
    double BareFps() const { return (before.fps + after.fps) / 2.0; }
};

// ---- MJPEG 1280x720 -------------------------------------------------------

void BM_Bare_Mjpeg(benchmark::State& state) {
    const Inputs& in = GetInputs();
    bench::BareJpeg codec;
    int w = 0, h = 0;
    unsigned ri = 0;
    const long faults = MinorFaults();
    for (auto _ : state) {
        const std::uint8_t* bgr = codec.Decode(in.jpeg.data(), in.jpeg.size(), w, h, ri);
        benchmark::DoNotOptimize(codec.Encode(bgr, w, h, kQuality, ri));
    }
    FrameCounters(state, faults);
}

void BM_Bare_MjpegDecode(benchmark::State& state) {
    const Inputs& in = GetInputs();
    bench::BareJpeg codec;
    int w = 0, h = 0;
    unsigned ri = 0;
    const long faults = MinorFaults();
    for (auto _ : state) benchmark::DoNotOptimize(codec.Decode(in.jpeg.data(), in.jpeg.size(), w, h, ri));
    FrameCounters(state, faults);
}

void BM_Bare_MjpegEncode(benchmark::State& state) {
    const Inputs& in = GetInputs();
    bench::BareJpeg codec;
    const long faults = MinorFaults();
    for (auto _ : state)
        benchmark::DoNotOptimize(codec.Encode(in.mjpegPicture.data, kMjpegWidth, kMjpegHeight, kQuality, 0));
    FrameCounters(state, faults);
}

// One frame as the process thread handles it with no effect active: decode,
// encode, release both pictures.
void PluginFrames(benchmark::State& state, std::int32_t type, const std::vector<std::uint8_t>& frame, int width,
                  int height) {
    SmartCameraPlugin plugin;
    std::uint32_t restartInterval = 0;
    const long faults = MinorFaults();
    for (auto _ : state) {
        std::uint8_t* picture = nullptr;
        std::uint8_t* encoded = nullptr;
        std::uint32_t encodedSize = 0;
        const bool ok = plugin.DecodeFrame(frame.data(), &picture, type, width, height,
                                           static_cast<std::uint32_t>(frame.size()), &restartInterval) &&
                        plugin.EncodeFrame(picture, &encoded, type, width, height, restartInterval, &encodedSize);
        benchmark::DoNotOptimize(encoded);
        FreeBytes(&encoded);
        FreeBytes(&picture);
        if (!ok) {
            state.SkipWithError("the plug-in refused the frame");
            break;
        }
    }
    FrameCounters(state, faults);
}

void BM_Plugin_Mjpeg(benchmark::State& state) {
    PluginFrames(state, FRAME_TYPE_MJPG, GetInputs().jpeg, kMjpegWidth, kMjpegHeight);
}

// ---- YUY2 640x480 ---------------------------------------------------------

void BM_Bare_Yuy2(benchmark::State& state) {
    const Inputs& in = GetInputs();
    bench::BareYuy2 codec(kYuy2Width, kYuy2Height);
    const long faults = MinorFaults();
    for (auto _ : state) {
        codec.ToBgr(in.yuy2.data());
        codec.FromBgr();
        benchmark::DoNotOptimize(codec.Out());
    }
    FrameCounters(state, faults);
}

void BM_Bare_Yuy2ToBgr(benchmark::State& state) {
    const Inputs& in = GetInputs();
    bench::BareYuy2 codec(kYuy2Width, kYuy2Height);
    const long faults = MinorFaults();
    for (auto _ : state) codec.ToBgr(in.yuy2.data());
    FrameCounters(state, faults);
}

void BM_Bare_BgrToYuy2(benchmark::State& state) {
    const Inputs& in = GetInputs();
    bench::BareYuy2 codec(kYuy2Width, kYuy2Height);
    codec.ToBgr(in.yuy2.data());
    const long faults = MinorFaults();
    for (auto _ : state) {
        codec.FromBgr();
        benchmark::DoNotOptimize(codec.Out());
    }
    FrameCounters(state, faults);
}

void BM_Plugin_Yuy2(benchmark::State& state) {
    PluginFrames(state, FRAME_TYPE_YUY2, GetInputs().yuy2, kYuy2Width, kYuy2Height);
}

// ---- what the rest of a pass is made of -----------------------------------

// One frame buffer into another, both warm.
void BM_Ref_FrameBufferCopy(benchmark::State& state) {
    static std::uint8_t from[FRAME_BUFFER_SIZE];
    static std::uint8_t to[FRAME_BUFFER_SIZE];
    std::memset(from, 1, sizeof from);
    std::memset(to, 0, sizeof to);
    for (auto _ : state) {
        std::memcpy(to, from, sizeof to);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * FRAME_BUFFER_SIZE);
}

bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A frame buffer each way over a Unix stream socket, to a peer thread on the
// same core: the transport cost of a frame request carrying a whole buffer.
void BM_Ref_UnixSocketRoundTrip(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread peer([fd = fds[1]] {
        std::vector<std::uint8_t> buffer(FRAME_BUFFER_SIZE);
        while (RecvAll(fd, buffer.data(), buffer.size()) && SendAll(fd, buffer.data(), buffer.size())) {
        }
    });
    std::vector<std::uint8_t> out(FRAME_BUFFER_SIZE, 7);
    std::vector<std::uint8_t> back(FRAME_BUFFER_SIZE);
    for (auto _ : state) {
        if (!SendAll(fds[0], out.data(), out.size()) || !RecvAll(fds[0], back.data(), back.size())) {
            state.SkipWithError("socket transfer failed");
            break;
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// A decoded 1280x720 picture's worth of memory taken from the system,
// written once and given back: what a per-frame buffer costs when the
// allocator maps and unmaps it every time.
void BM_Ref_MappedPictureAllocation(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(kMjpegWidth) * kMjpegHeight * 3;
    for (auto _ : state) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        std::memset(p, 0, bytes);
        benchmark::ClobberMemory();
        ::munmap(p, bytes);
    }
}

// The same buffer kept by the allocator: written again, never faulted.
void BM_Ref_ReusedPictureAllocation(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(kMjpegWidth) * kMjpegHeight * 3;
    std::vector<std::uint8_t> keep(bytes);
    for (auto _ : state) {
        std::memset(keep.data(), 0, bytes);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Bare_Mjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Plugin_Mjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bare_MjpegDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bare_MjpegEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bare_Yuy2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Plugin_Yuy2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Bare_Yuy2ToBgr)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Bare_BgrToYuy2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ref_FrameBufferCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ref_UnixSocketRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ref_MappedPictureAllocation)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ref_ReusedPictureAllocation)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the console output and remembers, per benchmark, the median (or the
// only) time per iteration and its counters.
class Collector : public benchmark::ConsoleReporter {
public:
    struct Figure {
        double seconds = 0.0;
        double minorFaults = 0.0;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!single && !median) continue;
            Figure f;
            f.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const auto faults = run.counters.find("minflt/frame");
            if (faults != run.counters.end()) f.minorFaults = faults->second.value;
            figures[run.run_name.function_name] = f;
        }
    }

    std::map<std::string, Figure> figures;
};

// The programs are staged next to the benchmark; the build's stage folder
// otherwise.
std::string DefaultStage() {
    std::error_code ec;
    const auto self = std::filesystem::canonical("/proc/self/exe", ec);
    if (!ec && std::filesystem::exists(self.parent_path() / "smartcam-driverd")) return self.parent_path().string();
    return SMARTCAM_STAGE_DIR;
}

struct Options {
    int cpu = -1;
    int driverCpu = -1;
    int e2eSeconds = 5;
    bool e2e = true;
    std::string e2eBackground;  // the end-to-end runs' background file (a picture or video); empty: preset 1
    std::string stage;
};

bool TakeFlag(const std::string& arg, const char* name, std::string& value) {
    const std::string prefix = std::string(name) + "=";
    if (arg.rfind(prefix, 0) != 0) return false;
    value = arg.substr(prefix.size());
    return true;
}

void PrintRow(const char* name, double fps, double ratio, const char* target, double faults) {
    std::printf("%-34s %10.1f", name, fps);
    if (ratio > 0.0)
        std::printf("   %6.3f", ratio);
    else
        std::printf("   %6s", "-");
    std::printf("   %-8s", target);
    if (faults >= 0.0)
        std::printf("   %10.1f\n", faults);
    else
        std::printf("   %10s\n", "-");
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults that make the plug-in and bare figures comparable under load
    // from elsewhere: repetitions in random order, medians reported. Flags
    // given on the command line come later and win.
    std::vector<char*> args{argv[0]};
    std::string rep = "--benchmark_repetitions=5";
    std::string agg = "--benchmark_report_aggregates_only=true";
    std::string mix = "--benchmark_enable_random_interleaving=true";
    args.push_back(rep.data());
    args.push_back(agg.data());
    args.push_back(mix.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    Options options;
    for (int i = 1; i < count; ++i) {
        const std::string arg = args[static_cast<std::size_t>(i)];
        std::string value;
        if (TakeFlag(arg, "--cpu", value)) {
            options.cpu = std::atoi(value.c_str());
        } else if (TakeFlag(arg, "--driver-cpu", value)) {
            options.driverCpu = std::atoi(value.c_str());
        } else if (TakeFlag(arg, "--e2e-seconds", value)) {
            options.e2eSeconds = std::atoi(value.c_str());
        } else if (arg == "--no-e2e") {
            options.e2e = false;
        } else if (TakeFlag(arg, "--e2e-background", value)) {
            options.e2eBackground = value;
        } else if (TakeFlag(arg, "--stage", value)) {
            options.stage = value;
        } else {
            std::fprintf(stderr, "frame_bench: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (options.stage.empty()) options.stage = DefaultStage();

    // Before any library starts a thread: everything from here on inherits
    // the one core, the children too (the driver stand-in is moved to its
    // own as it starts).
    const int cpu = bench::PickCpu(options.cpu);
    const int driverCpu = options.driverCpu >= 0 ? bench::PickCpu(options.driverCpu) : bench::PickCpuBelow(cpu);
    if (cpu < 0 || driverCpu < 0 || !bench::PinTo(cpu)) {
        std::fprintf(stderr, "frame_bench: cannot pin to cpu %d (driver %d)\n", options.cpu, options.driverCpu);
        return 2;
    }
    cv::setNumThreads(1);

    // A private state and run folder, so the plug-in objects made here log
    // nowhere else and the end-to-end case finds no stranger's sockets.
    std::string pattern = (std::filesystem::temp_directory_path() / "smartcam-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("frame_bench: mkdtemp");
        return 1;
    }
    const std::string work = pattern;
    setenv("SMARTCAM_RUN_DIR", (work + "/run").c_str(), 1);
    setenv("SMARTCAM_STATE_DIR", (work + "/state").c_str(), 1);
    std::filesystem::create_directories(work + "/state");

    const Inputs& in = GetInputs();
    std::printf("pinned to cpu %d (driver stand-in: cpu %d%s); MJPEG %dx%d q%d test frame %zu bytes; YUY2 %dx%d "
                "frame %zu bytes; default heap policy\n",
                cpu, driverCpu, driverCpu == cpu ? ", the same: no other core may be used" : "", kMjpegWidth,
                kMjpegHeight, kQuality, in.jpeg.size(), kYuy2Width, kYuy2Height, in.yuy2.size());
    std::fflush(stdout);

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    SandwichFigure mjpegRun, yuy2Run;
    bench::EndToEndResult& mjpegE2e = mjpegRun.e2e;
    bench::EndToEndResult& yuy2E2e = yuy2Run.e2e;
    if (options.e2e) {
        const std::string jpegFile = work + "/frame-1280x720.jpg";
        const std::string yuy2File = work + "/frame-640x480.png";
        if (FILE* f = std::fopen(jpegFile.c_str(), "wb")) {
            std::fwrite(in.jpeg.data(), 1, in.jpeg.size(), f);
            std::fclose(f);
        }
        cv::imwrite(yuy2File, in.yuy2Picture);
        bench::EndToEndCase c;
        c.stageDir = options.stage;
        c.effectsDir = std::string(SMARTCAM_FIXTURES_DIR) + "/effects/copy/plugins";
        c.workDir = work;
        c.seconds = options.e2eSeconds;
        c.backgroundFile = options.e2eBackground;
        c.hostCpu = cpu;
        c.driverCpu = driverCpu;
        const double bareSeconds = options.e2eSeconds / 2.0 + 1.0;
        c.format = "mjpeg";
        c.size = "1280x720";
        c.sourceFile = jpegFile;
        mjpegRun.before = TimedBareLoop(FRAME_TYPE_MJPG, bareSeconds);
        mjpegE2e = bench::RunEndToEnd(c);
        mjpegRun.after = TimedBareLoop(FRAME_TYPE_MJPG, bareSeconds);
        c.format = "yuy2";
        c.size = "640x480";
        c.sourceFile = yuy2File;
        yuy2Run.before = TimedBareLoop(FRAME_TYPE_YUY2, bareSeconds);
        yuy2E2e = bench::RunEndToEnd(c);
        yuy2Run.after = TimedBareLoop(FRAME_TYPE_YUY2, bareSeconds);
        for (const auto* r : {&mjpegE2e, &yuy2E2e}) {
            if (!r->ok) std::fprintf(stderr, "end to end: %s\n", r->error.c_str());
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(work, ec);

    const auto fps = [&](const char* name) {
        const auto it = collector.figures.find(name);
        return it == collector.figures.end() || it->second.seconds <= 0.0 ? 0.0 : 1.0 / it->second.seconds;
    };
    const auto faults = [&](const char* name) {
        const auto it = collector.figures.find(name);
        return it == collector.figures.end() ? -1.0 : it->second.minorFaults;
    };
    const auto ratio = [](double a, double b) { return a > 0.0 && b > 0.0 ? a / b : 0.0; };

    const double bareMjpeg = fps("BM_Bare_Mjpeg");
    const double bareYuy2 = fps("BM_Bare_Yuy2");
    std::printf("\n== frame rates on cpu %d (medians; ratio to the bare loop of the same format) ==\n", cpu);
    std::printf("%-34s %10s   %6s   %-8s   %10s\n", "case", "frames/s", "ratio", "target", "minflt/frm");
    PrintRow("MJPEG 1280x720 bare loop", bareMjpeg, bareMjpeg > 0 ? 1.0 : 0.0, "", faults("BM_Bare_Mjpeg"));
    PrintRow("MJPEG 1280x720 plug-in", fps("BM_Plugin_Mjpeg"), ratio(fps("BM_Plugin_Mjpeg"), bareMjpeg), ">= 0.97",
             faults("BM_Plugin_Mjpeg"));
    PrintRow("YUY2 640x480 bare loop", bareYuy2, bareYuy2 > 0 ? 1.0 : 0.0, "", faults("BM_Bare_Yuy2"));
    PrintRow("YUY2 640x480 plug-in", fps("BM_Plugin_Yuy2"), ratio(fps("BM_Plugin_Yuy2"), bareYuy2), ">= 0.97",
             faults("BM_Plugin_Yuy2"));
    // End to end beside the bare loop of the same format, in this order;
    // the ratio is to the mean of the two bare runs.
    for (const auto& [name, run, target] :
         {std::tuple<const char*, const SandwichFigure&, const char*>{"MJPEG 1280x720", mjpegRun, ">= 0.90"},
          std::tuple<const char*, const SandwichFigure&, const char*>{"YUY2 640x480", yuy2Run, ">= 0.60"}}) {
        if (!run.e2e.ok) continue;
        const std::string prefix = name;
        PrintRow((prefix + " bare, before").c_str(), run.before.fps, ratio(run.before.fps, run.BareFps()), "",
                 run.before.minorFaultsPerFrame);
        PrintRow((prefix + " end to end").c_str(), run.e2e.fps, ratio(run.e2e.fps, run.BareFps()), target,
                 run.e2e.hostMinorFaultsPerFrame);
        PrintRow((prefix + " bare, after").c_str(), run.after.fps, ratio(run.after.fps, run.BareFps()), "",
                 run.after.minorFaultsPerFrame);
    }

    std::printf("\n== where the bare time goes ==\n");
    const double dec = fps("BM_Bare_MjpegDecode"), enc = fps("BM_Bare_MjpegEncode");
    if (dec > 0 && enc > 0) {
        const double d = 1.0 / dec, e = 1.0 / enc;
        std::printf("MJPEG: decode %.3f ms (%.0f%%), encode %.3f ms (%.0f%%)\n", d * 1e3, 100 * d / (d + e), e * 1e3,
                    100 * e / (d + e));
    }
    const double toBgr = fps("BM_Bare_Yuy2ToBgr"), fromBgr = fps("BM_Bare_BgrToYuy2");
    if (toBgr > 0 && fromBgr > 0) {
        const double a = 1.0 / toBgr, b = 1.0 / fromBgr;
        std::printf("YUY2: YUY2->BGR %.1f us (%.0f%%), BGR->BGRA->YUY2 %.1f us (%.0f%%)\n", a * 1e6,
                    100 * a / (a + b), b * 1e6, 100 * b / (a + b));
    }
    const auto us = [&](const char* name) { return fps(name) > 0 ? 1e6 / fps(name) : 0.0; };
    std::printf("frame-buffer copy %.1f us; %d-byte round trip over a Unix socket %.1f us; picture buffer mapped, "
                "written and unmapped %.1f us vs reused %.1f us\n",
                us("BM_Ref_FrameBufferCopy"), FRAME_BUFFER_SIZE, us("BM_Ref_UnixSocketRoundTrip"),
                us("BM_Ref_MappedPictureAllocation"), us("BM_Ref_ReusedPictureAllocation"));
    for (const auto& [name, r] : {std::pair<const char*, const bench::EndToEndResult&>{"MJPEG", mjpegE2e},
                                  std::pair<const char*, const bench::EndToEndResult&>{"YUY2", yuy2E2e}}) {
        if (!r.ok) continue;
        std::printf("%s end to end: %.0f frames in %d s, rtt %.2f ms, host %.0f%% / driver %.0f%% of a core, "
                    "host minor faults %.1f and voluntary switches %.1f per frame\n",
                    name, r.frames, options.e2eSeconds, r.rttMs, 100 * r.hostCpu, 100 * r.driverCpu,
                    r.hostMinorFaultsPerFrame, r.hostVoluntarySwitchesPerFrame);
    }
    benchmark::Shutdown();
    return 0;
}
