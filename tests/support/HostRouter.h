// The host's side of the IPC pipe for a test: a real router with an
// in-process receiver for module 0xCE0000 that records every notice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "IPCMessage.h"

struct RecordedMessage {
    std::int32_t targetModule;
    std::int32_t sourceModule;
    std::int32_t msgId;
    std::int32_t msgParam;
    std::int32_t auxA, auxB, auxC, auxD;
    bool auxFlag;
    std::optional<std::string> data;
    std::string text;

    static RecordedMessage From(const TagIPCMessageItem& item) {
        RecordedMessage m{item.targetModule, item.sourceModule, item.msgId, item.msgParam, item.auxA, item.auxB,
                          item.auxC,         item.auxD,         item.auxFlag, std::nullopt, item.text};
        if (item.data != nullptr) m.data = std::string(item.data);
        return m;
    }
};

class MessageLog {
public:
    void Add(const TagIPCMessageItem& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(RecordedMessage::From(item));
        changed_.notify_all();
    }
    std::vector<RecordedMessage> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Waits until at least n messages arrived; false on time-out.
    bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedMessage> messages_;
};

class HostRouter {
public:
    static constexpr std::int32_t HOST_MODULE = 0xCE0000;

    HostRouter() : router_(L"\\\\.\\Pipe\\iTravioAssistant") {
        router_.RegisterLocal(HOST_MODULE, [this](TagIPCMessageItem& item) { notices_.Add(item); });
        started_ = router_.Start();
    }
    bool Started() const { return started_; }
    // Everything already posted to the router has reached the receiver.
    std::vector<RecordedMessage> Notices() {
        router_.Drain();
        return notices_.Messages();
    }
    MessageLog& Log() { return notices_; }

private:
    MessageLog notices_;  // outlives the router, whose thread writes to it
    IPCMessageRouter router_;
    bool started_ = false;
};
