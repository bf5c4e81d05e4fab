#include "DeviceServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Framing.h"
#include "Pacing.h"
#include "device_wire.h"
#include "linux_paths.h"

namespace driverd {

namespace {

constexpr std::uint32_t kOpenInputBytes = 8;
constexpr std::uint32_t kOpenOutputBytes = 4;

// Input that no request of this device can use is read and thrown away up
// to this length; a longer claim is not a message of this protocol.
constexpr std::uint32_t kMaxDiscardBytes = 16u * 1024 * 1024;
// More clients than the camera could ever serve at once are turned away.
constexpr std::size_t kMaxConnections = 64;
constexpr int kListenBacklog = 16;
// The accept thread looks for finished connections at least this often.
constexpr int kReapIntervalMs = 1000;
constexpr auto kRelistenRetry = std::chrono::milliseconds(500);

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
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen()) return false;
    return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace


struct DeviceServer::Connection {
    Connection(UniqueFd socket, std::uint64_t number) : fd(std::move(socket)), id(number) {}
    ~Connection() {
        if (thread.joinable()) thread.join();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Ends every blocking call of the serving thread; the descriptor itself
    // stays open until the thread is joined, so its number is never reused
    // under it.
    void Drop() const { ::shutdown(fd.Get(), SHUT_RDWR); }

    const UniqueFd fd;
    const std::uint64_t id;
    std::atomic<bool> finished{false};
    std::thread thread;
};

// One client's conversation: its stream state and buffers; what to answer
// each request with. Pacing, faults and the message layout have their own
// homes (Pacing.h, Faults.h, Framing.h). Lives on its connection's thread only.
class DeviceServer::Session {
public:
    Session(DeviceServer& server, int fd, std::uint64_t id)
        : server_(server),
          options_(server.options_),
          stream_(fd),
          id_(id),
          pacer_(options_.fps),
          input_(FRAME_BUFFER_SIZE),
          scratch_(FRAME_DATA_CAPACITY) {}

    void Run() {
        while (!server_.Stopping()) {
            if (!AwaitMessage()) return;
            IoctlHeader header;
            if (!stream_.ReadRequest(header)) return;
            if (!Handle(header.code, header.inLen, header.outCap)) return;
        }
    }

private:
    enum class StreamState { Closed, Waiting, Open };
    // How the current frame request was answered.
    enum class ReplyKind { None, Frame, NoFrame, Timeout, Failed, NotReady, Invalid };

    FrameTrace& Trace() { return server_.trace_; }

    // Between messages: sends the open's SIGNAL when it falls due.
    bool AwaitMessage() {
        while (state_ == StreamState::Waiting) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(signalDue_ - Clock::now()).count();
            if (left > 0 && WaitReadable(stream_.Fd(), static_cast<int>(std::min<long long>(left, INT32_MAX))))
                return true;
            if (Clock::now() < signalDue_) continue;
            if (!stream_.Signal(eventHandle_)) return false;
            if (Trace().Enabled()) Trace().Event(id_, "signal", "sent");
            state_ = StreamState::Open;
            pacer_.Start(Clock::now());
        }
        return true;
    }

    bool Discard(std::uint32_t inLen) { return stream_.Discard(input_, inLen); }

    bool Handle(std::uint32_t code, std::uint32_t inLen, std::uint32_t outCap) {
        if (code == IoctlSmartCameraFrame) return HandleFrame(inLen, outCap);
        if (inLen > kMaxDiscardBytes) return false;
        if (code == IoctlSmartCameraOpen) return HandleOpen(inLen, outCap);
        if (code == IoctlSmartCameraClose) {
            if (!Discard(inLen)) return false;
            if (Trace().Enabled()) Trace().Event(id_, "close", inLen != 0 ? "invalid" : "closed");
            if (inLen != 0) return stream_.Fail(kErrorInvalidParameter);
            // Closing a stream that is not open has nothing to end; a
            // pending open SIGNAL is cancelled with it.
            state_ = StreamState::Closed;
            return stream_.Complete(true, 0, nullptr, 0, nullptr, 0);
        }
        return Discard(inLen) && stream_.Fail(kErrorInvalidFunction);
    }

    bool HandleOpen(std::uint32_t inLen, std::uint32_t outCap) {
        if (inLen != kOpenInputBytes || outCap < kOpenOutputBytes) {
            if (Trace().Enabled()) Trace().Event(id_, "open", "invalid");
            return Discard(inLen) && stream_.Fail(kErrorInvalidParameter);
        }
        std::uint8_t in[kOpenInputBytes];
        if (!stream_.Read(in, sizeof in)) return false;
        eventHandle_ = compat::wire::GetU64(in);
        std::uint8_t out[kOpenOutputBytes];
        if (options_.openWait) {
            state_ = StreamState::Waiting;
            signalDue_ = Clock::now() + std::chrono::milliseconds(options_.openWaitMs);
            compat::wire::PutU32(out, 0);
        } else {
            state_ = StreamState::Open;
            pacer_.Start(Clock::now());
            compat::wire::PutU32(out, 1);
        }
        if (Trace().Enabled()) Trace().Event(id_, "open", options_.openWait ? "wait" : "go");
        return stream_.Complete(true, 0, out, sizeof out, nullptr, 0);
    }

    bool HandleFrame(std::uint32_t inLen, std::uint32_t outCap) {
        if (inLen > kMaxDiscardBytes) return false;
        const Clock::time_point now = Clock::now();
        if (lastRequest_ != Clock::time_point{}) server_.stats_.RequestInterval(now - lastRequest_);
        lastRequest_ = now;

        reply_ = ReplyKind::None;
        if (inLen < FRAME_PROPS_SIZE || inLen > FRAME_BUFFER_SIZE || outCap < FRAME_BUFFER_SIZE) {
            reply_ = ReplyKind::Invalid;
            return Finish(Discard(inLen) && stream_.Fail(kErrorInvalidParameter), inLen, {}, false);
        }
        if (!stream_.Read(input_.data(), inLen)) return false;
        const std::span<const std::uint8_t> input(input_.data(), inLen);
        // Taken before the reply replaces the header it is compared with.
        bool headerMatchesSent = false;
        if (Trace().Enabled() && haveSent_) {
            std::uint8_t sent[FRAME_PROPS_SIZE];
            PutProps(sent, lastSent_);
            headerMatchesSent = std::memcmp(sent, input_.data(), sizeof sent) == 0;
        }
        if (state_ != StreamState::Open) {
            reply_ = ReplyKind::NotReady;
            return Finish(stream_.Fail(kErrorNotReady), inLen, input, headerMatchesSent);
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
        const bool stay = answered && !RemovedAfterThis();
        if (Trace().Enabled()) {
            FrameRequestRecord record;
            record.connection = id_;
            record.inputLength = inLen;
            record.input = input;
            record.headerMatchesSent = headerMatchesSent;
            record.result = !answered ? "dropped" : !stay ? "removed" : ReplyName(reply_);
            if (reply_ == ReplyKind::Frame || reply_ == ReplyKind::NoFrame) record.reply = lastSent_;
            Trace().Frame(record, pictureMemo_);
        }
        return stay;
    }

    // After N frame requests the device goes away: this connection ends
    // here, the others when the accept thread drops them.
    bool RemovedAfterThis() {
        if (!server_.faults_.RemovalDue()) return false;
        server_.RequestRemoval();
        return true;
    }

    bool ServeFrame(Clock::time_point requested) {
        const Clock::time_point giveUp = requested + std::chrono::milliseconds(options_.waitMs);
        if (std::uint32_t error = 0; server_.faults_.RequestFails(requested, error)) {
            reply_ = ReplyKind::Failed;
            return stream_.Fail(error);
        }
        if (server_.faults_.RequestTimesOut()) return server_.SleepUntil(giveUp) && TimeOut();

        const FramePacer::Step step = pacer_.Next(requested, giveUp);
        switch (step.kind) {
            case FramePacer::Step::Kind::TooLate:
                return server_.SleepUntil(step.until) && TimeOut();
            case FramePacer::Step::Kind::Wait:
                if (!server_.SleepUntil(step.until)) return false;
                break;
            case FramePacer::Step::Kind::Now:
                if (step.skipped > 0) server_.stats_.FramesSkipped(step.skipped);
                break;
        }

        FrameView frame;
        if (!server_.source_.Fetch(scratch_.data(), giveUp, frame)) {
            return !server_.Stopping() && TimeOut();
        }
        FrameProps props{options_.frameType, frame.size, options_.width, options_.height};
        if (server_.faults_.ReplyCarriesNoFrame()) {
            props.dataUsed = 0;
            std::uint8_t out[FRAME_PROPS_SIZE];
            PutProps(out, props);
            if (!stream_.Complete(true, 0, out, sizeof out, nullptr, 0)) return false;
            Sent(ReplyKind::NoFrame, props);
            return true;
        }
        std::uint64_t frameNumber = 0;
        if (server_.faults_.FrameIsDamaged(frameNumber)) {
            frame = DamagedFrame(options_.frameType, frame, scratch_.data(), damaged_, frameNumber);
            props.dataUsed = frame.size;
        }
        std::uint8_t out[FRAME_PROPS_SIZE];
        PutProps(out, props);
        if (!stream_.Complete(true, 0, out, sizeof out, frame.data, frame.size)) return false;
        Sent(ReplyKind::Frame, props);
        server_.stats_.FrameSent();
        const std::span<const std::uint8_t> data(frame.data, frame.size);
        for (FrameOutput* output : server_.outputs_) output->OnRawFrame(props, data);
        return true;
    }

    bool TimeOut() {
        reply_ = ReplyKind::Timeout;
        return stream_.Fail(kErrorSemTimeout);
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
            case ReplyKind::Failed: return "failed";
            case ReplyKind::NotReady: return "notready";
            case ReplyKind::Invalid: return "invalid";
            case ReplyKind::None: break;
        }
        return "dropped";
    }

    DeviceServer& server_;
    const Options& options_;
    MessageStream stream_;
    const std::uint64_t id_;  // connection number in the trace
    StreamState state_ = StreamState::Closed;
    FramePacer pacer_;
    ReplyKind reply_ = ReplyKind::None;
    FrameProps lastSent_{};  // header of the last reply that carried one
    bool haveSent_ = false;
    PictureMemo pictureMemo_;
    std::uint64_t eventHandle_ = 0;
    Clock::time_point signalDue_{};
    Clock::time_point lastRequest_{};
    std::vector<std::uint8_t> input_;    // the request's input: header + processed frame
    std::vector<std::uint8_t> scratch_;  // a frame copied or damaged for the reply
    std::vector<std::uint8_t> damaged_;  // only when a copied frame is damaged
};

DeviceServer::DeviceServer(const Options& options, FrameSource& source, Stats& stats, std::vector<FrameOutput*> outputs)
    : options_(options), source_(source), stats_(stats), outputs_(std::move(outputs)), faults_(options_) {}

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
    wakeFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_.IsOpen()) {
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
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen()) {
        reason = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        reason = "cannot bind " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // The folder is the owner's alone already; the socket says so too.
    if (::fchmodat(dir, file, 0600, 0) != 0 || ::listen(fd.Get(), kListenBacklog) != 0 ||
        ::fstatat(dir, file, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        reason = "cannot listen on " + path_ + ": " + std::strerror(errno);
        fd.Reset();
        ::unlinkat(dir, file, 0);
        return false;
    }
    listenFd_ = std::move(fd);
    socketDev_ = st.st_dev;
    socketIno_ = st.st_ino;
    return true;
}

void DeviceServer::Unlisten() {
    if (!listenFd_.IsOpen()) return;
    listenFd_.Reset();
    // Only our own socket file: another driver may have taken the name since.
    struct stat st {};
    if (::fstatat(folder_.Fd(), file_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == socketDev_ &&
        st.st_ino == socketIno_)
        ::unlinkat(folder_.Fd(), file_.c_str(), 0);
}

void DeviceServer::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(wakeFd_.Get(), &one, sizeof one);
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
        if (!listenFd_.IsOpen()) {
            std::string reason;
            if (!Listen(reason)) {
                if (!reportedRelistenFailure) std::fprintf(stderr, "smartcam-driverd: %s\n", reason.c_str());
                reportedRelistenFailure = true;
                if (!SleepUntil(Clock::now() + kRelistenRetry)) break;
                continue;
            }
            reportedRelistenFailure = false;
            faults_.Relisted();
        }

        pollfd fds[2] = {{listenFd_.Get(), POLLIN, 0}, {wakeFd_.Get(), POLLIN, 0}};
        const int r = ::poll(fds, 2, kReapIntervalMs);
        Reap(false);
        if (r < 0) continue;
        if (fds[1].revents & POLLIN) {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_.Get(), &value, sizeof value);
            continue;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd fd(::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.IsOpen()) continue;
        // Another user's client is closed unanswered, before it is counted.
        std::string peerProblem;
        if (!compat::CheckPeer(fd.Get(), peerProblem)) {
            fd.Reset();
            compat::ReportRefusal("refusing a client of the device: ", peerProblem);
            continue;
        }
        if (connections_.size() >= kMaxConnections || removalRequested_.load(std::memory_order_acquire)) continue;
        std::unique_ptr<Connection> connection;
        try {
            connection = std::make_unique<Connection>(std::move(fd), ++connectionsAccepted_);
        } catch (...) {
            continue;  // the descriptor closes with its owner
        }
        try {
            Connection* c = connection.get();
            c->thread = std::thread([this, c] {
                ::pthread_setname_np(::pthread_self(), "driverd-conn");
                try {
                    Session session(*this, c->fd.Get(), c->id);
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
    if (wakeFd_.IsOpen()) Wake();
    if (acceptThread_.joinable()) acceptThread_.join();
    Reap(true);
    Unlisten();
    wakeFd_.Reset();
}

}  // namespace driverd
