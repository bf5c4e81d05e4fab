// The preview page: the raw and the processed stream side by side as MJPEG,
// the driver's figures as JSON, and the five user settings, read and
// written the way smartcamctl does (registry, then the settings-changed
// message). Served over HTTP by a server of its own (PreviewHttp.h); one worker turns
// the newest frames into JPEG pictures, and only while someone watches.
//
// A loopback port is open to every account on the machine and to every
// site the user's browser has open, so nothing is served without the run's
// secret token (in the query of the printed address, then sent by the
// page's script, which keeps it in memory) and only under one of this
// machine's own names.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DriverProtocol.h"
#include "FrameOutput.h"
#include "FrameSource.h"
#include "Stats.h"

namespace driverd::http {
class Server;
struct Request;
struct Response;
}  // namespace driverd::http

namespace driverd {

// A Host header that names this server: its port, and as the name the bound
// host, localhost or an IP address literal. A page that rebinds its own DNS
// name to the loopback address sends that name and is refused.
bool IsOwnHost(std::string_view host, std::string_view boundHost, int port);
// Whether an Authorization header is "Bearer <secret>" (the scheme in any case).
bool BearerHolds(std::string_view authorization, std::string_view secret);
// Equal strings, in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);
// 32 bytes from the system's random source as 64 hex digits; false with a
// reason when the source cannot be read.
bool MakeToken(std::string& token, std::string& reason);
// Writes token to a new file only this user can read. An existing regular
// file of this user is replaced; anything else (a symbolic link, a folder,
// another user's file) is refused with a reason.
bool WriteTokenFile(const std::string& path, const std::string& token, std::string& reason);

class Preview final : public FrameOutput {
public:
    // sourceFps bounds how often a stream's picture is renewed (0: the
    // driver is unpaced; a fixed ceiling applies). stats must outlive the page.
    // tokenPath: where Start writes the run's token (empty: nowhere).
    Preview(std::string host, int port, unsigned sourceFps, const Stats& stats, std::string tokenPath = {});
    ~Preview() override;
    Preview(const Preview&) = delete;
    Preview& operator=(const Preview&) = delete;

    // Makes the run's token, binds the address, writes the token file and
    // starts serving. False with a one-line reason when the address cannot
    // be had (a port in use, a host that is not this machine's) or the
    // token cannot be made or written.
    bool Start(std::string& reason);
    // Ends every stream, stops the server, joins every thread and removes
    // the token file; safe twice.
    void Stop();
    // The port bound by Start (the chosen one when asked for 0).
    int Port() const { return port_; }
    // The page's address with the token, for the user to open.
    std::string Address() const;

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

    // Runs before any route: refuses a foreign Host or Origin and a request
    // without the token (in the query, as a bearer token, or a stream's
    // ticket).
    bool Admit(const http::Request& req, http::Response& res);
    void Route(const http::Request& req, http::Response& res);
    // A stream's single-use ticket, good for a few seconds; empty when none
    // can be made.
    std::string MakeTicket(StreamId id);
    bool TakeTicket(StreamId id, const std::string& ticket);
    void ServeTicket(const http::Request& req, http::Response& res);

    void ServeStream(StreamId id, http::Response& res);
    void ServeStats(http::Response& res);
    void ServeSettings(http::Response& res);
    void UpdateSettings(const http::Request& req, http::Response& res);
    void ServeSnapshot(http::Response& res);

    const std::string host_;
    int port_;
    const Clock::duration minInterval_;
    const Stats& stats_;
    const std::string tokenPath_;
    std::string token_;          // set by Start, read-only while serving
    bool tokenWritten_ = false;  // tokenPath_ is ours to remove
    std::unique_ptr<http::Server> server_;

    std::mutex mutex_;  // guards streams_ and stopping_
    std::condition_variable workCv_;   // the worker: a frame to encode, or stop
    std::condition_variable frameCv_;  // viewers: a new picture, or stop
    Stream streams_[2];
    bool stopping_ = false;

    // Worker only.
    std::vector<std::uint8_t> work_[2];

    struct Ticket {
        std::string value;
        StreamId stream;
        Clock::time_point expires;
    };
    std::mutex ticketMutex_;
    std::vector<Ticket> tickets_;

    std::mutex settingsMutex_;  // one settings change at a time
    std::atomic<bool> started_{false};
    std::thread workerThread_;
};

}  // namespace driverd
