#include "background/VideoReadAhead.h"

#include <algorithm>
#include <chrono>

#include <opencv2/imgproc.hpp>

#include "background/VideoLoop.h"
#include "base/ByteBuffer.h"
#include "base/FrameSize.h"
#include "base/NoThrow.h"

namespace {

// How long the reader rests after a read that gave nothing before it tries
// again: the frame loop's own pace, so a stalled file costs no core.
constexpr auto STALL_PAUSE = std::chrono::milliseconds(10);

}  // namespace

bool VideoReadAhead::Start(cv::VideoCapture& video, std::uint32_t frameCount, std::int32_t frameIndex,
                           std::int32_t width, std::int32_t height) noexcept {
    Stop();
    std::size_t bytes = 0;
    if (!BgrFrameBytes(width, height, bytes) || bytes == 0) return false;
    const std::size_t frames = std::clamp<std::size_t>(READ_AHEAD_MAX_BYTES / bytes, 2, READ_AHEAD_MAX_FRAMES);
    const bool made = NoThrow([&] {
        ring_.resize(frames);
        for (Slot& slot : ring_) {
            slot.picture.create(height, width, CV_8UC3);
            slot.indexAfter = 0;
        }
    });
    if (!made) {
        ring_.clear();
        return false;
    }
    video_ = &video;
    frameCount_ = frameCount;
    frameIndex_ = frameIndex;
    width_ = width;
    height_ = height;
    head_ = 0;
    count_ = 0;
    stop_ = false;
    failed_ = false;
    handed_ = false;
    if (!NoThrow([&] { worker_ = std::thread([this] { Run(); }); })) {
        Stop();
        return false;
    }
    return true;
}

void VideoReadAhead::Stop() noexcept {
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    // Nothing of the video's size stays behind once it is not read.
    ring_.clear();
    ring_.shrink_to_fit();
    decoded_.release();
    video_ = nullptr;
    width_ = 0;
    height_ = 0;
    head_ = 0;
    count_ = 0;
}

VideoReadAhead::Take VideoReadAhead::TakeFrame(std::uint8_t* dst, std::size_t bytes, std::int32_t& frameIndex,
                                               int waitMs) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ring_.empty()) return Take::NotYet;
    const auto ready = [this] { return count_ > 0 || failed_; };
    if (!ready() && waitMs > 0) changed_.wait_for(lock, std::chrono::milliseconds(waitMs), ready);
    if (count_ == 0) return failed_ ? Take::Failed : Take::NotYet;
    // The oldest slot is the reader's no more until it is given back, so it
    // is copied out without holding the reader up.
    Slot& slot = ring_[head_];
    lock.unlock();
    const cv::Mat& picture = slot.picture;
    const bool copied = picture.isContinuous() && picture.total() * picture.elemSize() == bytes &&
                        BoundedCopy(dst, bytes, picture.data, bytes);
    const std::int32_t index = slot.indexAfter;
    lock.lock();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    lock.unlock();
    changed_.notify_all();
    if (!copied) return Take::NotYet;
    frameIndex = index;
    handed_ = true;
    return Take::Frame;
}

bool VideoReadAhead::ReadNext(Slot& slot, bool& failed) noexcept {
    switch (NextVideoFrame(*video_, frameCount_, frameIndex_, decoded_)) {
    case VideoStep::TooLarge:
        failed = true;
        return false;
    case VideoStep::None:
        return false;
    case VideoStep::Frame:
        break;
    }
    // Into the slot's own matrix: the same size every frame, so no new memory.
    if (!NoThrow([&] {
            cv::resize(decoded_, slot.picture, cv::Size(width_, height_), 0, 0, cv::INTER_LINEAR);
        }))
        return false;
    slot.indexAfter = frameIndex_;
    return true;
}

void VideoReadAhead::Run() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stop_ || count_ < ring_.size(); });
        if (stop_) return;
        // The free slot after the last finished one: the frame loop never
        // reads it until it is counted in, so it is filled without the lock.
        Slot& slot = ring_[(head_ + count_) % ring_.size()];
        lock.unlock();
        bool failed = false;
        const bool read = ReadNext(slot, failed);
        lock.lock();
        if (failed) {
            failed_ = true;
            changed_.notify_all();
            return;
        }
        if (read) {
            ++count_;
            changed_.notify_all();
        } else {
            changed_.wait_for(lock, STALL_PAUSE, [this] { return stop_; });
        }
    }
}
