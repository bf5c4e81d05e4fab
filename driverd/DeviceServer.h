// The driver side of the control device: listens on the device socket,
// serves each connection on its own thread and takes the device away on
// request. Each connection's frames are paced (Pacing.h), faulted as the
// options ask (Faults.h) and framed on the wire (Framing.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "Faults.h"
#include "FrameOutput.h"
#include "FrameSource.h"
#include "FrameTrace.h"
#include "Options.h"
#include "Stats.h"
#include "UniqueFd.h"
#include "local_sockets.h"

namespace driverd {

// Win32 codes this driver completes requests with, beyond the layer's set.
inline constexpr std::uint32_t kErrorInvalidFunction = 1;  // unknown control code
inline constexpr std::uint32_t kErrorNotReady = 21;        // frame request while no stream is open
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorSemTimeout = 121;

class DeviceServer {
public:
    // source, stats and outputs must outlive the server.
    DeviceServer(const Options& options, FrameSource& source, Stats& stats, std::vector<FrameOutput*> outputs);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Creates the folders and the socket and starts serving. False with a
    // one-line reason when the socket cannot be had (another driver
    // listens on it, it cannot be created, or the run folder is not this
    // user's alone).
    bool Start(std::string& reason);
    // Drops every client, stops the source (ending its waits), removes the
    // socket file and joins every thread; safe twice.
    void Stop();

    const std::string& SocketPath() const { return path_; }

private:
    struct Connection;
    class Session;

    bool Listen(std::string& reason);
    void Unlisten();
    void AcceptMain() noexcept;
    void Reap(bool all);
    void DropAll();
    void Wake();
    // Sleeps until the deadline; false when the driver is stopping.
    bool SleepUntil(Clock::time_point deadline);
    bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
    void RequestRemoval();

    const Options options_;
    FrameSource& source_;
    Stats& stats_;
    const std::vector<FrameOutput*> outputs_;
    std::string path_;     // the socket's path, for messages
    std::string file_;     // its name in the devices folder
    std::string address_;  // what bind() takes: the file inside folder_
    compat::SocketFolder folder_;  // the checked devices folder, held from Start on

    FaultPlan faults_;
    std::atomic<bool> removalRequested_{false};
    FrameTrace trace_;  // opened by Start before any connection exists

    std::atomic<bool> stopping_{false};
    std::mutex sleepMutex_;  // guards removals_; ends sleeps on stop
    std::condition_variable sleepCv_;
    std::uint64_t removals_ = 0;  // counts completed removals of the socket

    // Accept thread only (and Start/Stop while it does not run).
    UniqueFd listenFd_;
    dev_t socketDev_ = 0;
    ino_t socketIno_ = 0;
    std::list<std::unique_ptr<Connection>> connections_;
    std::uint64_t connectionsAccepted_ = 0;  // numbers connections in the trace

    UniqueFd wakeFd_;  // eventfd: stop or removal wants the accept thread
    std::thread acceptThread_;
};

}  // namespace driverd
