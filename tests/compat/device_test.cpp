// Device handles against a driver played by the test on a real Unix socket:
// each test scripts the driver's side of one connection byte by byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device_wire.h"
#include "test_hooks.h"
#include "win32compat.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The scripts never branch on these codes. RoundTripCopiesOutputAndLeavesTheRest compares the open
// and close codes with what arrived on the wire.
constexpr DWORD kIoctlOpen = 0x00222040;
constexpr DWORD kIoctlFrame = 0x0022204A;
constexpr DWORD kIoctlClose = 0x00222050;
// Used as input length and output capacity alike. CloseEndsPendingRequest relies on it being more
// than the socket will buffer, so that a send to a driver that does not read blocks.
constexpr DWORD kFrameBufferSize = 614450;
// Long enough never to end a healthy test, short enough that a broken layer
// fails instead of hanging the suite.
constexpr int kEofWaitMs = 10000;

// Appends at the old end of the buffer. The offset is taken before the resize and data() after it,
// because growing may move the storage.
void PutU32(Bytes& b, std::uint32_t v) {
    const std::size_t at = b.size();
    b.resize(at + 4);
    compat::wire::PutU32(b.data() + at, v);
}
void PutU64(Bytes& b, std::uint64_t v) {
    const std::size_t at = b.size();
    b.resize(at + 8);
    compat::wire::PutU64(b.data() + at, v);
}
using compat::wire::GetU32;
// The 64-bit form in which an event handle travels in a request's input and comes back in a
// SIGNAL.
std::uint64_t HandleValue(HANDLE h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); }

// Five 32-bit words (kind 2, success, error, output length, bytes returned), then the output. The
// length word follows the real output size while the returned count is the caller's, so a test can
// make the two disagree. For example, output {1, 2, 3, 4} with returned 4 gives 20 + 4 = 24 bytes.
Bytes CompleteMessage(std::uint32_t success, std::uint32_t error, const Bytes& output, std::uint32_t returned) {
    Bytes b;
    PutU32(b, 2);
    PutU32(b, success);
    PutU32(b, error);
    PutU32(b, static_cast<std::uint32_t>(output.size()));
    PutU32(b, returned);
    b.insert(b.end(), output.begin(), output.end());
    return b;
}

// Kind 3, a second word, then the 64-bit event value: 16 bytes in all. The second word has to be
// zero in a valid message; ProtocolFaultsEndTheConnection passes 1 to break that rule.
Bytes SignalMessage(std::uint64_t value, std::uint32_t second = 0) {
    Bytes b;
    PutU32(b, 3);
    PutU32(b, second);
    PutU64(b, value);
    return b;
}

// The driver's end of one connection.
class Wire {
public:
    // The descriptor is borrowed: FakeDriver's thread closes it once the script has returned.
    explicit Wire(int fd) : fd_(fd) {}

    struct Ioctl {
        std::uint32_t code = 0, inLen = 0, outCap = 0;
        Bytes input;
    };

    // Takes one request: a 16-byte header of kind 1, code, input length and output capacity, then
    // the input itself. It gives false when the connection ends part way or the kind is not 1.
    // With an input length of 0 the second read returns true without touching the socket.
    bool ReadIoctl(Ioctl& req) {
        std::uint8_t h[16];
        if (!Read(h, sizeof h) || GetU32(h) != 1) return false;
        req.code = GetU32(h + 4);
        req.inLen = GetU32(h + 8);
        req.outCap = GetU32(h + 12);
        req.input.assign(req.inLen, 0);
        return Read(req.input.data(), req.input.size());
    }

    bool Send(const Bytes& b) { return Send(b, b.size()); }
    // A count below the message size cuts the message short on purpose; it must not exceed
    // b.size(). The loop is needed because a stream socket may take only part of the bytes in one
    // call.
    bool Send(const Bytes& b, std::size_t count) {
        std::size_t off = 0;
        while (off < count) {
            // Without MSG_NOSIGNAL, writing to a connection the layer has closed would raise
            // SIGPIPE and end the whole test program. With it the send fails and the script sees
            // false.
            const ssize_t n = ::send(fd_, b.data() + off, count - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // True when the other side closes the connection without sending more.
    bool WaitEof() {
        // Poll wakes for data as well as for a close, so the one-byte read decides: 0 means end of
        // stream, 1 means the layer sent something more. A timeout, extra data and a socket error
        // all give false.
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, kEofWaitMs) != 1) return false;
        std::uint8_t byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

    // True when the other side closes, without reading what it sent.
    bool WaitHangUp() {
        // POLLIN is left out because request bytes still unread would make the poll return at
        // once. POLLRDHUP reports the peer's close even with that data queued.
        pollfd pfd{fd_, POLLRDHUP, 0};
        return ::poll(&pfd, 1, kEofWaitMs) == 1;
    }

    // Ends both directions but keeps the descriptor open, so a script may go on using the Wire and
    // the thread still closes the descriptor exactly once.
    void Close() { ::shutdown(fd_, SHUT_RDWR); }

private:
    // Collects exactly n bytes, since a stream may deliver one message in several pieces. On false
    // the buffer may be partly filled.
    bool Read(void* p, std::size_t n) {
        auto* c = static_cast<std::uint8_t*>(p);
        while (n > 0) {
            const ssize_t r = ::recv(fd_, c, n, 0);
            if (r <= 0) return false;
            c += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd_;
};

// A listening device socket that accepts one connection and runs a script
// on it. The destructor ends a stuck script by shutting its connection.
class FakeDriver {
public:
    using Script = std::function<void(Wire&)>;

    // The socket is bound and listening before the constructor returns, so a test can open the
    // device straight away, even if the thread has not reached its accept yet.
    explicit FakeDriver(Script script) : script_(std::move(script)) {
        static std::atomic<int> counter{0};
        // The process id and the counter keep names apart between test runs and between drivers.
        // Process 70 with its first driver gives DevTest70_1, opened as \\.\DevTest70_1 and found
        // at devices/DevTest70_1.sock.
        const std::string name = "DevTest" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
        name_ = L"\\\\.\\" + std::wstring(name.begin(), name.end());
        // SMARTCAM_RUN_DIR must be set by now, as a null from getenv cannot be made into a string;
        // the fixture's SetUp sets it before each test body.
        path_ = std::string(std::getenv("SMARTCAM_RUN_DIR")) + "/devices/" + name + ".sock";
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the last byte is never written, so the path stays terminated
        // even if it has to be cut.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
        EXPECT_EQ(::listen(listenFd_, 4), 0);
        // Started last, because the thread uses the listening descriptor and the script at once.
        thread_ = std::thread([this] {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Published before stopping_ is read, while the destructor sets stopping_ before it
            // reads connFd_. Whichever order the two threads run in, either the destructor sees
            // the connection and shuts it, or this thread sees the stop and skips the script.
            // Swapping the two steps on either side could leave a script running with nobody to
            // end it.
            connFd_.store(fd);
            if (!stopping_.load()) {
                Wire wire(fd);
                script_(wire);
            }
            ::close(fd);
        });
    }

    ~FakeDriver() {
        stopping_.store(true);
        const int fd = connFd_.load();
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        } else {
            // Nobody connected: wake the accept with a throwaway client.
            const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ::close(c);
        }
        // The thread may still be inside its accept, so it has to finish before the listening
        // descriptor is closed and the socket file removed.
        Join();
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }

    // Waits for the script to finish; what it recorded is then safe to read.
    void Join() {
        // The check lets a test join early to read the script's results and the destructor call
        // this again.
        if (thread_.joinable()) thread_.join();
    }

    const std::wstring& Name() const { return name_; }
    const wchar_t* Win32Name() const { return name_.c_str(); }
    const std::string& Path() const { return path_; }

private:
    Script script_;
    std::wstring name_;
    std::string path_;
    int listenFd_ = -1;
    // Stays at -1 until a client is accepted, which is how the destructor chooses between shutting
    // the connection and waking the accept.
    std::atomic<int> connFd_{-1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Opens with the disposition and flags the layer supports for a device;
// OpenRefusesWhatIsNotModelled shows the refusals.
HANDLE OpenDevice(const wchar_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One temporary run directory serves the whole suite, and its devices folder holds the socket
// files. The rmdir calls at the end remove only empty folders, so each test has to unlink its own
// sockets, as FakeDriver does in its destructor.
class DeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A writable array rather than a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char tmpl[] = "/tmp/smartcam-device-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        runDir_ = tmpl;
        ASSERT_EQ(::mkdir((runDir_ + "/devices").c_str(), 0700), 0);
    }
    static void TearDownTestSuite() {
        ::rmdir((runDir_ + "/devices").c_str());
        ::rmdir(runDir_.c_str());
    }
    // Set per test: other suites in this binary may point it elsewhere.
    void SetUp() override { ::setenv("SMARTCAM_RUN_DIR", runDir_.c_str(), 1); }

    static std::string runDir_;
};
std::string DeviceTest::runDir_;

TEST_F(DeviceTest, OpenFailsWhenNobodyListens) {
    // Clears the thread's last error so that a code left by an earlier call cannot satisfy the
    // check below. Other tests here do the same.
    SetLastError(0);
    EXPECT_EQ(OpenDevice(L"\\\\.\\DevTestMissing"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // A socket file left behind by a driver that has gone.
    const std::string path = runDir_ + "/devices/DevTestStale.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Binding creates the socket file, and closing the descriptor leaves it on disk with nobody
    // behind it. The connect is then refused rather than finding no file, and the layer has to
    // report both cases as ERROR_FILE_NOT_FOUND.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_EQ(OpenDevice(L"\\\\.\\DevTestStale"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ::unlink(path.c_str());
}

TEST_F(DeviceTest, OpenRefusesWhatIsNotModelled) {
    // A live device, so a refusal cannot be mistaken for "not found".
    FakeDriver driver([](Wire&) {});
    const std::wstring dev = driver.Name();
    // The rows using the live device change one argument each from an open that would work, so the
    // refusal can only come from that argument.
    struct Case {
        std::wstring name;
        DWORD access, disposition, flags;
        DWORD error;
    } cases[] = {
        // Files open for reading only.
        {L"C:\\temp\\file.txt", GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, ERROR_NOT_SUPPORTED},
        {L"\\\\.\\Pipe\\Name", GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, ERROR_NOT_SUPPORTED},
        {L"\\\\.\\", GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, ERROR_NOT_SUPPORTED},
        {L"\\\\.\\..", GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, ERROR_NOT_SUPPORTED},
        {dev, GENERIC_READ, 2 /* CREATE_ALWAYS */, FILE_ATTRIBUTE_NORMAL, ERROR_NOT_SUPPORTED},
        {dev, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | 0x40000000u /* overlapped */,
         ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateFileW(c.name.c_str(), c.access, FILE_SHARE_READ, nullptr, c.disposition, c.flags, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << std::string(c.name.begin(), c.name.end());
    }
    SetLastError(0);
    // Checked outside the table because a std::wstring cannot hold a null name. This one is a bad
    // parameter, not an unsupported request.
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(DeviceTest, RoundTripCopiesOutputAndLeavesTheRest) {
    // Declared before the driver so that they outlive its thread, which writes to them through the
    // captured references.
    Wire::Ioctl open, close;
    FakeDriver driver([&](Wire& w) {
        if (!w.ReadIoctl(open)) return;
        w.Send(CompleteMessage(1, 0, {1, 2, 3, 4}, 4));
        if (!w.ReadIoctl(close)) return;
        w.Send(CompleteMessage(1, 0, {}, 0));
    });
    HANDLE dev = OpenDevice(driver.Win32Name());
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);

    // Eight different bytes make the order on the wire visible: the input must arrive low byte
    // first, as 0x88, 0x77 and so on to 0x11.
    const std::uint64_t eventValue = 0x1122334455667788ull;
    std::uint8_t out[16];
    // The fill shows which bytes the call wrote. The reply carries 4 bytes into a capacity of 16,
    // so bytes 4 to 15 must still be 0xAA.
    std::memset(out, 0xAA, sizeof out);
    DWORD returned = 0xFFFFFFFF;
    // A leftover error is planted because the layer is expected to set ERROR_SUCCESS on success,
    // not just leave the old value alone.
    SetLastError(12345);
    EXPECT_TRUE(DeviceIoControl(dev, kIoctlOpen, const_cast<std::uint64_t*>(&eventValue), 8, out, sizeof out,
                                &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Bytes(out + 4, out + 16), Bytes(12, 0xAA));

    // A null buffer is valid when its length is zero; InvalidCallsFailAndSendNothing covers null
    // with a length.
    EXPECT_TRUE(DeviceIoControl(dev, kIoctlClose, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(CloseHandle(dev));
    driver.Join();

    EXPECT_EQ(open.code, kIoctlOpen);
    EXPECT_EQ(open.outCap, 16u);
    EXPECT_EQ(open.input, (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(close.code, kIoctlClose);
    EXPECT_EQ(close.inLen, 0u);
    EXPECT_EQ(close.outCap, 0u);
}

TEST_F(DeviceTest, FailedCompletionStillCopiesOutput) {
    FakeDriver driver([](Wire& w) {
        Wire::Ioctl req;
        // A reply may report failure and still carry data. The call has to return false with the
        // driver's error code, yet copy the 3 bytes and set the returned count to 3.
        if (w.ReadIoctl(req)) w.Send(CompleteMessage(0, ERROR_SEM_TIMEOUT, {9, 8, 7}, 3));
        // Holds the connection open until the test closes its handle. Returning here would close
        // it and bring the driver's departure into the test.
        w.WaitEof();
    });
    HANDLE dev = OpenDevice(driver.Win32Name());
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    std::uint8_t in[16] = {}, out[8];
    std::memset(out, 0x11, sizeof out);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(dev, kIoctlFrame, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{9, 8, 7, 0x11, 0x11, 0x11, 0x11, 0x11}));
    EXPECT_TRUE(CloseHandle(dev));
}

TEST_F(DeviceTest, SignalSetsLiveEventsOnlyAndArrivesAnyTime) {
    HANDLE during = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE after = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Manual reset, so a stray signal at any moment would still be there when the event is checked
    // at the end.
    HANDLE untouched = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(during && after && untouched && closed);
    // Closed before its value goes to the driver, so the value names an event that is no longer
    // live.
    ASSERT_TRUE(CloseHandle(closed));
    const std::uint64_t values[] = {HandleValue(during), HandleValue(after), HandleValue(closed)};

    FakeDriver driver([&](Wire& w) {
        Wire::Ioctl req;
        if (!w.ReadIoctl(req) || req.input.size() != sizeof values) return;
        std::uint64_t v[3];
        std::memcpy(v, req.input.data(), sizeof v);
        // While the request is pending: one live event, then values that are
        // not live events of this process.
        w.Send(SignalMessage(v[0]));
        // None of these four values may set an event or end the connection: a closed handle, zero,
        // all bits set, and a number shaped like an address.
        w.Send(SignalMessage(v[2]));
        w.Send(SignalMessage(0));
        w.Send(SignalMessage(0xFFFFFFFFFFFFFFFFull));
        w.Send(SignalMessage(0x7FFF00000000ull));
        w.Send(CompleteMessage(1, 0, {0, 0, 0, 0}, 4));
        // With nothing pending.
        w.Send(SignalMessage(v[1]));
        if (w.ReadIoctl(req)) w.Send(CompleteMessage(1, 0, {}, 0));
        w.WaitEof();
    });
    HANDLE dev = OpenDevice(driver.Win32Name());
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    // Starts at 1 so that the 0 checked below can only have come from the reply.
    DWORD outResult = 1, returned = 0;
    ASSERT_TRUE(DeviceIoControl(dev, kIoctlOpen, const_cast<std::uint64_t*>(values), sizeof values, &outResult, 4,
                                &returned, nullptr));
    EXPECT_EQ(outResult, 0u);
    // Everything sent before the COMPLETE has been taken by the time it returns.
    EXPECT_EQ(WaitForSingleObject(during, 0), WAIT_OBJECT_0);
    // No request is pending when this signal is sent, so the layer must pick it up without help
    // from a caller. That takes a moment, hence a real timeout where the check on the first event
    // uses zero.
    EXPECT_EQ(WaitForSingleObject(after, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(untouched, 0), WAIT_TIMEOUT);
    // The ignored values did not end the connection.
    EXPECT_TRUE(DeviceIoControl(dev, kIoctlClose, nullptr, 0, nullptr, 0, &returned, nullptr));

    EXPECT_TRUE(CloseHandle(dev));
    for (HANDLE h : {during, after, untouched}) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceTest, DriverGoneFailsPendingAndLaterRequests) {
    FakeDriver driver([](Wire& w) {
        Wire::Ioctl req;
        w.ReadIoctl(req);
        w.Close();
    });
    HANDLE dev = OpenDevice(driver.Win32Name());
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    std::uint8_t in[16] = {}, out[16] = {};
    DWORD returned = 0;
    // The first request is already with the driver when the connection ends; the second starts
    // with the driver gone. Both must report the removal.
    for (int i = 0; i < 2; ++i) {
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(dev, kIoctlFrame, in, sizeof in, out, sizeof out, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED)) << "request " << i;
    }
    EXPECT_TRUE(CloseHandle(dev));
}

// A driver that goes away owes the events it was asked to signal: the layer
// signals them, so a wait for the stream's start ends and the next request
// finds the removal. What was already signalled, refused, or given up by
// closing the handle is not signalled again.
TEST_F(DeviceTest, DriverGoneSignalsTheEventsItOwes) {
    // These are auto-reset events: a successful wait consumes the signal, so a later wait that
    // succeeds would prove a second one.
    HANDLE owed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE paid = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE refused = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE givenUp = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(owed && paid && refused && givenUp);
    const Bytes waitAnswer{0, 0, 0, 0};

    FakeDriver driver([&](Wire& w) {
        Wire::Ioctl req;
        // Open answered "wait", never signalled.
        if (!w.ReadIoctl(req)) return;
        w.Send(CompleteMessage(1, 0, waitAnswer, 4));
        // Signalled while its open is still pending.
        if (!w.ReadIoctl(req) || req.input.size() != 8) return;
        std::uint64_t value = 0;
        std::memcpy(&value, req.input.data(), 8);
        // Sent ahead of the COMPLETE, so the event is already set when the caller's open returns
        // and the test can check it with a zero timeout.
        w.Send(SignalMessage(value));
        w.Send(CompleteMessage(1, 0, waitAnswer, 4));
        // Refused.
        if (!w.ReadIoctl(req)) return;
        w.Send(CompleteMessage(0, ERROR_SEM_TIMEOUT, {}, 0));
        w.Close();
    });
    HANDLE dev = OpenDevice(driver.Win32Name());
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    DWORD outResult = 1, returned = 0;
    // The address of the handle variable is passed, so the request's input is the handle's own 8
    // bytes, which the script can send back as a signal value.
    ASSERT_TRUE(DeviceIoControl(dev, kIoctlOpen, &owed, 8, &outResult, 4, &returned, nullptr));
    ASSERT_TRUE(DeviceIoControl(dev, kIoctlOpen, &paid, 8, &outResult, 4, &returned, nullptr));
    ASSERT_EQ(WaitForSingleObject(paid, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(DeviceIoControl(dev, kIoctlOpen, &refused, 8, &outResult, 4, &returned, nullptr));

    // No request is made before this wait: the layer has to notice the lost connection and signal
    // the owed event by itself.
    EXPECT_EQ(WaitForSingleObject(owed, 10000), WAIT_OBJECT_0);
    std::uint8_t in[16] = {}, out[16] = {};
    EXPECT_FALSE(DeviceIoControl(dev, kIoctlFrame, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    // Closing joins the reader: every signal it was going to send is sent.
    EXPECT_TRUE(CloseHandle(dev));
    // The earlier wait consumed the signal the driver sent, so a timeout here shows that the layer
    // did not add another when the driver left.
    EXPECT_EQ(WaitForSingleObject(paid, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(refused, 0), WAIT_TIMEOUT);

    FakeDriver stays([&](Wire& w) {
        Wire::Ioctl req;
        if (w.ReadIoctl(req)) w.Send(CompleteMessage(1, 0, waitAnswer, 4));
        w.WaitEof();
    });
    dev = OpenDevice(stays.Win32Name());
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    // Like the first open, this one is answered but never signalled. Here the handle is closed
    // while the driver is still there, so the event must stay unset.
    ASSERT_TRUE(DeviceIoControl(dev, kIoctlOpen, &givenUp, 8, &outResult, 4, &returned, nullptr));
    EXPECT_TRUE(CloseHandle(dev));
    stays.Join();
    EXPECT_EQ(WaitForSingleObject(givenUp, 0), WAIT_TIMEOUT);

    for (HANDLE h : {owed, paid, refused, givenUp}) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceTest, ProtocolFaultsEndTheConnection) {
    // Pads a lone kind word to the size of a full header: 4 + 16 = 20 bytes, the length of a
    // COMPLETE header, and 4 + 12 = 16, the length of a request header.
    auto withTail = [](Bytes head, std::size_t extra) {
        head.insert(head.end(), extra, 0xEE);
        return head;
    };
    // The requests below offer 8 bytes of output, which is what the two capacity rows exceed: one
    // sends 9 bytes, the other sends 8 but claims 9 returned.
    struct Case {
        const char* what;
        Bytes message;
        bool beforeRequest = false;  // unsolicited: sent while nothing is pending
        bool thenClose = false;      // the driver goes away right after it
    } cases[] = {
        {"unknown kind", withTail({9, 0, 0, 0}, 16)},
        {"IOCTL from the driver", withTail({1, 0, 0, 0}, 12)},
        {"SIGNAL with a non-zero second word", SignalMessage(0x1000, 1)},
        {"output above the capacity", CompleteMessage(1, 0, Bytes(9, 0xEE), 9)},
        {"bytes returned above the capacity", CompleteMessage(1, 0, Bytes(8, 0xEE), 9)},
        {"success neither 0 nor 1", CompleteMessage(2, 0, {}, 0)},
        {"success with an error code", CompleteMessage(1, 5, {}, 0)},
        {"COMPLETE nobody asked for", CompleteMessage(1, 0, {}, 0), true},
        {"header cut short", CompleteMessage(1, 0, {}, 0), false, true},
        {"output cut short", CompleteMessage(1, 0, Bytes(8, 0xEE), 8), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool closedByLayer = false;
        FakeDriver driver([&](Wire& w) {
            Wire::Ioctl req;
            if (!c.beforeRequest && !w.ReadIoctl(req)) return;
            // Dropping three bytes cuts inside the header when there is no output (17 of 20 bytes)
            // and inside the output when there are 8 bytes of it (25 of 28, so 5 output bytes
            // arrive).
            w.Send(c.message, c.thenClose ? c.message.size() - 3 : c.message.size());
            if (c.thenClose) w.Close();
            closedByLayer = w.WaitEof();
        });
        HANDLE dev = OpenDevice(driver.Win32Name());
        ASSERT_NE(dev, INVALID_HANDLE_VALUE);
        // The script ends once the layer has closed the connection, so the unsolicited reply has
        // been rejected before any request starts. Without this wait it could arrive while a
        // request is pending and pass for its answer.
        if (c.beforeRequest) driver.Join();
        std::uint8_t in[4] = {}, out[8];
        std::memset(out, 0x55, sizeof out);
        DWORD returned = 0;
        // The first request meets the fault, or the connection it has already ended; the second
        // shows that the device stays removed.
        for (int i = 0; i < 2; ++i) {
            SetLastError(0);
            EXPECT_FALSE(DeviceIoControl(dev, kIoctlFrame, in, sizeof in, out, sizeof out, &returned, nullptr));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED)) << "request " << i;
        }
        // Output cut short may leave part of its bytes; the others none.
        if (!c.thenClose) {
            EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0x55));
        }
        // The script writes closedByLayer on the driver's thread, so it has to finish before the
        // flag is read.
        driver.Join();
        EXPECT_TRUE(closedByLayer);
        EXPECT_TRUE(CloseHandle(dev));
    }
}

TEST_F(DeviceTest, InvalidCallsFailAndSendNothing) {
    bool sawNothing = false;
    // WaitEof is true only if the stream ends without another byte, so even a partial request from
    // one of the rejected calls would make this false.
    FakeDriver driver([&](Wire& w) { sawNothing = w.WaitEof(); });
    const std::size_t baseline = compat::LiveHandleCountForTesting();
    HANDLE dev = OpenDevice(driver.Win32Name());
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    EXPECT_EQ(compat::LiveHandleCountForTesting(), baseline + 1);

    std::uint8_t buf[8] = {};
    DWORD returned = 0;
    // Zeroed, aligned storage is enough for a non-null pointer, because the call has to be refused
    // for having one at all.
    alignas(8) std::uint8_t overlapped[64] = {};
    struct Case {
        const char* what;
        void* in;
        DWORD inLen;
        void* out;
        DWORD outCap;
        DWORD* returned;
        LPOVERLAPPED ov;
        DWORD error;
    } cases[] = {
        {"overlapped", buf, 8, buf, 8, &returned, reinterpret_cast<LPOVERLAPPED>(overlapped), ERROR_NOT_SUPPORTED},
        {"null input with a length", nullptr, 8, buf, 8, &returned, nullptr, ERROR_INVALID_PARAMETER},
        {"null output with a capacity", buf, 8, nullptr, 8, &returned, nullptr, ERROR_INVALID_PARAMETER},
        {"null bytes-returned", buf, 8, buf, 8, nullptr, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(dev, kIoctlFrame, c.in, c.inLen, c.out, c.outCap, c.returned, c.ov)) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    // A live handle of the wrong type must fail in the same way as one that is not live.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(event, kIoctlFrame, buf, 8, buf, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(event));

    EXPECT_TRUE(CloseHandle(dev));
    // Opening the device added one live handle; the event was closed above, so the count must be
    // back where it started.
    EXPECT_EQ(compat::LiveHandleCountForTesting(), baseline);
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(dev, kIoctlFrame, buf, 8, buf, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(dev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    driver.Join();
    EXPECT_TRUE(sawNothing);
}

// CloseHandle on another thread ends a request blocked in either half: still
// sending its input to a driver that does not read, or waiting for a reply.
TEST_F(DeviceTest, CloseEndsPendingRequest) {
    for (bool driverReadsRequest : {false, true}) {
        SCOPED_TRACE(driverReadsRequest ? "waiting for the reply" : "sending the input");
        // Declared before the driver so that it outlives the driver's thread. It is fulfilled only
        // after the whole request has been read, which means the caller has finished sending.
        std::promise<void> requestRead;
        FakeDriver driver([&](Wire& w) {
            Wire::Ioctl req;
            if (!driverReadsRequest) {
                // WaitEof would not do here: the caller's unread input would count as data and end
                // the wait at once.
                w.WaitHangUp();
            } else if (w.ReadIoctl(req)) {
                requestRead.set_value();
                w.WaitEof();
            }
        });
        HANDLE dev = OpenDevice(driver.Win32Name());
        ASSERT_NE(dev, INVALID_HANDLE_VALUE);
        std::vector<std::uint8_t> in(kFrameBufferSize, 0x42), out(kFrameBufferSize, 0x24);
        // Starts as TRUE so that the failure checked below has to come from the call.
        BOOL result = TRUE;
        DWORD error = 0;
        std::thread caller([&] {
            DWORD returned = 0;
            result = DeviceIoControl(dev, kIoctlFrame, in.data(), kFrameBufferSize, out.data(), kFrameBufferSize,
                                     &returned, nullptr);
            // Read on the calling thread, because the last error is kept per thread.
            error = GetLastError();
        });
        if (driverReadsRequest) {
            requestRead.get_future().wait();
        } else {
            // The outcome is the same whether or not the caller got into its
            // send by now; the pause only makes the blocked case the likely one.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Must make the other thread's call return, or the join below would hang. The error then
        // names the closed handle rather than a removed device, which tells the user's own close
        // from a driver that went away.
        EXPECT_TRUE(CloseHandle(dev));
        caller.join();
        EXPECT_FALSE(result);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(out, std::vector<std::uint8_t>(kFrameBufferSize, 0x24));
    }
}

TEST_F(DeviceTest, LargestFrameBothWays) {
    constexpr int kRequests = 3;
    std::vector<Wire::Ioctl> seen(kRequests);
    FakeDriver driver([&](Wire& w) {
        for (auto& req : seen) {
            if (!w.ReadIoctl(req)) return;
            // The reply fills the whole capacity, and each byte is the input XOR 0x5A, so neither
            // an untouched output buffer nor a plain copy of the input can pass.
            Bytes output(req.outCap);
            for (std::size_t i = 0; i < output.size(); ++i)
                output[i] = static_cast<std::uint8_t>(req.input[i % req.input.size()] ^ 0x5A);
            w.Send(CompleteMessage(1, 0, output, req.outCap));
        }
        w.WaitEof();
    });
    HANDLE dev = OpenDevice(driver.Win32Name());
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> in(kFrameBufferSize), out(kFrameBufferSize);
    for (int r = 0; r < kRequests; ++r) {
        // The i / 251 term keeps the pattern from repeating every 256 bytes, so shifted data shows
        // up. With r = 0, byte 0 is 0 while byte 256 is 1792 + 7 / 7 = 1793, stored as 1. Adding r
        // makes each request differ from the one before.
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + r);
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(dev, kIoctlFrame, in.data(), kFrameBufferSize, out.data(), kFrameBufferSize,
                                    &returned, nullptr));
        EXPECT_EQ(returned, kFrameBufferSize);
        std::size_t mismatches = 0;
        // Counted rather than checked one by one, so a broken transfer gives one failure instead
        // of hundreds of thousands.
        for (std::size_t i = 0; i < out.size(); ++i) mismatches += out[i] != (in[i] ^ 0x5A);
        EXPECT_EQ(mismatches, 0u) << "request " << r;
    }
    EXPECT_TRUE(CloseHandle(dev));
    driver.Join();
    for (const auto& req : seen) {
        EXPECT_EQ(req.inLen, kFrameBufferSize);
        EXPECT_EQ(req.outCap, kFrameBufferSize);
    }
    // The input buffer is refilled for each request, so by now it can only be compared with the
    // last one the driver saw.
    EXPECT_EQ(seen.back().input, Bytes(in.begin(), in.end()));
}

TEST_F(DeviceTest, ConcurrentRequestsGetTheirOwnReplies) {
    FakeDriver driver([](Wire& w) {
        Wire::Ioctl req;
        while (w.ReadIoctl(req)) {
            // Echoing the input ties each reply to its request. When the test closes the handle,
            // the next read fails and the loop ends.
            if (!w.Send(CompleteMessage(1, 0, req.input, static_cast<std::uint32_t>(req.input.size())))) return;
        }
    });
    HANDLE dev = OpenDevice(driver.Win32Name());
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    constexpr std::uint32_t kThreads = 4, kRequestsEach = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t n = 0; n < kRequestsEach; ++n) {
                // The pair of thread and request number is unique among the 800 requests, so a
                // reply given to the wrong caller shows up as a mismatch. The output starts with
                // all bits set, which no valid pair contains.
                std::uint32_t in[2] = {t, n}, out[2] = {~0u, ~0u};
                DWORD returned = 0;
                if (!DeviceIoControl(dev, kIoctlFrame, in, sizeof in, out, sizeof out, &returned, nullptr) ||
                    returned != sizeof out || out[0] != t || out[1] != n)
                    ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(CloseHandle(dev));
}

// Times the device reader threads of this process were woken: the sum of
// their voluntary context switches.
std::uint64_t ReaderWakeUps() {
    std::uint64_t total = 0;
    std::error_code ec;
    // Linux lists one folder per thread here. If the listing cannot be opened, the error code
    // makes the loop empty and the total 0. A thread that has ended is no longer listed, so two
    // readings can be compared only while the same device stays open.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // The name is exactly 15 characters, the most Linux keeps for a thread, so the comparison
        // can be exact.
        if (!std::getline(comm, name) || name != "smartcam-device") continue;
        std::ifstream status(task.path() / "status");
        // The match is anchored at the start of the line, which keeps out the nonvoluntary
        // counter. The label is 24 characters long, so the number is parsed from there.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
    }
    return total;
}

// A reply is read by the thread that asked for it: a stream of requests does
// not wake the reader thread for each reply (it looks at the idle stream a
// few times a second at most), and a SIGNAL sent between two requests is
// still taken, by the next request at the latest.
TEST_F(DeviceTest, RepliesAreReadByTheCaller) {
    constexpr int kRequests = 300;
    // Manual reset keeps the signal, whenever it is taken, until the check after the loop.
    HANDLE between = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(between, nullptr);
    const std::uint64_t betweenValue = HandleValue(between);
    FakeDriver driver([&](Wire& w) {
        Wire::Ioctl req;
        for (int n = 0; w.ReadIoctl(req); ++n) {
            if (!w.Send(CompleteMessage(1, 0, req.input, static_cast<std::uint32_t>(req.input.size())))) return;
            // Sent right after the reply with index 150, leaving 149 more requests in which the
            // signal can be taken.
            if (n == kRequests / 2 && !w.Send(SignalMessage(betweenValue))) return;
        }
    });
    HANDLE dev = OpenDevice(driver.Win32Name());
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> in(64 * 1024), out(64 * 1024);
    DWORD returned = 0;
    // The reader's first look at the stream is over by now.
    ASSERT_TRUE(DeviceIoControl(dev, kIoctlFrame, in.data(), 16, out.data(), 16, &returned, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const std::uint64_t before = ReaderWakeUps();
    const auto start = std::chrono::steady_clock::now();
    int wrong = 0;
    // Starts at 1 because the warm-up request above was the first of the 300.
    for (int r = 1; r < kRequests; ++r) {
        // Changes one byte in each 4096-byte step, 16 in all. As i is a multiple of 256 here, each
        // becomes the low byte of r, so a reply left over from the request before would not match.
        for (std::size_t i = 0; i < in.size(); i += 4096) in[i] = static_cast<std::uint8_t>(r + i);
        if (!DeviceIoControl(dev, kIoctlFrame, in.data(), static_cast<DWORD>(in.size()), out.data(),
                             static_cast<DWORD>(out.size()), &returned, nullptr) ||
            returned != in.size() || out != in)
            ++wrong;
    }
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Taken before the handle is closed, while the reader thread and its counter still exist. For
    // a run of 500 ms the limit below is 75 + 20 = 95 wake-ups, well under the 299 that one per
    // reply would cost.
    const std::uint64_t wakeUps = ReaderWakeUps() - before;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(WaitForSingleObject(between, 0), WAIT_OBJECT_0);
    // A look at the stream every 50 ms at most, each perhaps waiting for a
    // lock once or twice, with room to spare; a reader that took every reply
    // would be woken at least once for each of them.
    EXPECT_LT(wakeUps, static_cast<std::uint64_t>(kRequests / 4 + elapsedMs / 25))
        << kRequests << " requests in " << elapsedMs << " ms";
    EXPECT_TRUE(CloseHandle(dev));
    EXPECT_TRUE(CloseHandle(between));
}

}  // namespace
