// Reads a large background video ahead of the frame loop on a thread of its
// own: a 4K frame takes longer to decode than a camera frame lasts at the
// loop's rewind, and even in between it takes the loop's time. The frame
// loop takes finished frames, already scaled to the stream, from a short
// ring; when none is ready it keeps the last one, so the camera keeps its
// rate and only the background's motion waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

// Videos of more pixels than this a frame are read ahead; smaller ones are
// read on the frame loop, where a frame costs less than a copy would save.
inline constexpr std::uint64_t READ_AHEAD_PIXELS = 1920ull * 1080ull;

// What the ring may hold at most: enough frames to cover a rewind, never
// more memory than this in all.
inline constexpr std::size_t READ_AHEAD_MAX_FRAMES = 8;
inline constexpr std::size_t READ_AHEAD_MAX_BYTES = 48u << 20;

class VideoReadAhead {
public:
    VideoReadAhead() = default;
    VideoReadAhead(const VideoReadAhead&) = delete;
    VideoReadAhead& operator=(const VideoReadAhead&) = delete;
    ~VideoReadAhead() { Stop(); }

    // Takes `video` over, positioned where the loop left it with its frame
    // count and index, and reads it from there in the loop's own order,
    // scaled to width x height. The caller touches `video` again only after
    // Stop. False (nothing started) when the ring cannot be made.
    bool Start(cv::VideoCapture& video, std::uint32_t frameCount, std::int32_t frameIndex, std::int32_t width,
               std::int32_t height) noexcept;
    // Ends the thread and hands `video` back. Waits at most for the frame
    // being decoded.
    void Stop() noexcept;

    bool Running() const noexcept { return worker_.joinable(); }
    // A frame was taken since the start.
    bool Handed() const noexcept { return handed_; }
    bool MadeFor(std::int32_t width, std::int32_t height) const noexcept {
        return width == width_ && height == height_;
    }

    enum class Take {
        Frame,    // the next frame was copied out; frameIndex is the loop's index after it
        NotYet,   // none is ready
        Failed,   // a frame was past the size limit: the video cannot go on
    };
    // Copies the next frame into dst (exactly the ring's frame bytes),
    // waiting for one at most `waitMs`.
    Take TakeFrame(std::uint8_t* dst, std::size_t bytes, std::int32_t& frameIndex, int waitMs) noexcept;

private:
    struct Slot {
        cv::Mat picture;          // BGR at the stream size, made once
        std::int32_t indexAfter;  // the loop's frame index once it is shown
    };

    void Run() noexcept;
    // One step of the loop's order: the next frame into `slot`, or false
    // when there is none this time (a stall, a failed rewind).
    bool ReadNext(Slot& slot, bool& failed) noexcept;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> ring_;
    std::size_t head_ = 0;   // oldest finished frame
    std::size_t count_ = 0;  // finished frames waiting
    bool stop_ = false;
    bool failed_ = false;
    std::thread worker_;

    // The reader's side, the worker's alone while it runs.
    cv::VideoCapture* video_ = nullptr;
    std::uint32_t frameCount_ = 0;
    std::int32_t frameIndex_ = 0;
    cv::Mat decoded_;

    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    bool handed_ = false;  // the frame loop's
};
