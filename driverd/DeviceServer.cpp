#include "DeviceServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FrameEncoder.h"
#include "device_wire.h"
#include "win32compat.h"

namespace driverd {

namespace {

constexpr std::uint32_t kKindIoctl = compat::wire::KIND_IOCTL;
constexpr std::uint32_t kKindComplete = compat::wire::KIND_COMPLETE;
constexpr std::uint32_t kKindSignal = compat::wire::KIND_SIGNAL;
constexpr std::size_t kIoctlHeaderBytes = compat::wire::IOCTL_HEADER_BYTES;
constexpr std::size_t kCompleteHeaderBytes = compat::wire::COMPLETE_HEADER_BYTES;
constexpr std::size_t kSignalBytes = compat::wire::SIGNAL_BYTES;
constexpr std::uint32_t kOpenInputBytes = 8;
constexpr std::uint32_t kOpenOutputBytes = 4;

// Input that no request of this device can use is read and thrown away up
// to this length; a longer claim is not a message of this protocol.
constexpr std::uint32_t kMaxDiscardBytes = 16u * 1024 * 1024;
// A client that stalls halfway through a message is dropped after this long;
// between messages it may stay silent for as long as it likes.
constexpr int kMidMessageTimeoutMs = 5000;
// More clients than the camera could ever serve at once are turned away.
constexpr std::size_t kMaxConnections = 64;
constexpr int kListenBacklog = 16;
// The accept thread looks for finished connections at least this often.
constexpr int kReapIntervalMs = 1000;
constexpr auto kRelistenRetry = std::chrono::milliseconds(500);

void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void PutProps(std::uint8_t* p, const FrameProps& props) {
    PutU32(p, static_cast<std::uint32_t>(props.type));
    PutU32(p + 4, props.dataUsed);
    PutU32(p + 8, static_cast<std::uint32_t>(props.width));
    PutU32(p + 12, static_cast<std::uint32_t>(props.height));
}

FrameProps GetProps(const std::uint8_t* p) {
    return FrameProps{static_cast<std::int32_t>(GetU32(p)), GetU32(p + 4), static_cast<std::int32_t>(GetU32(p + 8)),
                      static_cast<std::int32_t>(GetU32(p + 12))};
}

// Waits until fd is readable; false on time-out or error. timeoutMs -1: no limit.
bool WaitReadable(int fd, int timeoutMs) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, timeoutMs);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Reads exactly n bytes. The first byte may be waited for without limit
// when firstWaitsForever; every later stall is bounded. False when the peer
// is gone, stalls or the connection was shut down.
bool ReadFull(int fd, std::uint8_t* p, std::size_t n, bool firstWaitsForever) {
    bool first = true;
    while (n > 0) {
        if (!WaitReadable(fd, first && firstWaitsForever ? -1 : kMidMessageTimeoutMs)) return false;
        first = false;
        const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
        } else if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool Discard(int fd, std::uint8_t* scratch, std::size_t scratchSize, std::size_t n) {
    while (n > 0) {
        const std::size_t chunk = std::min(n, scratchSize);
        if (!ReadFull(fd, scratch, chunk, false)) return false;
        n -= chunk;
    }
    return true;
}


bool FillAddress(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// True when something accepts connections on path right now.
bool SomeoneListens(const std::string& path) {
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return listening;
}

}  // namespace

struct DeviceServer::Connection {
    Connection(int socket, std::uint64_t number) : fd(socket), id(number) {}
    ~Connection() {
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Ends every blocking call of the serving thread; the descriptor itself
    // stays open until the thread is joined, so its number is never reused
    // under it.
    void Drop() const { ::shutdown(fd, SHUT_RDWR); }

    const int fd;
    const std::uint64_t id;
    std::atomic<bool> finished{false};
    std::thread thread;
};

// One client's conversation: its stream state, pacing and buffers. Lives on
// its connection's thread only.
class DeviceServer::Session {
public:
    Session(DeviceServer& server, int fd, std::uint64_t id)
        : server_(server),
          options_(server.options_),
          fd_(fd),
          id_(id),
          input_(FRAME_BUFFER_SIZE),
          scratch_(FRAME_DATA_CAPACITY) {
        if (options_.fps > 0)
            period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.fps));
    }

    void Run() {
        while (!server_.Stopping()) {
            if (!AwaitMessage()) return;
            std::uint8_t header[kIoctlHeaderBytes];
            if (!ReadFull(fd_, header, sizeof header, true)) return;
            if (GetU32(header) != kKindIoctl) return;  // nothing after an unknown kind can be framed
            const std::uint32_t code = GetU32(header + 4);
            const std::uint32_t inLen = GetU32(header + 8);
            const std::uint32_t outCap = GetU32(header + 12);
            if (!Handle(code, inLen, outCap)) return;
        }
    }

private:
    enum class Stream { Closed, Waiting, Open };
    // How the current frame request was answered.
    enum class ReplyKind { None, Frame, NoFrame, Timeout, NotReady, Invalid };

    // Between messages: sends the open's SIGNAL when it falls due.
    bool AwaitMessage() {
        while (stream_ == Stream::Waiting) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(signalDue_ - Clock::now()).count();
            if (left > 0 && WaitReadable(fd_, static_cast<int>(std::min<long long>(left, INT32_MAX)))) return true;
            if (Clock::now() < signalDue_) continue;
            std::uint8_t signal[kSignalBytes];
            PutU32(signal, kKindSignal);
            PutU32(signal + 4, 0);
            PutU32(signal + 8, static_cast<std::uint32_t>(eventHandle_));
            PutU32(signal + 12, static_cast<std::uint32_t>(eventHandle_ >> 32));
            iovec iov{signal, sizeof signal};
            if (!compat::SendAll(fd_, &iov, 1)) return false;
            if (server_.trace_.Enabled()) server_.trace_.Event(id_, "signal", "sent");
            stream_ = Stream::Open;
            nextDue_ = Clock::now();
        }
        return true;
    }

    bool Handle(std::uint32_t code, std::uint32_t inLen, std::uint32_t outCap) {
        if (code == IoctlSmartCameraFrame) return HandleFrame(inLen, outCap);
        if (inLen > kMaxDiscardBytes) return false;
        if (code == IoctlSmartCameraOpen) {
            std::uint8_t in[kOpenInputBytes];
            if (inLen != kOpenInputBytes || outCap < kOpenOutputBytes) {
                if (server_.trace_.Enabled()) server_.trace_.Event(id_, "open", "invalid");
                return Discard(fd_, input_.data(), input_.size(), inLen) && Fail(kErrorInvalidParameter);
            }
            if (!ReadFull(fd_, in, sizeof in, false)) return false;
            eventHandle_ = static_cast<std::uint64_t>(GetU32(in)) | (static_cast<std::uint64_t>(GetU32(in + 4)) << 32);
            std::uint8_t out[kOpenOutputBytes];
            if (server_.options_.openWait) {
                stream_ = Stream::Waiting;
                signalDue_ = Clock::now() + std::chrono::milliseconds(options_.openWaitMs);
                PutU32(out, 0);
            } else {
                stream_ = Stream::Open;
                nextDue_ = Clock::now();
                PutU32(out, 1);
            }
            if (server_.trace_.Enabled()) server_.trace_.Event(id_, "open", server_.options_.openWait ? "wait" : "go");
            return Reply(true, 0, out, sizeof out, nullptr, 0);
        }
        if (code == IoctlSmartCameraClose) {
            if (!Discard(fd_, input_.data(), input_.size(), inLen)) return false;
            if (server_.trace_.Enabled()) server_.trace_.Event(id_, "close", inLen != 0 ? "invalid" : "closed");
            if (inLen != 0) return Fail(kErrorInvalidParameter);
            // Closing a stream that is not open has nothing to end; a
            // pending open SIGNAL is cancelled with it.
            stream_ = Stream::Closed;
            return Reply(true, 0, nullptr, 0, nullptr, 0);
        }
        return Discard(fd_, input_.data(), input_.size(), inLen) && Fail(kErrorInvalidFunction);
    }

    bool HandleFrame(std::uint32_t inLen, std::uint32_t outCap) {
        if (inLen > kMaxDiscardBytes) return false;
        const Clock::time_point now = Clock::now();
        if (lastRequest_ != Clock::time_point{}) server_.stats_.RequestInterval(now - lastRequest_);
        lastRequest_ = now;

        reply_ = ReplyKind::None;
        if (inLen < FRAME_PROPS_SIZE || inLen > FRAME_BUFFER_SIZE || outCap < FRAME_BUFFER_SIZE) {
            reply_ = ReplyKind::Invalid;
            return Finish(Discard(fd_, input_.data(), input_.size(), inLen) && Fail(kErrorInvalidParameter), inLen, {},
                          false);
        }
        if (!ReadFull(fd_, input_.data(), inLen, false)) return false;
        const std::span<const std::uint8_t> input(input_.data(), inLen);
        // Taken before the reply replaces the header it is compared with.
        bool headerMatchesSent = false;
        if (server_.trace_.Enabled() && haveSent_) {
            std::uint8_t sent[FRAME_PROPS_SIZE];
            PutProps(sent, lastSent_);
            headerMatchesSent = std::memcmp(sent, input_.data(), sizeof sent) == 0;
        }
        if (stream_ != Stream::Open) {
            reply_ = ReplyKind::NotReady;
            return Finish(Fail(kErrorNotReady), inLen, input, headerMatchesSent);
        }

        // The frame processed since the last exchange. A whole-buffer input
        // with an empty header is the first request of a run: no frame.
        const FrameProps returned = GetProps(input_.data());
        if (inLen > FRAME_PROPS_SIZE && !(inLen == FRAME_BUFFER_SIZE && returned.dataUsed == 0)) {
            server_.stats_.ProcessedFrameReceived();
            const std::span<const std::uint8_t> data(input_.data() + FRAME_PROPS_SIZE, inLen - FRAME_PROPS_SIZE);
            for (FrameOutput* output : server_.outputs_) output->OnProcessedFrame(returned, data);
        }
        return Finish(ServeFrame(now), inLen, input, headerMatchesSent);
    }

    // Every answered frame request counts towards --remove-after; the trace
    // line follows, once it is known whether the device went away after it.
    bool Finish(bool answered, std::uint32_t inLen, std::span<const std::uint8_t> input, bool headerMatchesSent) {
        const bool stay = answered && CountForRemoval();
        if (server_.trace_.Enabled()) {
            FrameRequestRecord record;
            record.connection = id_;
            record.inputLength = inLen;
            record.input = input;
            record.headerMatchesSent = headerMatchesSent;
            record.result = !answered ? "dropped" : !stay ? "removed" : ReplyName(reply_);
            if (reply_ == ReplyKind::Frame || reply_ == ReplyKind::NoFrame) record.reply = lastSent_;
            server_.trace_.Frame(record, pictureMemo_);
        }
        return stay;
    }

    bool ServeFrame(Clock::time_point requested) {
        const Clock::time_point giveUp = requested + std::chrono::milliseconds(options_.waitMs);
        const std::uint64_t request = server_.frameRequests_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (IsTimeoutFault(request)) return server_.SleepUntil(giveUp) && TimeOut();

        if (period_.count() > 0) {
            // Absolute deadlines: frame k is due at open + k periods. A
            // client that falls behind gets the latest due frame at once and
            // rejoins the grid; missed frames are skipped, not caught up.
            Clock::time_point grid = nextDue_;
            if (requested < nextDue_) {
                if (nextDue_ > giveUp) return server_.SleepUntil(giveUp) && TimeOut();
                if (!server_.SleepUntil(nextDue_)) return false;
            } else {
                const auto behind = (requested - nextDue_) / period_;
                if (behind > 0) server_.stats_.FramesSkipped(static_cast<std::uint64_t>(behind));
                grid += behind * period_;
            }
            nextDue_ = grid + period_;
        }

        FrameView frame;
        if (!server_.source_.Fetch(scratch_.data(), giveUp, frame)) {
            return !server_.Stopping() && TimeOut();
        }
        FrameProps props{options_.frameType, frame.size, options_.width, options_.height};
        const std::uint64_t reply = server_.replies_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (options_.noFrameEvery > 0 && reply % options_.noFrameEvery == 0) {
            props.dataUsed = 0;
            std::uint8_t out[FRAME_PROPS_SIZE];
            PutProps(out, props);
            if (!Reply(true, 0, out, sizeof out, nullptr, 0)) return false;
            Sent(ReplyKind::NoFrame, props);
            return true;
        }
        const std::uint64_t sent = server_.framesSent_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (options_.corruptEvery > 0 && sent % options_.corruptEvery == 0) {
            // The source may have handed out scratch itself; damage a copy.
            if (frame.data == scratch_.data()) {
                damaged_.resize(FRAME_DATA_CAPACITY);
                std::memcpy(damaged_.data(), frame.data, frame.size);
                frame.data = damaged_.data();
            }
            props.dataUsed = DamageFrame(options_.frameType, frame.data, frame.size, scratch_.data(), sent);
            frame.data = scratch_.data();
            frame.size = props.dataUsed;
        }
        std::uint8_t out[FRAME_PROPS_SIZE];
        PutProps(out, props);
        if (!Reply(true, 0, out, sizeof out, frame.data, frame.size)) return false;
        Sent(ReplyKind::Frame, props);
        server_.stats_.FrameSent();
        const std::span<const std::uint8_t> data(frame.data, frame.size);
        for (FrameOutput* output : server_.outputs_) output->OnRawFrame(props, data);
        return true;
    }

    // After N frame requests the device goes away: this connection ends
    // here, the others when the accept thread drops them.
    bool CountForRemoval() {
        if (options_.removeAfter == 0) return true;
        const std::uint64_t n = server_.sinceListen_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n != options_.removeAfter) return true;
        server_.RequestRemoval();
        return false;
    }

    // --timeout-every N with --timeout-run R: requests N-R+1 .. N of every N.
    bool IsTimeoutFault(std::uint64_t request) const {
        if (options_.timeoutEvery == 0) return false;
        const std::uint64_t every = options_.timeoutEvery;
        const std::uint64_t run = std::min<std::uint64_t>(std::max(options_.timeoutRun, 1u), every);
        return (request - 1) % every >= every - run;
    }

    bool TimeOut() {
        reply_ = ReplyKind::Timeout;
        return Fail(kErrorSemTimeout);
    }

    void Sent(ReplyKind kind, const FrameProps& props) {
        reply_ = kind;
        lastSent_ = props;
        haveSent_ = true;
    }

    static const char* ReplyName(ReplyKind kind) {
        switch (kind) {
            case ReplyKind::Frame: return "frame";
            case ReplyKind::NoFrame: return "noframe";
            case ReplyKind::Timeout: return "timeout";
            case ReplyKind::NotReady: return "notready";
            case ReplyKind::Invalid: return "invalid";
            case ReplyKind::None: break;
        }
        return "dropped";
    }

    bool Fail(std::uint32_t error) { return Reply(false, error, nullptr, 0, nullptr, 0); }

    // One COMPLETE in one write: header, then up to two pieces of output.
    bool Reply(bool success, std::uint32_t error, const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
               std::uint32_t bLen) {
        std::uint8_t header[kCompleteHeaderBytes];
        const std::uint32_t outLen = aLen + bLen;  // both bounded by the frame buffer
        PutU32(header, kKindComplete);
        PutU32(header + 4, success ? 1 : 0);
        PutU32(header + 8, success ? 0 : error);
        PutU32(header + 12, outLen);
        PutU32(header + 16, outLen);
        iovec iov[3] = {{header, sizeof header},
                        {const_cast<std::uint8_t*>(a), aLen},
                        {const_cast<std::uint8_t*>(b), bLen}};
        return compat::SendAll(fd_, iov, 3);
    }

    DeviceServer& server_;
    const Options& options_;
    const int fd_;
    const std::uint64_t id_;  // connection number in the trace
    Stream stream_ = Stream::Closed;
    ReplyKind reply_ = ReplyKind::None;
    FrameProps lastSent_{};  // header of the last reply that carried one
    bool haveSent_ = false;
    PictureMemo pictureMemo_;
    std::uint64_t eventHandle_ = 0;
    Clock::time_point signalDue_{};
    Clock::duration period_{};
    Clock::time_point nextDue_{};
    Clock::time_point lastRequest_{};
    std::vector<std::uint8_t> input_;    // the request's input: header + processed frame
    std::vector<std::uint8_t> scratch_;  // a frame copied or damaged for the reply
    std::vector<std::uint8_t> damaged_;  // only when a copied frame is damaged
};

DeviceServer::DeviceServer(const Options& options, FrameSource& source, Stats& stats, std::vector<FrameOutput*> outputs)
    : options_(options), source_(source), stats_(stats), outputs_(std::move(outputs)) {}

DeviceServer::~DeviceServer() { Stop(); }

bool DeviceServer::Start(std::string& reason) {
    file_ = compat::DeviceSocketFile(FILTER_DEVICE_NAME);
    // <run> and <run>/devices are made 0700 when missing and refused when
    // they are not this user's alone: a client there could be handed
    // another user's socket.
    switch (compat::OpenSocketFolder(compat::kDevicesFolder, true, folder_, reason)) {
        case compat::FolderResult::Ready:
            break;
        case compat::FolderResult::Refused:
        case compat::FolderResult::Failed:
            return false;
        case compat::FolderResult::Missing:
            reason = "cannot create the socket folder " + compat::RunDir() + "/" + compat::kDevicesFolder;
            return false;
    }
    path_ = folder_.Path() + "/" + file_;
    address_ = folder_.Entry(file_);
    if (!options_.tracePath.empty() && !trace_.Enabled() && !trace_.Open(options_.tracePath, options_.tracePictures, reason))
        return false;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        reason = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    if (!Listen(reason)) return false;
    acceptThread_ = std::thread([this] { AcceptMain(); });
    return true;
}

bool DeviceServer::Listen(std::string& reason) {
    sockaddr_un addr{};
    if (address_.empty() || !FillAddress(address_, addr)) {
        reason = "socket path too long: " + path_;
        return false;
    }
    const int dir = folder_.Fd();
    const char* file = file_.c_str();
    struct stat st {};
    if (::fstatat(dir, file, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            reason = path_ + " exists and is not a socket";
            return false;
        }
        if (SomeoneListens(address_)) {
            reason = "another driver already serves " + path_;
            return false;
        }
        ::unlinkat(dir, file, 0);  // stale: its driver is gone
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        reason = "cannot bind " + path_ + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // The folder is the owner's alone already; the socket says so too.
    if (::fchmodat(dir, file, 0600, 0) != 0 || ::listen(fd, kListenBacklog) != 0 ||
        ::fstatat(dir, file, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        reason = "cannot listen on " + path_ + ": " + std::strerror(errno);
        ::close(fd);
        ::unlinkat(dir, file, 0);
        return false;
    }
    listenFd_ = fd;
    socketDev_ = st.st_dev;
    socketIno_ = st.st_ino;
    return true;
}

void DeviceServer::Unlisten() {
    if (listenFd_ < 0) return;
    ::close(listenFd_);
    listenFd_ = -1;
    // Only our own socket file: another driver may have taken the name since.
    struct stat st {};
    if (::fstatat(folder_.Fd(), file_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == socketDev_ &&
        st.st_ino == socketIno_)
        ::unlinkat(folder_.Fd(), file_.c_str(), 0);
}

void DeviceServer::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

bool DeviceServer::SleepUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(sleepMutex_);
    sleepCv_.wait_until(lock, deadline, [this] { return Stopping(); });
    return !Stopping();
}

void DeviceServer::RequestRemoval() {
    std::unique_lock<std::mutex> lock(sleepMutex_);
    const std::uint64_t epoch = removals_;
    removalRequested_.store(true, std::memory_order_release);
    Wake();
    // The client must not see its connection end while the socket file is
    // still there: a reconnect in that gap would reach the old listener.
    sleepCv_.wait(lock, [&] { return removals_ != epoch || Stopping(); });
}

void DeviceServer::Reap(bool all) {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (all || (*it)->finished.load(std::memory_order_acquire)) {
            (*it)->Drop();
            it = connections_.erase(it);  // joins
        } else {
            ++it;
        }
    }
}

void DeviceServer::AcceptMain() noexcept {
    ::pthread_setname_np(::pthread_self(), "driverd-accept");
    bool reportedRelistenFailure = false;
    while (!Stopping()) {
        if (removalRequested_.exchange(false, std::memory_order_acq_rel)) {
            // The device goes away: no socket, every client dropped.
            Unlisten();
            {
                std::lock_guard<std::mutex> lock(sleepMutex_);
                ++removals_;
            }
            sleepCv_.notify_all();
            for (auto& connection : connections_) connection->Drop();
            Reap(true);
            if (!SleepUntil(Clock::now() + std::chrono::milliseconds(options_.removedForMs))) break;
        }
        if (listenFd_ < 0) {
            std::string reason;
            if (!Listen(reason)) {
                if (!reportedRelistenFailure) std::fprintf(stderr, "smartcam-driverd: %s\n", reason.c_str());
                reportedRelistenFailure = true;
                if (!SleepUntil(Clock::now() + kRelistenRetry)) break;
                continue;
            }
            reportedRelistenFailure = false;
            sinceListen_.store(0, std::memory_order_relaxed);
        }

        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, kReapIntervalMs);
        Reap(false);
        if (r < 0) continue;
        if (fds[1].revents & POLLIN) {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &value, sizeof value);
            continue;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Another user's client is closed unanswered, before it is counted.
        std::string peerProblem;
        if (!compat::CheckPeer(fd, peerProblem)) {
            ::close(fd);
            compat::ReportRefusal("refusing a client of the device: ", peerProblem);
            continue;
        }
        if (connections_.size() >= kMaxConnections || removalRequested_.load(std::memory_order_acquire)) {
            ::close(fd);
            continue;
        }
        std::unique_ptr<Connection> connection;
        try {
            connection = std::make_unique<Connection>(fd, ++connectionsAccepted_);
        } catch (...) {
            ::close(fd);
            continue;
        }
        try {
            Connection* c = connection.get();
            c->thread = std::thread([this, c] {
                ::pthread_setname_np(::pthread_self(), "driverd-conn");
                try {
                    Session session(*this, c->fd, c->id);
                    session.Run();
                } catch (...) {
                    // Out of memory for the buffers: this client is dropped.
                }
                c->Drop();  // the client sees the end at once, not at reaping
                c->finished.store(true, std::memory_order_release);
            });
            connections_.push_back(std::move(connection));
        } catch (...) {
            // No thread to be had: the client is turned away, the driver goes on.
        }
    }
    Reap(true);
}

void DeviceServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        stopping_.store(true, std::memory_order_release);
    }
    sleepCv_.notify_all();
    source_.Stop();
    if (wakeFd_ >= 0) Wake();
    if (acceptThread_.joinable()) acceptThread_.join();
    Reap(true);
    Unlisten();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

}  // namespace driverd
