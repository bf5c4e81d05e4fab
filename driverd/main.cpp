// smartcam-driverd: the camera filter driver stand-in.
#include <signal.h>

#include <chrono>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>
#include <string>

#include "DeviceServer.h"
#include "FrameSource.h"
#include "Options.h"
#include "Preview.h"
#include "Recorder.h"
#include "Stats.h"
#include "local_sockets.h"

namespace {

constexpr auto kStatsInterval = std::chrono::seconds(1);
// How quickly --frames is noticed once reached.
constexpr auto kEndCheckInterval = std::chrono::milliseconds(20);
// Frame rate a recording states when the driver itself is unpaced.
constexpr double kUnpacedRecordFps = 30.0;

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

int Fail(const std::string& reason, int code) {
    std::fprintf(stderr, "smartcam-driverd: %s\n", OneLine(reason).c_str());
    return code;
}

int Run(int argc, char** argv) {
    driverd::Options options;
    const int parsed = driverd::ParseOptions(argc, argv, options);
    if (parsed >= 0) return parsed;

    // SIGINT and SIGTERM are taken by the main thread alone, through
    // sigtimedwait below; blocked before any thread starts so every thread
    // inherits the mask.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Errors reach the user as one line of ours; OpenCV's own chatter (a
    // backend probing a file that is not a video) would bury it.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // OpenCV works once at start and then on one capture thread; its own
    // worker pool would only compete with the plug-in for the processor.
    cv::setNumThreads(0);

    std::string reason;
    // A run folder another user can reach is not served from at all.
    if (!compat::CheckRunDir(reason)) return Fail(reason, 2);
    int exitCode = 1;
    auto source = driverd::MakeFrameSource(options, reason, exitCode);
    if (!source) return Fail(reason, exitCode);

    driverd::Stats stats;
    std::vector<driverd::FrameOutput*> outputs;
    std::unique_ptr<driverd::Preview> preview;
    if (options.preview) {
        preview = std::make_unique<driverd::Preview>(options.previewHost, options.previewPort, options.fps, stats,
                                                     options.previewTokenPath);
        if (!preview->Start(reason)) return Fail(reason, 1);
        outputs.push_back(preview.get());
    }
    std::unique_ptr<driverd::Recorder> recorder;
    if (!options.recordPath.empty() || !options.snapshotPath.empty()) {
        recorder = std::make_unique<driverd::Recorder>();
        recorder->SetSnapshotPath(options.snapshotPath);
        const double fps = options.fps > 0 ? options.fps : kUnpacedRecordFps;
        if (!options.recordPath.empty() &&
            !recorder->StartRecording(options.recordPath, options.width, options.height, fps, reason))
            return Fail(reason, 1);
        outputs.push_back(recorder.get());
    }

    driverd::DeviceServer server(options, *source, stats, outputs);
    if (!server.Start(reason)) return Fail(reason, 1);
    if (preview) {
        // The one place the token is shown: the user opens this address.
        std::printf("preview %s\n", preview->Address().c_str());
        std::fflush(stdout);
    }

    const auto start = driverd::Clock::now();
    auto nextStats = start + kStatsInterval;
    const auto end = options.seconds > 0 ? start + std::chrono::seconds(options.seconds) : driverd::Clock::time_point::max();
    for (;;) {
        const auto now = driverd::Clock::now();
        if (now >= nextStats) {
            std::printf("%s\n", stats.TakeLine(now).c_str());
            std::fflush(stdout);
            nextStats += kStatsInterval;
            if (nextStats <= now) nextStats = now + kStatsInterval;
        }
        if (now >= end) break;
        if (options.frames > 0 && stats.In() >= options.frames) break;
        auto wake = std::min(nextStats, end);
        if (options.frames > 0) wake = std::min(wake, now + kEndCheckInterval);
        const auto waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count();
        timespec timeout{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
        if (sigtimedwait(&endSignals, nullptr, &timeout) > 0) break;
    }
    // No frame reaches the outputs once the server has stopped.
    server.Stop();
    source->Stop();
    if (preview) preview->Stop();
    if (recorder && !recorder->Stop(reason)) return Fail(reason, 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        return Fail(e.what(), 1);
    } catch (...) {
        return Fail("unexpected failure", 1);
    }
}
