/*
 * Keeps the newest raw and processed frames and turns them into a video and a closing picture.
 * Incoming frames overwrite the kept copy under the mutex and raise a sequence number; the writer
 * thread compares that number with the last one it took, copies the frame out and encodes it
 * without holding the lock. Stop sets the flag that ends both sides, joins the thread, and only
 * then closes the video and builds the picture from the kept frames.
 */
#include "Recorder.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>

#include "FramePicture.h"

namespace driverd {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
// "clip.MP4" gives ".mp4"; a name without an extension gives an empty string, which StartRecording
// refuses.
std::string LowerExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

}  // namespace

// A std::thread destroyed while joinable ends the process, so Stop must run here if nobody called
// it before. Its reason has no one to go to and is dropped.
Recorder::~Recorder() {
    std::string reason;
    Stop(reason);
}

bool Recorder::StartRecording(const std::string& path, int width, int height, double fps, std::string& reason) {
    const std::string ext = LowerExtension(path);
    int fourcc = 0;
    if (ext == ".mp4" || ext == ".m4v" || ext == ".mov")
        fourcc = cv::VideoWriter::fourcc('m', 'p', '4', 'v');
    else if (ext == ".avi")
        fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    // Zero means that no extension matched; the check comes before the writer is opened, so no
    // file is created for an unsupported name.
    if (fourcc == 0) {
        reason = "--record " + path + ": name a .mp4 or .avi file";
        return false;
    }
    try {
        // Set before the thread starts, because WriterMain reads size_ without a lock.
        size_ = cv::Size(width, height);
        if (!writer_.open(path, cv::CAP_FFMPEG, fourcc, fps, size_, true) || !writer_.isOpened()) {
            reason = "--record " + path + ": cannot write a video there";
            return false;
        }
    } catch (const cv::Exception& e) {
        reason = "--record " + path + ": " + e.what();
        return false;
    }
    {
        // Set only once the file is open, so a failed start leaves recording_ false and no thread
        // to wake. A processed frame that came earlier has already raised processedSeq_, so the
        // new thread takes it without waiting for a notification.
        std::lock_guard<std::mutex> lock(mutex_);
        recording_ = true;
    }
    thread_ = std::thread([this] { WriterMain(); });
    return true;
}

// The caller holds mutex_. The length is the smaller of dataUsed and the real span, and the stored
// props are corrected to match: dataUsed 5000 with 4096 bytes of data keeps 4096. assign reuses
// the buffer's capacity from frame to frame.
void Recorder::Keep(Latest& latest, const FrameProps& props, std::span<const std::uint8_t> data) {
    const std::size_t used = std::min<std::size_t>(props.dataUsed, data.size());
    latest.props = props;
    latest.props.dataUsed = static_cast<std::uint32_t>(used);
    latest.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(used));
}

void Recorder::OnRawFrame(const FrameProps& props, std::span<const std::uint8_t> data) {
    // Raw frames serve only the snapshot, so without a path the copy is saved. The path is read
    // without the lock and must therefore be set before frames arrive.
    if (snapshotPath_.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) Keep(raw_, props, data);
}

void Recorder::OnProcessedFrame(const FrameProps& header, std::span<const std::uint8_t> data) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        Keep(processed_, header, data);
        ++processedSeq_;
        wake = recording_;
    }
    // Notified after the lock is released, so the writer does not wake only to wait for the mutex.
    if (wake) cv_.notify_one();
}

// Takes the newest frame, not a queue: if frames 5, 6 and 7 arrive while 4 is being encoded,
// writtenSeq_ goes from 4 to 7 and only 7 is written. Memory use thus stays bounded when encoding
// is slow.
void Recorder::WriterMain() noexcept {
    ::pthread_setname_np(::pthread_self(), "driverd-record");
    Latest frame;
    cv::Mat picture, scaled;
    std::string reason;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || processedSeq_ != writtenSeq_; });
            // On stop the frame still waiting is written first.
            if (processedSeq_ == writtenSeq_) return;
            // Copied under the lock so that decoding and encoding can run without blocking the
            // connection threads.
            frame.props = processed_.props;
            frame.data.assign(processed_.data.begin(), processed_.data.end());
            writtenSeq_ = processedSeq_;
        }
        try {
            // writtenSeq_ has already moved on, so a frame that does not decode is not tried
            // again.
            if (!DecodeFrame(frame.props, frame.data, picture, reason)) continue;  // a bad frame is left out
            // The video was opened for one frame size, so other sizes are stretched to it without
            // keeping their aspect ratio.
            if (picture.size() != size_) {
                cv::resize(picture, scaled, size_, 0, 0, cv::INTER_AREA);
                writer_.write(scaled);
            } else {
                writer_.write(picture);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            ++framesWritten_;
        } catch (...) {
            // OpenCV or memory: this frame is left out.
        }
    }
}

bool Recorder::Stop(std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A later call returns true at once, whatever the first one reported.
        if (stopped_) return true;
        stopped_ = true;
        stopping_ = true;
    }
    cv_.notify_all();
    // The join must precede release, since the writer thread uses writer_ without a lock. The
    // thread is not joinable when no recording was started.
    if (thread_.joinable()) thread_.join();
    try {
        if (writer_.isOpened()) writer_.release();
    } catch (const cv::Exception&) {
    }
    if (snapshotPath_.empty()) return true;

    std::vector<std::uint8_t> png;
    {
        // Connection threads no longer copy in once stopping_ is set.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!SideBySidePng(raw_.props, raw_.data, processed_.props, processed_.data, png)) {
            reason = "--snapshot " + snapshotPath_ + ": no frame to show";
            return false;
        }
    }
    std::ofstream out(snapshotPath_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // Closing flushes the buffered bytes, so a write error that appears only then is still caught
    // by the check below.
    out.close();
    if (!out) {
        reason = "--snapshot " + snapshotPath_ + ": cannot write the file";
        return false;
    }
    return true;
}

std::uint64_t Recorder::FramesWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framesWritten_;
}

}  // namespace driverd
