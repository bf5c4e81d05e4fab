// --record FILE and --snapshot FILE: the processed stream written as a video
// with OpenCV's writer, and a picture of the last raw and processed frames
// side by side written at the end. Connection threads only copy the newest
// frame; one writer thread decodes and writes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "DriverProtocol.h"
#include "FrameOutput.h"

namespace driverd {

class Recorder final : public FrameOutput {
public:
    Recorder() = default;
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Opens the video file (".mp4"/".m4v"/".mov" as MPEG-4 part 2, ".avi"
    // as Motion JPEG) for frames of width x height at fps and starts the
    // writer thread. False with a one-line reason when it cannot.
    bool StartRecording(const std::string& path, int width, int height, double fps, std::string& reason);
    // Where Stop writes the side-by-side picture; empty: none.
    void SetSnapshotPath(std::string path) { snapshotPath_ = std::move(path); }

    // Writes the frame still waiting, closes the video so it is complete,
    // writes the snapshot, joins the thread. False with a reason when the
    // snapshot could not be written (no frame came, or the file failed).
    // Safe twice; only the first call writes.
    bool Stop(std::string& reason);

    void OnRawFrame(const FrameProps& props, std::span<const std::uint8_t> data) override;
    void OnProcessedFrame(const FrameProps& header, std::span<const std::uint8_t> data) override;

    std::uint64_t FramesWritten() const;

private:
    struct Latest {
        FrameProps props{};
        std::vector<std::uint8_t> data;
    };
    static void Keep(Latest& latest, const FrameProps& props, std::span<const std::uint8_t> data);
    void WriterMain() noexcept;

    // Writer thread only (and Start/Stop while it does not run).
    cv::VideoWriter writer_;
    cv::Size size_;
    std::string snapshotPath_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    Latest raw_;
    Latest processed_;
    std::uint64_t processedSeq_ = 0;
    std::uint64_t writtenSeq_ = 0;
    std::uint64_t framesWritten_ = 0;
    bool recording_ = false;
    bool stopping_ = false;
    bool stopped_ = false;

    std::thread thread_;
};

}  // namespace driverd
