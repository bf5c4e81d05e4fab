// The preview page: the raw and the processed stream side by side as MJPEG,
// the driver's figures as JSON, and the five user settings, read and
// written the way smartcamctl does (registry, then the settings-changed
// message). Served over HTTP by a thread pool of its own; one worker turns
// the newest frames into JPEG pictures, and only while someone watches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "DriverProtocol.h"
#include "FrameOutput.h"
#include "FrameSource.h"
#include "Stats.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace driverd {

// "HOST:PORT" with a port of 0..65535 (0: any free port). False with a
// one-line reason otherwise.
bool ParseHostPort(const std::string& text, std::string& host, int& port, std::string& reason);

class Preview final : public FrameOutput {
public:
    // sourceFps bounds how often a stream's picture is renewed (0: the
    // driver is unpaced; a fixed ceiling applies). stats must outlive the page.
    Preview(std::string host, int port, unsigned sourceFps, const Stats& stats);
    ~Preview() override;
    Preview(const Preview&) = delete;
    Preview& operator=(const Preview&) = delete;

    // Binds the address and starts serving. False with a one-line reason
    // when the address cannot be had (a port in use, a host that is not
    // this machine's).
    bool Start(std::string& reason);
    // Ends every stream, stops the server and joins every thread; safe twice.
    void Stop();
    // The port bound by Start (the chosen one when asked for 0).
    int Port() const { return port_; }

    void OnRawFrame(const FrameProps& props, std::span<const std::uint8_t> data) override;
    void OnProcessedFrame(const FrameProps& header, std::span<const std::uint8_t> data) override;

    // The newest raw and processed pictures side by side as PNG; false when
    // no frame came yet.
    bool SnapshotPng(std::vector<std::uint8_t>& png);

private:
    enum StreamId { kRaw = 0, kProcessed = 1 };
    struct Stream {
        // Copied in by connection threads.
        FrameProps props{};
        std::vector<std::uint8_t> pending;
        std::uint64_t pendingSeq = 0;
        std::uint64_t takenSeq = 0;  // the pending frame the worker last took
        // Made by the worker for the viewers.
        std::vector<std::uint8_t> jpeg;
        std::uint64_t jpegSeq = 0;
        int viewers = 0;
        Clock::time_point nextAllowed{};
    };

    void Copy(StreamId id, const FrameProps& props, std::span<const std::uint8_t> data);
    void WorkerMain() noexcept;
    bool Ready(const Stream& stream) const { return stream.viewers > 0 && stream.pendingSeq != stream.takenSeq; }

    void ServeStream(StreamId id, httplib::Response& res);
    void ServeStats(httplib::Response& res);
    void ServeSettings(httplib::Response& res);
    void UpdateSettings(const httplib::Request& req, httplib::Response& res);
    void ServeSnapshot(httplib::Response& res);

    const std::string host_;
    int port_;
    const Clock::duration minInterval_;
    const Stats& stats_;
    std::unique_ptr<httplib::Server> server_;

    std::mutex mutex_;  // guards streams_ and stopping_
    std::condition_variable workCv_;   // the worker: a frame to encode, or stop
    std::condition_variable frameCv_;  // viewers: a new picture, or stop
    Stream streams_[2];
    bool stopping_ = false;

    // Worker only.
    std::vector<std::uint8_t> work_[2];

    std::mutex settingsMutex_;  // one settings change at a time
    std::atomic<bool> started_{false};
    std::thread listenThread_;
    std::thread workerThread_;
};

}  // namespace driverd
