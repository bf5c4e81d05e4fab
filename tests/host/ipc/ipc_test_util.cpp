/*
 * Gives each IPC test its own temporary folder, a record of what callbacks received, and a socket
 * peer driven by hand. The fixture names its folder in SMARTCAM_RUN_DIR before the test body runs
 * and deletes it afterwards. Callbacks add to an Inbox from other threads while the test waits on
 * it or copies it, all under one mutex. A RawPeer connects on construction and keeps bytes read
 * past a line for the next ReadLine; WaitClosed discards input, so it belongs at the end of a
 * conversation.
 */
#include "ipc_test_util.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "linux_paths.h"
#include "win32compat.h"

namespace ipctest {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // timeout, and a success during the last sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void IpcTest::SetUp() {
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char tmpl[] = "/tmp/ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("SMARTCAM_RUN_DIR", RunDir().c_str(), 1);
}

void IpcTest::TearDown() {
    ::unsetenv("SMARTCAM_RUN_DIR");
    std::error_code ec;
    // The error_code overload does not throw, and the check for an empty root_ covers a SetUp
    // whose mkdtemp failed.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

std::string IpcTest::SocketPath() const { return compat::PipeSocketPath(kPipe); }

IPCMessageCallback Inbox::Callback() {
    // Holds a bare pointer to this inbox, so the inbox must outlive whatever may still call the
    // callback; the tests declare it first.
    return [this](TagIPCMessageItem& item) { Add(item); };
}

void Inbox::Add(const TagIPCMessageItem& item) {
    Received r{item, std::nullopt};
    // Null data stays nullopt and "" becomes an empty string. The copied item's pointer is then
    // cleared, so a later reader cannot follow it after the callback has returned.
    if (item.data != nullptr) r.data = std::string(item.data);
    r.item.data = nullptr;
    // Notified under the lock: a waiter that wakes may destroy the inbox at once.
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(r));
    cv_.notify_all();
}

bool Inbox::WaitCount(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
}

std::vector<Received> Inbox::Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

std::size_t Inbox::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

RawPeer::RawPeer(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Using >= leaves room for the terminating zero. A path that is too long or a failed connect
    // leaves fd_ at -1, which IsOpen reports.
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawPeer::~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawPeer::Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into a false result instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> RawPeer::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the socket: if "a\nb\n" arrives at once, the first call
        // returns "a" and the second returns "b" without reading again.
        const auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

bool RawPeer::Register(std::int32_t moduleCode) {
    if (!Send("{\"hello\":" + std::to_string(moduleCode) + "}\n")) return false;
    // Takes the next line as the answer, so call this before other messages can be delivered to
    // the peer.
    const auto line = ReadLine();
    return line && *line == "{\"registered\":" + std::to_string(moduleCode) + "}";
}

bool RawPeer::WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A reset counts as closed too: Linux reports it when the other side closes with input
        // still unread, as may happen after an oversized line.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

TagIPCMessageItem MakeItem(std::int32_t target, std::int32_t msgId, const char* data) {
    TagIPCMessageItem item;
    item.text = "caf\xc3\xa9 \"quoted\"\n\\ tab\t";
    item.targetModule = target;
    item.sourceModule = 0x123456;
    item.msgId = msgId;
    item.msgParam = -7;
    item.auxA = 2147483647;
    // The smallest 32-bit value, written as a subtraction because 2147483648 does not fit an int.
    item.auxB = -2147483647 - 1;
    item.auxC = 42;
    item.data = data;
    item.auxFlag = true;
    item.auxD = -99;
    return item;
}

}  // namespace ipctest
