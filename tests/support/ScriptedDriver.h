// The camera filter driver played by a test: listens on the device socket,
// serves one connection after another, and answers each request with what
// the test's handler returns. Speaks the device wire protocol.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A background thread serves the socket: it takes one connection at a time, reads requests from it
// in turn, notes each code, calls the handler and sends back a completion. The test's own thread
// can meanwhile send a signal on the same connection or read the codes, so mutex_ guards conn_ and
// codes_ and keeps two messages from mixing on the wire. The thread starts only if the socket
// could be bound and listened on. Destruction wakes it and joins it before the socket file is
// removed.
class ScriptedDriver {
public:
    using Bytes = std::vector<std::uint8_t>;
    // The low two bits are the transfer method: 2 for FRAME, 0 for OPEN and CLOSE.
    static constexpr std::uint32_t OPEN = 0x00222040, FRAME = 0x0022204A, CLOSE = 0x00222050;

    struct Request {
        std::uint32_t code = 0;
        std::uint32_t outCapacity = 0;
        Bytes input;
        std::uint64_t InputU64() const {
            std::uint64_t v = 0;
            // Input shorter than 8 bytes reads as 0. The copy avoids an unaligned read and keeps
            // host byte order.
            if (input.size() >= 8) std::memcpy(&v, input.data(), 8);
            return v;
        }
    };
    struct Reply {
        bool success = true;
        std::uint32_t error = 0;
        Bytes output;
        bool hangUp = false;  // drop the connection instead of answering
    };
    using Handler = std::function<Reply(const Request&)>;

    static Reply Ok(Bytes output = {}) { return Reply{true, 0, std::move(output), false}; }
    static Reply Fail(std::uint32_t error) { return Reply{false, error, {}, false}; }
    static Bytes U32(std::uint32_t v) {
        Bytes b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    }

    ScriptedDriver(const std::string& runDir, Handler handler) : handler_(std::move(handler)) {
        const std::string dir = runDir + "/devices";
        std::filesystem::create_directories(dir);
        // Made under the umask; the layer uses only folders nobody else can write.
        ::chmod(runDir.c_str(), 0700);
        ::chmod(dir.c_str(), 0700);
        path_ = dir + "/AICamerFilter.sock";
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        // If either call fails, thread_ stays not joinable and the destructor skips the join.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 4) == 0)
            thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedDriver() {
        // Set before the shutdown: a connection accepted just after it then finds stop_ set in
        // Serve and ends at once, while one already being read is woken by the shutdown. A handler
        // still running is waited for.
        stop_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    ScriptedDriver(const ScriptedDriver&) = delete;
    ScriptedDriver& operator=(const ScriptedDriver&) = delete;

    // Sends a SIGNAL naming a handle value on the current connection.
    bool Signal(std::uint64_t handleValue) {
        // The message is 16 bytes: the word 3, a zero word, then the 8-byte handle value at offset
        // 8.
        Bytes msg = U32(3);
        Bytes zero = U32(0);
        msg.insert(msg.end(), zero.begin(), zero.end());
        msg.resize(16);
        std::memcpy(msg.data() + 8, &handleValue, 8);
        // Held while sending, so the signal cannot land inside a completion and Run cannot close
        // the descriptor underneath it.
        std::lock_guard<std::mutex> lock(mutex_);
        return conn_ >= 0 && SendAll(conn_, msg);
    }

    std::vector<std::uint32_t> Codes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }
    // Forgets the codes seen so far: a long run would otherwise keep them all.
    void ClearCodes() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping with an empty vector gives the memory back, which clear() would not.
        std::vector<std::uint32_t>().swap(codes_);
    }
    int Connections() const { return connections_; }

private:
    void Run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 20 ms limit lets the loop notice stop_ when no client ever connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                conn_ = fd;
            }
            // Counted after conn_ is set, so a test that sees the count rise can signal at once.
            ++connections_;
            Serve(fd);
            // This lock lasts to the end of the loop body and so covers the close.
            std::lock_guard<std::mutex> lock(mutex_);
            conn_ = -1;
            ::close(fd);
        }
    }
    void Serve(int fd) {
        while (!stop_) {
            std::uint32_t head[4];
            // The four words are the kind, which must be 1, the code, the input length and the
            // output capacity. Another kind or a closed peer ends the connection.
            if (!ReadAll(fd, head, sizeof head) || head[0] != 1) return;
            Request req;
            req.code = head[1];
            req.outCapacity = head[3];
            req.input.resize(head[2]);
            if (!ReadAll(fd, req.input.data(), req.input.size())) return;
            {
                // Noted before the handler runs, so a request answered by hanging up is listed
                // too. The lock is released first, which lets the handler itself call Signal or
                // Codes.
                std::lock_guard<std::mutex> lock(mutex_);
                codes_.push_back(req.code);
            }
            Reply reply = handler_(req);
            if (reply.hangUp) return;
            // With a capacity of 8, a 16-byte output is cut to 8 and both length words say 8.
            if (reply.output.size() > req.outCapacity) reply.output.resize(req.outCapacity);
            const std::uint32_t len = static_cast<std::uint32_t>(reply.output.size());
            const std::uint32_t complete[5] = {2, reply.success ? 1u : 0u, reply.success ? 0u : reply.error, len, len};
            Bytes msg(sizeof complete);
            std::memcpy(msg.data(), complete, sizeof complete);
            msg.insert(msg.end(), reply.output.begin(), reply.output.end());
            std::lock_guard<std::mutex> lock(mutex_);
            if (!SendAll(fd, msg)) return;
        }
    }
    static bool ReadAll(int fd, void* p, std::size_t n) {
        auto* c = static_cast<std::uint8_t*>(p);
        while (n > 0) {
            const ssize_t r = ::recv(fd, c, n, 0);
            if (r <= 0) return false;
            c += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    static bool SendAll(int fd, const Bytes& b) {
        std::size_t off = 0;
        while (off < b.size()) {
            // MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE that
            // would end the test process.
            const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    Handler handler_;
    std::string path_;
    int listener_ = -1;
    int conn_ = -1;  // guarded by mutex_
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> codes_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};
