// Helpers for the IPC tests: a private run folder, a raw socket peer that
// speaks the line protocol by hand, and an inbox for client callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IPCMessage.h"

namespace ipctest {

using namespace std::chrono_literals;

inline const std::wstring kPipe = L"\\\\.\\Pipe\\iTravioAssistant";
constexpr std::int32_t kPluginModule = 0xCD0000;
constexpr std::int32_t kHostModule = 0xCE0000;
constexpr std::int32_t kSettingsChanged = 0x4B273B;

// Generous limit for things that must happen; a failure means a hang, not slowness.
constexpr auto kEventually = 5s;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kEventually);

// Every test gets its own <run> folder (not created yet: the router makes it).
class IpcTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string RunDir() const { return root_ + "/run"; }
    std::string SocketPath() const;

private:
    std::string root_;
};

// A message as a callback saw it, `data` copied out.
struct Received {
    TagIPCMessageItem item;
    std::optional<std::string> data;
};

class Inbox {
public:
    IPCMessageCallback Callback();
    void Add(const TagIPCMessageItem& item);
    bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = kEventually);
    std::vector<Received> Snapshot();
    std::size_t Count();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> items_;
};

// A peer on a raw Unix socket, blocking, with read time-outs.
class RawPeer {
public:
    explicit RawPeer(const std::string& path);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    bool Send(const std::string& bytes);
    // The next line without its '\n', or nothing on time-out or close.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kEventually);
    // Sends the hello and checks the router's answer.
    bool Register(std::int32_t moduleCode);
    // True once the other side has closed (unread input is discarded).
    bool WaitClosed(std::chrono::milliseconds timeout = kEventually);
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buffered_;
};

// A message with every field set to something other than its default.
TagIPCMessageItem MakeItem(std::int32_t target, std::int32_t msgId, const char* data);

}  // namespace ipctest
