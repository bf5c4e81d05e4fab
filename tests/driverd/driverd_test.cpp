// smartcam-driverd as a real process, driven through the Win32 layer's
// device client (CreateFileW + DeviceIoControl) and a raw socket.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverProtocol.h"
#include "support/TempEnv.h"

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr DWORD kErrorNotReady = 21;

// One smartcam-driverd process with its standard output collected.
class DriverProcess {
public:
    explicit DriverProcess(std::vector<std::string> args) {
        args.insert(args.begin(), SMARTCAM_DRIVERD);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // Under ThreadSanitizer the driver would otherwise report what the
        // system's picture codecs do inside themselves.
        std::vector<std::string> envStrings;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "TSAN_OPTIONS=", 13) != 0) envStrings.emplace_back(*e);
        const char* tsan = std::getenv("TSAN_OPTIONS");
        envStrings.push_back(std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + " " : std::string()) +
                             "suppressions=" SMARTCAM_DRIVERD_SUPPRESSIONS);
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        outReader_ = std::thread([this, fd = out[0]] { Pump(fd, out_); });
        errReader_ = std::thread([this, fd = err[0]] { Pump(fd, err_); });
    }
    ~DriverProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Waits for the device socket to accept connections.
    bool WaitReady(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = SteadyClock::now() + limit;
        while (SteadyClock::now() < until) {
            if (Running() == false) return false;
            HANDLE h = Open();
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool Running() {
        if (exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) Record(status);
        return !exited_;
    }

    // Exit code (or 128 + signal) once the process has ended.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto until = SteadyClock::now() + limit;
        while (Running() && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (Running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            Record(status);
            return -1;
        }
        return code_;
    }

    int Terminate() {
        ::kill(pid_, SIGTERM);
        return Wait();
    }

    std::string Out() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_;
    }
    std::string Err() {
        if (outReader_.joinable() && exited_) outReader_.join();
        if (errReader_.joinable() && exited_) errReader_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return err_;
    }

    static HANDLE Open() {
        return CreateFileW(FILTER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

private:
    void Pump(int fd, std::string& sink) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            sink.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    void Record(int status) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::mutex mutex_;
    std::string out_, err_;
    std::thread outReader_, errReader_;
};

// A Win32 client of the device: the plug-in's side of the exchange.
class Client {
public:
    Client() : handle_(DriverProcess::Open()), in_(FRAME_BUFFER_SIZE), out_(FRAME_BUFFER_SIZE) {}
    ~Client() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }

    // Returns outResult, or -1 when the request failed.
    long Open(HANDLE event) {
        DWORD outResult = 0xDEAD, returned = 0;
        if (!DeviceIoControl(handle_, IoctlSmartCameraOpen, &event, 8, &outResult, 4, &returned, nullptr)) return -1;
        EXPECT_EQ(returned, 4u);
        return static_cast<long>(outResult);
    }
    bool Close() {
        DWORD returned = 0;
        return DeviceIoControl(handle_, IoctlSmartCameraClose, nullptr, 0, nullptr, 0, &returned, nullptr) != FALSE;
    }

    // One exchange as the frame loop makes it: the first sends the whole
    // zeroed buffer, later ones hand the last frame back unchanged.
    struct Result {
        bool ok = false;
        DWORD error = 0;
        DWORD returned = 0;
        FrameProps props{};
        Bytes data;
    };
    Result Frame() {
        DWORD inLen = FRAME_BUFFER_SIZE;
        if (havePrevious_) {
            std::memcpy(in_.data(), &previous_, sizeof previous_);
            std::memcpy(in_.data() + FRAME_PROPS_SIZE, previousData_.data(), previousData_.size());
            inLen = FRAME_PROPS_SIZE + static_cast<DWORD>(previousData_.size());
        }
        Result r;
        r.ok = DeviceIoControl(handle_, IoctlSmartCameraFrame, in_.data(), inLen, out_.data(), FRAME_BUFFER_SIZE,
                               &r.returned, nullptr) != FALSE;
        r.error = r.ok ? 0 : GetLastError();
        if (r.ok && r.returned >= FRAME_PROPS_SIZE) {
            std::memcpy(&r.props, out_.data(), sizeof r.props);
            const std::size_t n = std::min<std::size_t>(r.props.dataUsed, r.returned - FRAME_PROPS_SIZE);
            r.data.assign(out_.begin() + FRAME_PROPS_SIZE, out_.begin() + FRAME_PROPS_SIZE + n);
            previous_ = r.props;
            previousData_ = r.data;
            havePrevious_ = true;
        }
        return r;
    }

private:
    HANDLE handle_;
    Bytes in_, out_;
    bool havePrevious_ = false;
    FrameProps previous_{};
    Bytes previousData_;
};

// Width and height from a JPEG's frame header; 0x0 when there is none.
std::pair<int, int> JpegSize(const Bytes& d) {
    std::size_t i = 2;
    while (i + 9 <= d.size() && d[i] == 0xFF) {
        const std::uint8_t marker = d[i + 1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return {d[i + 7] << 8 | d[i + 8], d[i + 5] << 8 | d[i + 6]};
        i += 2 + (static_cast<std::size_t>(d[i + 2]) << 8 | d[i + 3]);
    }
    return {0, 0};
}

bool IsWholeJpeg(const Bytes& d) {
    return d.size() >= 4 && d[0] == 0xFF && d[1] == 0xD8 && d[d.size() - 2] == 0xFF && d[d.size() - 1] == 0xD9;
}

class DriverdTest : public ::testing::Test {
protected:
    // Starts the driver and waits for its socket; fails the test otherwise.
    std::unique_ptr<DriverProcess> Start(std::vector<std::string> args) {
        auto driver = std::make_unique<DriverProcess>(std::move(args));
        EXPECT_TRUE(driver->WaitReady()) << driver->Err();
        return driver;
    }
    std::string SocketPath() const { return env_.Path("run/devices/AICamerFilter.sock"); }
    void ExpectCleanExit(DriverProcess& driver) {
        EXPECT_EQ(driver.Terminate(), 0) << driver.Err();
        EXPECT_FALSE(std::filesystem::exists(SocketPath()));
    }

    TempEnv env_;
};

TEST_F(DriverdTest, OpenServesFramesAndCloseEndsTheStream) {
    auto driver = Start({"--fps", "0"});
    Client client;
    ASSERT_TRUE(client.Valid());

    auto early = client.Frame();
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.error, kErrorNotReady);
    EXPECT_EQ(early.returned, 0u);

    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(client.Open(event), 1);
    for (int i = 0; i < 5; ++i) {
        auto r = client.Frame();
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.props.type, FRAME_TYPE_MJPG);
        EXPECT_EQ(r.props.width, 1280);
        EXPECT_EQ(r.props.height, 720);
        EXPECT_EQ(r.returned, FRAME_PROPS_SIZE + r.props.dataUsed);
        EXPECT_LE(r.props.dataUsed, FRAME_DATA_CAPACITY);
        EXPECT_TRUE(IsWholeJpeg(r.data));
        EXPECT_EQ(JpegSize(r.data), std::make_pair(1280, 720));
    }
    EXPECT_TRUE(client.Close());
    EXPECT_EQ(client.Frame().error, kErrorNotReady);
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

TEST_F(DriverdTest, OpenWaitAnswersZeroThenSignalsThePassedEvent) {
    auto driver = Start({"--open-wait", "300"});
    Client client;
    ASSERT_TRUE(client.Valid());
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(client.Open(event), 0);
    EXPECT_EQ(WaitForSingleObject(event, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(event, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(client.Frame().ok);
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

TEST_F(DriverdTest, FramesArePacedAtTheRequestedRate) {
    auto driver = Start({"--fps", "20", "--format", "yuy2"});
    Client client;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(client.Open(event), 1);
    ASSERT_TRUE(client.Frame().ok);
    const auto start = SteadyClock::now();
    for (int i = 0; i < 20; ++i) {
        auto r = client.Frame();
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.props.type, FRAME_TYPE_YUY2);
        EXPECT_EQ(r.props.dataUsed, 640u * 480u * 2u);
    }
    // Twenty frames at 20 a second: about one second, with room for a slow machine.
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    EXPECT_GT(seconds, 0.7);
    EXPECT_LT(seconds, 5.0);
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

// Each fault option, observed over the first requests after the first frame.
struct FaultCase {
    const char* name;
    std::vector<std::string> args;
    // Checks request number n (1-based, counting every frame request).
    void (*check)(int n, const Client::Result& r);
};

void ExpectFrame(const Client::Result& r) {
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GT(r.props.dataUsed, 0u);
}

const FaultCase kFaults[] = {
    {"TimeoutEvery3", {"--timeout-every", "3", "--wait-ms", "150", "--fps", "0"},
     [](int n, const Client::Result& r) {
         if (n % 3 == 0) {
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
             EXPECT_EQ(r.returned, 0u);
         } else {
             ExpectFrame(r);
         }
     }},
    {"TimeoutRun2Of3", {"--timeout-every", "3", "--timeout-run", "2", "--wait-ms", "100", "--fps", "0"},
     [](int n, const Client::Result& r) {
         if (n % 3 != 1) {
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
         } else {
             ExpectFrame(r);
         }
     }},
    {"NoFrameEvery2", {"--no-frame-every", "2", "--fps", "0"},
     [](int n, const Client::Result& r) {
         ASSERT_TRUE(r.ok);
         if (n % 2 == 0) {
             EXPECT_EQ(r.props.dataUsed, 0u);
             EXPECT_EQ(r.returned, FRAME_PROPS_SIZE);
             EXPECT_EQ(r.props.width, 1280);
         } else {
             EXPECT_TRUE(IsWholeJpeg(r.data));
         }
     }},
    {"CorruptEvery2Mjpeg", {"--corrupt-every", "2", "--fps", "0"},
     [](int n, const Client::Result& r) {
         ASSERT_TRUE(r.ok);
         EXPECT_EQ(r.returned, FRAME_PROPS_SIZE + r.props.dataUsed);
         EXPECT_EQ(IsWholeJpeg(r.data), n % 2 != 0) << "request " << n;
     }},
    {"CorruptEvery2Yuy2", {"--corrupt-every", "2", "--fps", "0", "--format", "yuy2"},
     [](int n, const Client::Result& r) {
         ASSERT_TRUE(r.ok);
         ASSERT_EQ(r.data.size(), 640u * 480u * 2u);
         // A real picture keeps its luma inside the limited range; noise does not.
         std::size_t outside = 0;
         for (std::size_t i = 0; i < r.data.size(); i += 2) outside += (r.data[i] < 16 || r.data[i] > 235);
         if (n % 2 == 0) {
             EXPECT_GT(outside, r.data.size() / 20) << "request " << n;
         } else {
             EXPECT_EQ(outside, 0u) << "request " << n;
         }
     }},
};

class DriverdFaultTest : public DriverdTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DriverdFaultTest, FaultOptionDoesWhatItSays) {
    auto driver = Start(GetParam().args);
    Client client;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(client.Open(event), 1);
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        GetParam().check(n, client.Frame());
    }
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

INSTANTIATE_TEST_SUITE_P(Faults, DriverdFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverdTest, RemovalFailsWith1617ThenTheDeviceIsGoneForAWhile) {
    auto driver = Start({"--remove-after", "3", "--removed-for", "1500", "--fps", "0"});
    {
        Client client;
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(client.Open(event), 1);
        for (int n = 1; n <= 3; ++n) EXPECT_TRUE(client.Frame().ok) << n;
        auto removed = client.Frame();
        EXPECT_FALSE(removed.ok);
        EXPECT_EQ(removed.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
        EXPECT_EQ(client.Frame().error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
        CloseHandle(event);
    }
    EXPECT_EQ(DriverProcess::Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(std::filesystem::exists(SocketPath()));

    ASSERT_TRUE(driver->WaitReady(std::chrono::seconds(20)));
    Client again;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(again.Open(event), 1);
    EXPECT_TRUE(again.Frame().ok);
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

int RawConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the driver closed the connection within the limit.
bool ClosedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

TEST_F(DriverdTest, GarbageDropsOnlyThatClient) {
    auto driver = Start({"--fps", "0"});
    Client good;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(good.Open(event), 1);
    ASSERT_TRUE(good.Frame().ok);

    struct Garbage {
        const char* what;
        Bytes bytes;
        bool driverHangsUp;  // else the client leaves mid-message
    };
    const Garbage garbage[] = {
        {"unknown kind", {9, 0, 0, 0, 0x40, 0x20, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"a COMPLETE from the client", {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"input length beyond any request", {1, 0, 0, 0, 0x4A, 0x20, 0x22, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, true},
        {"half a header, then gone", {1, 0, 0, 0, 0x40, 0x20}, false},
        {"a header promising input that never comes", {1, 0, 0, 0, 0x40, 0x20, 0x22, 0, 8, 0, 0, 0, 4, 0, 0, 0, 1}, false},
    };
    for (const auto& g : garbage) {
        SCOPED_TRACE(g.what);
        const int fd = RawConnect(SocketPath());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, g.bytes.data(), g.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(g.bytes.size()));
        if (g.driverHangsUp) {
            EXPECT_TRUE(ClosedByPeer(fd));
        }
        ::close(fd);  // the rest: the client goes away mid-message
        EXPECT_TRUE(good.Frame().ok);
    }
    Client later;
    EXPECT_TRUE(later.Valid());
    EXPECT_EQ(later.Open(event), 1);
    EXPECT_TRUE(later.Frame().ok);
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

// One frame of the synthetic scene at the given size, as a JPEG file.
Bytes PatternJpeg(const std::string& size) {
    DriverProcess driver({"--fps", "0", "--size", size});
    EXPECT_TRUE(driver.WaitReady());
    Client client;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(client.Open(event), 1);
    Bytes jpeg = client.Frame().data;
    CloseHandle(event);
    EXPECT_EQ(driver.Terminate(), 0);
    return jpeg;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

TEST_F(DriverdTest, PictureSourceIsPreparedOnceAndServedUnchanged) {
    const Bytes exact = PatternJpeg("1280x720"), small = PatternJpeg("320x180");
    ASSERT_TRUE(IsWholeJpeg(exact));
    ASSERT_TRUE(IsWholeJpeg(small));
    WriteBytes(env_.Path("exact.jpg"), exact);
    WriteBytes(env_.Path("small.jpg"), small);

    struct Case {
        std::vector<std::string> args;
        bool byteForByte;
        std::pair<int, int> size;
    };
    const Case cases[] = {
        {{"--source", env_.Path("exact.jpg")}, true, {1280, 720}},
        {{"--source", env_.Path("small.jpg"), "--size", "640x360"}, false, {640, 360}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--fps", "0"});
        auto driver = Start(args);
        Client client;
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(client.Open(event), 1);
        const Bytes first = client.Frame().data;
        if (c.byteForByte) {
            EXPECT_EQ(first, exact);
        }
        EXPECT_TRUE(IsWholeJpeg(first));
        EXPECT_EQ(JpegSize(first), c.size);
        EXPECT_EQ(client.Frame().data, first);
        CloseHandle(event);
        ExpectCleanExit(*driver);
    }
}

TEST_F(DriverdTest, VideoSourceIsServedAtTheRequestedSize) {
    // A short clip in a container OpenCV writes without external encoders.
    const std::string clip = env_.Path("clip.avi");
    {
        cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, cv::Size(320, 240));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 30; ++i) {
            cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(40 + i * 5, 90, 200 - i * 5));
            cv::circle(frame, cv::Point(40 + i * 8, 120), 30, cv::Scalar(250, 250, 250), -1);
            writer.write(frame);
        }
    }
    auto driver = Start({"--source", clip, "--size", "640x480", "--fps", "0"});
    Client client;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(client.Open(event), 1);
    for (int i = 0; i < 5; ++i) {
        const Bytes frame = client.Frame().data;
        ASSERT_TRUE(IsWholeJpeg(frame)) << i;
        EXPECT_EQ(JpegSize(frame), std::make_pair(640, 480));
    }
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

TEST_F(DriverdTest, SecondDriverIsRefusedAndAStaleSocketIsReplaced) {
    // A socket file left by a driver that died: bound once, nobody listens.
    std::filesystem::create_directories(env_.Path("run/devices"));
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);

    auto first = Start({});
    DriverProcess second({});
    EXPECT_EQ(second.Wait(), 1);
    const std::string err = second.Err();
    EXPECT_NE(err.find("another driver"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(first->Running());
    ExpectCleanExit(*first);
}

TEST_F(DriverdTest, EndsByItselfAndPrintsStats) {
    DriverProcess driver({"--fps", "0", "--frames", "4"});
    ASSERT_TRUE(driver.WaitReady());
    {
        Client client;
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(client.Open(event), 1);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(client.Frame().ok);
        CloseHandle(event);
    }
    EXPECT_EQ(driver.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(SocketPath()));

    DriverProcess timed({"--seconds", "2"});
    EXPECT_EQ(timed.Wait(), 0);
    const std::string out = timed.Out();
    EXPECT_NE(out.find("stats in=0 out=0 fps=0.0 rtt_ms="), std::string::npos) << out;
}

std::uint64_t Fnv1a64(const Bytes& data) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint8_t byte : data) hash = (hash ^ byte) * 0x100000001b3ull;
    return hash;
}

nlohmann::json PropsJson(const FrameProps& p) { return {p.type, p.dataUsed, p.width, p.height}; }

TEST_F(DriverdTest, TraceTellsWhatEachRequestBroughtAndGot) {
    const std::string tracePath = env_.Path("trace.jsonl");
    auto driver = Start({"--fps", "0", "--no-frame-every", "3", "--trace", tracePath});
    std::vector<Client::Result> results;
    {
        Client client;
        EXPECT_FALSE(client.Frame().ok);  // no stream yet
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(client.Open(event), 1);
        for (int i = 0; i < 4; ++i) results.push_back(client.Frame());
        EXPECT_TRUE(client.Close());
        CloseHandle(event);
    }
    ExpectCleanExit(*driver);
    ASSERT_EQ(results[2].props.dataUsed, 0u);

    std::vector<nlohmann::json> lines;
    for (const auto& text : TempEnv::ReadLines(tracePath)) lines.push_back(nlohmann::json::parse(text));
    ASSERT_EQ(lines.size(), 7u);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["n"], i + 1);
    const nlohmann::json nothing;
    // op, result, inputLength, header, headerMatchesSent, allZero, reply
    const std::vector<std::tuple<std::string, std::string, nlohmann::json, nlohmann::json, nlohmann::json,
                                 nlohmann::json, nlohmann::json>>
        expected = {
            {"frame", "notready", 614450, {0, 0, 0, 0}, false, true, nothing},
            {"open", "go", nothing, nothing, nothing, nothing, nothing},
            {"frame", "frame", 614450, {0, 0, 0, 0}, false, true, PropsJson(results[0].props)},
            {"frame", "frame", FRAME_PROPS_SIZE + results[0].data.size(), PropsJson(results[0].props), true, false,
             PropsJson(results[1].props)},
            {"frame", "noframe", FRAME_PROPS_SIZE + results[1].data.size(), PropsJson(results[1].props), true, false,
             PropsJson(results[2].props)},
            {"frame", "frame", FRAME_PROPS_SIZE, PropsJson(results[2].props), true, false, PropsJson(results[3].props)},
            {"close", "closed", nothing, nothing, nothing, nothing, nothing},
        };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& line = lines[i];
        SCOPED_TRACE(line.dump());
        const auto& [op, result, inputLength, header, matches, allZero, reply] = expected[i];
        EXPECT_EQ(line["op"], op);
        EXPECT_EQ(line["result"], result);
        if (op != "frame") continue;
        EXPECT_EQ(line["inputLength"], inputLength);
        EXPECT_EQ(line["header"], header);
        EXPECT_EQ(line["headerMatchesSent"], matches);
        EXPECT_EQ(line["allZero"], allZero);
        EXPECT_EQ(line["reply"], reply);
    }
    // The frame handed back is the first one served, unchanged: its hash, and a whole picture.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(results[0].data)));
    EXPECT_EQ(lines[3]["dataHash"], hash);
    EXPECT_EQ(lines[3]["picture"], nlohmann::json({1280, 720}));
    EXPECT_FALSE(lines[5].contains("dataHash"));
    EXPECT_EQ(lines[0]["conn"], lines[6]["conn"]);
}

TEST_F(DriverdTest, BadArgumentsFailWithOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--format", "yuy2", "--size", "1280x720"},
        {"--format", "h264"},
        {"--size", "12x"},
        {"--fps", "fast"},
        {"--source", "/nonexistent/picture.jpg"},
        {"--source", "/etc/hostname"},
        {"--camera-id", "1"},
        {"--timeout-every", "3", "--timeout-run", "4"},
        {"--timeout-run", "0"},
        {"--trace", "/nonexistent/folder/trace.jsonl"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        DriverProcess driver(args);
        EXPECT_NE(driver.Wait(), 0);
        const std::string err = driver.Err();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    DriverProcess yuy2({"--format", "yuy2", "--size", "1280x720"});
    EXPECT_EQ(yuy2.Wait(), 2);
}

}  // namespace
