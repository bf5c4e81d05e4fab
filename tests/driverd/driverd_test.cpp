// smartcam-driverd as a real process, driven through the Win32 layer's
// device client (CreateFileW + DeviceIoControl) and a raw socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>

#include <opencv2/imgcodecs.hpp>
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
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DriverHarness.h"
#include "DriverProtocol.h"
#include "HostMessages.h"
#include "support/HostRouter.h"
#include "support/TempEnv.h"

namespace {

using driverdtest::Bytes;
using driverdtest::Client;
using driverdtest::DriverProcess;
using driverdtest::SteadyClock;

// The error a frame request gets before Open and again after Close.
constexpr DWORD kErrorNotReady = 21;

// Width and height from a JPEG's frame header; 0x0 when there is none.
std::pair<int, int> JpegSize(const Bytes& d) {
    // Starts behind the two bytes of the start-of-image marker, at the first segment.
    std::size_t i = 2;
    // The bound keeps d[i + 8], the last byte read below, inside the data. A byte other than 0xFF
    // where a marker belongs ends the search.
    while (i + 9 <= d.size() && d[i] == 0xFF) {
        const std::uint8_t marker = d[i + 1];
        // The frame headers lie in C0 to CF, but C4, C8 and CC in that range are other segments
        // and hold no picture size. In a frame header the height comes before the width, which is
        // why the later bytes are returned first: 05 00 is 5 * 256 = 1280 and 02 D0 is 2 * 256 +
        // 208 = 720.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return {d[i + 7] << 8 | d[i + 8], d[i + 5] << 8 | d[i + 6]};
        // The stored length counts its own two bytes but not the marker's two. A first segment of
        // length 16 therefore moves i from 2 to 20.
        i += 2 + (static_cast<std::size_t>(d[i + 2]) << 8 | d[i + 3]);
    }
    return {0, 0};
}

// Looks only at the start and end markers, so damage in the middle goes unnoticed. The size test
// comes first because the last two checks subtract from the size.
bool IsWholeJpeg(const Bytes& d) {
    return d.size() >= 4 && d[0] == 0xFF && d[1] == 0xD8 && d[d.size() - 2] == 0xFF && d[d.size() - 1] == 0xD9;
}

class DriverdTest : public ::testing::Test {
protected:
    // Starts the driver and waits for its socket; fails the test otherwise.
    std::unique_ptr<DriverProcess> Start(std::vector<std::string> args) {
        auto driver = std::make_unique<DriverProcess>(std::move(args));
        // An EXPECT rather than an ASSERT, because the function returns a value. The test goes on
        // with the returned driver even when it never became ready.
        EXPECT_TRUE(driver->WaitReady()) << driver->Err();
        return driver;
    }
    std::string SocketPath() const { return env_.Path("run/devices/AICamerFilter.sock"); }
    void ExpectCleanExit(DriverProcess& driver) {
        // Terminate also waits for the end, so the socket file is looked for only after the driver
        // has had its chance to remove it.
        EXPECT_EQ(driver.Terminate(), 0) << driver.Err();
        EXPECT_FALSE(std::filesystem::exists(SocketPath()));
    }

    // As a member of the fixture it outlives the drivers, which are locals of the test bodies.
    TempEnv env_;
};

TEST_F(DriverdTest, OpenServesFramesAndCloseEndsTheStream) {
    auto driver = Start({"--fps", "0"});
    Client client;
    ASSERT_TRUE(client.Valid());

    // A frame request on a connection without a stream must fail and return no bytes.
    auto early = client.Frame();
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.error, kErrorNotReady);
    EXPECT_EQ(early.returned, 0u);

    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(client.Open(event), 1);
    // From the second round on, Frame() hands back the picture it got before, so this also covers
    // requests that carry a frame.
    for (int i = 0; i < 5; ++i) {
        auto r = client.Frame();
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.props.type, FRAME_TYPE_MJPG);
        EXPECT_EQ(r.props.width, 1280);
        EXPECT_EQ(r.props.height, 720);
        // The driver returns exactly the header and the used bytes, not the whole buffer.
        EXPECT_EQ(r.returned, FRAME_PROPS_SIZE + r.props.dataUsed);
        EXPECT_LE(r.props.dataUsed, FRAME_DATA_CAPACITY);
        EXPECT_TRUE(IsWholeJpeg(r.data));
        EXPECT_EQ(JpegSize(r.data), std::make_pair(1280, 720));
    }
    EXPECT_TRUE(client.Close());
    // Close ends the stream but not the connection; the same handle gets the same refusal as
    // before Open.
    EXPECT_EQ(client.Frame().error, kErrorNotReady);
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

TEST_F(DriverdTest, OpenWaitAnswersZeroThenSignalsThePassedEvent) {
    auto driver = Start({"--open-wait", "300"});
    Client client;
    ASSERT_TRUE(client.Valid());
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The answer 0 promises a later signal on the event passed in, whereas 1 means frames can be
    // asked for at once.
    EXPECT_EQ(client.Open(event), 0);
    // Two waits pin the signal from both sides: not yet after 50 ms, since the driver was told
    // 300, but there within ten seconds.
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
    // Taken outside the measured span, so that only the gaps between running frames are timed.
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
    // Twenty gaps of 50 ms make 1 second. The lower bound catches a driver that does not pace, the
    // upper one leaves slack for load.
    EXPECT_GT(seconds, 0.7);
    EXPECT_LT(seconds, 5.0);
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

// Each fault option, observed over the first requests after the first frame.
struct FaultCase {
    // Used as the suffix of the generated test name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    std::vector<std::string> args;
    // Checks request number n (1-based, counting every frame request).
    void (*check)(int n, const Client::Result& r);
};

// A failed ASSERT returns from this helper only; the loop in the test goes on with the next
// request.
void ExpectFrame(const Client::Result& r) {
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GT(r.props.dataUsed, 0u);
}

// Each check is a lambda without captures and so converts to a function pointer. Request numbers
// start at 1 with the first frame asked for after Open.
const FaultCase kFaults[] = {
    {"TimeoutEvery3", {"--timeout-every", "3", "--wait-ms", "150", "--fps", "0"},
     [](int n, const Client::Result& r) {
         // Requests 3 and 6 of the six time out.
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
         // A run of 2 in a period of 3 hits the last two places: 2 and 3, then 5 and 6. Requests 1
         // and 4 are served.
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
         // "No frame" is a success with an empty picture, unlike a timeout, and the header still
         // carries the stream's width.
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
         // The byte count stays consistent with the header even for a damaged picture; only the
         // JPEG's start or end gives the damage away.
         EXPECT_EQ(IsWholeJpeg(r.data), n % 2 != 0) << "request " << n;
     }},
    {"CorruptEvery2Yuy2", {"--corrupt-every", "2", "--fps", "0", "--format", "yuy2"},
     [](int n, const Client::Result& r) {
         ASSERT_TRUE(r.ok);
         ASSERT_EQ(r.data.size(), 640u * 480u * 2u);
         // A real picture keeps its luma inside the limited range; noise does not.
         std::size_t outside = 0;
         // Luma sits at the even offsets of YUY2, so a 640x480 frame has 307200 samples to look
         // at.
         for (std::size_t i = 0; i < r.data.size(); i += 2) outside += (r.data[i] < 16 || r.data[i] > 235);
         if (n % 2 == 0) {
             // 614400 / 20 = 30720 samples, a tenth of all luma. Random bytes would be expected to
             // exceed it, as 36 of the 256 values lie outside 16 to 235.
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
    // Six is a multiple of both periods in the table, so each fault is seen through at least two
    // full rounds.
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
        // The block ends this client and its handle before the test looks for the device again.
        Client client;
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(client.Open(event), 1);
        for (int n = 1; n <= 3; ++n) EXPECT_TRUE(client.Frame().ok) << n;
        // The fourth request is the first one after the three allowed by --remove-after.
        auto removed = client.Frame();
        EXPECT_FALSE(removed.ok);
        EXPECT_EQ(removed.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
        EXPECT_EQ(client.Frame().error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
        CloseHandle(event);
    }
    // While the device is away its socket file is gone too, so opening it fails as for a device
    // that does not exist. This relies on the checks running within the 1500 ms.
    EXPECT_EQ(DriverProcess::Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(std::filesystem::exists(SocketPath()));

    // The process has kept running; only its device went away. A new client with its own Open is
    // needed, since the old handle stayed dead.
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
    // The zeroed address and the byte left over keep the path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // A failed connect closes the descriptor itself, so the caller owns one only when the result
    // is not -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the driver closed the connection within the limit.
bool ClosedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A closed connection counts as readable, so poll wakes for it and recv then gives 0. Silence
    // for five seconds, a received byte or an error all give false.
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

TEST_F(DriverdTest, GarbageDropsOnlyThatClient) {
    auto driver = Start({"--fps", "0"});
    Client good;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(good.Open(event), 1);
    // The good stream must be running before the first broken client arrives, as it is the witness
    // that the others do no harm.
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
        // For the incomplete messages the driver may rightly keep waiting for more, so no hang-up
        // is expected and the close below is the event under test.
        if (g.driverHangsUp) {
            EXPECT_TRUE(ClosedByPeer(fd));
        }
        ::close(fd);  // the rest: the client goes away mid-message
        // Checked in each round, so a failure is reported together with the garbage that caused
        // it.
        EXPECT_TRUE(good.Frame().ok);
    }
    // Beyond the old stream surviving, the driver must still accept new connections.
    Client later;
    EXPECT_TRUE(later.Valid());
    EXPECT_EQ(later.Open(event), 1);
    EXPECT_TRUE(later.Frame().ok);
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

// One frame of the synthetic scene at the given size, as a JPEG file.
Bytes PatternJpeg(const std::string& size) {
    // Runs a driver of its own in the test's run folder. It must be gone before the next driver
    // starts there, because a second one on the same socket is refused.
    DriverProcess driver({"--fps", "0", "--size", size});
    EXPECT_TRUE(driver.WaitReady());
    Client client;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(client.Open(event), 1);
    // The bytes are copied out before the driver ends. A failed request leaves them empty, which
    // the callers' IsWholeJpeg check catches.
    Bytes jpeg = client.Frame().data;
    CloseHandle(event);
    EXPECT_EQ(driver.Terminate(), 0);
    return jpeg;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a driver is pointed at it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

TEST_F(DriverdTest, PictureSourceIsPreparedOnceAndServedUnchanged) {
    // The two calls run one after the other, and each stops its driver before returning.
    const Bytes exact = PatternJpeg("1280x720"), small = PatternJpeg("320x180");
    ASSERT_TRUE(IsWholeJpeg(exact));
    ASSERT_TRUE(IsWholeJpeg(small));
    WriteBytes(env_.Path("exact.jpg"), exact);
    WriteBytes(env_.Path("small.jpg"), small);

    struct Case {
        std::vector<std::string> args;
        // True where the picture already has the served size and must go out as the very bytes of
        // the file. A scaled picture is encoded anew, so only its size can be foretold.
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
        // The second request must bring identical bytes, which holds if the picture is not
        // prepared differently for each frame.
        EXPECT_EQ(client.Frame().data, first);
        CloseHandle(event);
        ExpectCleanExit(*driver);
    }
}

TEST_F(DriverdTest, VideoSourceIsServedAtTheRequestedSize) {
    // A short clip in a container OpenCV writes without external encoders.
    const std::string clip = env_.Path("clip.avi");
    {
        // The writer lives in its own block because its destructor finishes the file; the driver
        // must not open the clip before that.
        cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, cv::Size(320, 240));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 30; ++i) {
            // Mat takes rows before columns, so 240, 320 matches Size(320, 240). Over the 30
            // frames the colours stay in range (40 + 29 * 5 = 185) and the circle ends at x = 272,
            // still inside the picture with its radius of 30.
            cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(40 + i * 5, 90, 200 - i * 5));
            cv::circle(frame, cv::Point(40 + i * 8, 120), 30, cv::Scalar(250, 250, 250), -1);
            writer.write(frame);
        }
    }
    auto driver = Start({"--source", clip, "--size", "640x480", "--fps", "0"});
    Client client;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(client.Open(event), 1);
    // Only the size and wholeness are checked; the clip is 320x240, so a frame of 640x480 proves
    // the scaling.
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
    // Closing a bound Unix socket leaves its file behind, which is the state a killed driver
    // leaves.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);

    auto first = Start({});
    // Built without Start, whose wait would wrongly succeed here by reaching the first driver's
    // socket.
    DriverProcess second({});
    EXPECT_EQ(second.Wait(), 1);
    // Read after Wait has seen the end, so the text is complete and its lines can be counted.
    const std::string err = second.Err();
    EXPECT_NE(err.find("another driver"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The refused driver must neither stop the first one nor take over its socket.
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
        // The fourth frame reaches the --frames limit, so the Wait below needs no signal to be
        // sent.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(client.Frame().ok);
        CloseHandle(event);
    }
    EXPECT_EQ(driver.Wait(), 0);
    // Ending by itself must clean up the socket just as ending by SIGTERM does.
    EXPECT_FALSE(std::filesystem::exists(SocketPath()));

    // No client connects in these two seconds, which is why the counts are 0. The rtt_ms value
    // itself is left open.
    DriverProcess timed({"--seconds", "2"});
    EXPECT_EQ(timed.Wait(), 0);
    const std::string out = timed.Out();
    EXPECT_NE(out.find("stats in=0 out=0 fps=0.0 rtt_ms="), std::string::npos) << out;
}

std::uint64_t Fnv1a64(const Bytes& data) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Each byte is mixed in before the multiplication, which wraps modulo 2^64. Empty data gives
    // the start value.
    for (const std::uint8_t byte : data) hash = (hash ^ byte) * 0x100000001b3ull;
    return hash;
}

// The braces build a JSON array, not an object, so the order must match the trace's header and
// reply fields: type, used bytes, width, height.
nlohmann::json PropsJson(const FrameProps& p) { return {p.type, p.dataUsed, p.width, p.height}; }

TEST_F(DriverdTest, TraceTellsWhatEachRequestBroughtAndGot) {
    const std::string tracePath = env_.Path("trace.jsonl");
    // With every third frame left out, the four requests after Open give frame, frame, no frame,
    // frame. The request refused before Open does not count towards the three.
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
    // The trace is read only after the driver has ended, so that all its lines are in the file.
    ExpectCleanExit(*driver);
    // The table below builds on the third answer being empty, so the test stops here if it is not.
    ASSERT_EQ(results[2].props.dataUsed, 0u);

    std::vector<nlohmann::json> lines;
    for (const auto& text : TempEnv::ReadLines(tracePath)) lines.push_back(nlohmann::json::parse(text));
    // One refused request, the open, four frames and the close make seven lines.
    ASSERT_EQ(lines.size(), 7u);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["n"], i + 1);
    // A JSON null. It fills columns that are not compared for open and close, and is the real
    // expected reply of the refused frame request.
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
    // Each frame row expects as input what the client got in the row before. After the empty
    // answer only the header is sent back, so that input is just FRAME_PROPS_SIZE long.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& line = lines[i];
        SCOPED_TRACE(line.dump());
        const auto& [op, result, inputLength, header, matches, allZero, reply] = expected[i];
        EXPECT_EQ(line["op"], op);
        EXPECT_EQ(line["result"], result);
        // The remaining fields are looked up only on frame lines.
        if (op != "frame") continue;
        EXPECT_EQ(line["inputLength"], inputLength);
        EXPECT_EQ(line["header"], header);
        EXPECT_EQ(line["headerMatchesSent"], matches);
        EXPECT_EQ(line["allZero"], allZero);
        EXPECT_EQ(line["reply"], reply);
    }
    // The frame handed back is the first one served, unchanged: its hash, and a whole picture.
    char hash[17];
    // Sixteen zero-padded hex digits and the terminator fill the 17 bytes exactly.
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(results[0].data)));
    // Line index 3 is the second frame after Open, the request that carries results[0] back.
    EXPECT_EQ(lines[3]["dataHash"], hash);
    EXPECT_EQ(lines[3]["picture"], nlohmann::json({1280, 720}));
    // Index 5 follows the empty answer, so there were no picture bytes to hash.
    EXPECT_FALSE(lines[5].contains("dataHash"));
    // The first and last requests came over the same connection, although a stream was opened and
    // closed between them.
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
        {"--preview", "8090"},
        {"--preview", "127.0.0.1:70000"},
        {"--preview", "127.0.0.1:80a"},
        {"--preview-token", "token.txt"},
        {"--preview", "127.0.0.1:0", "--preview-token", "/nonexistent/folder/token.txt"},
        {"--record", "/nonexistent/folder/out.mp4"},
        {"--record", "out.txt"},
        {"--snapshot", "/nonexistent/folder/snap.png"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        DriverProcess driver(args);
        // Wait comes before Err, so the error text is whole when its lines are counted.
        EXPECT_NE(driver.Wait(), 0);
        const std::string err = driver.Err();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // Pins the exact exit code for a bad combination of options; a second driver on a taken socket
    // ends with 1 instead.
    DriverProcess yuy2({"--format", "yuy2", "--size", "1280x720"});
    EXPECT_EQ(yuy2.Wait(), 2);
}

// ------------------------------------------------------------ outputs

// Solid-colour YUY2 frame: what a plug-in that replaced every pixel returns.
Bytes SolidYuy2(int width, int height, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    // YUY2 takes two bytes per pixel. The cast comes first so that the product is computed in
    // size_t.
    Bytes frame(static_cast<std::size_t>(width) * height * 2);
    // Four bytes describe two pixels: luma, u, luma, v. A 320x240 frame has 153600 bytes and so
    // 38400 such groups.
    for (std::size_t i = 0; i + 3 < frame.size(); i += 4) {
        frame[i] = y;
        frame[i + 1] = u;
        frame[i + 2] = y;
        frame[i + 3] = v;
    }
    return frame;
}

cv::Mat DecodeYuy2(const Bytes& frame, int width, int height) {
    cv::Mat bgr;
    // The Mat only wraps the frame's memory without copying it. Its constructor wants a non-const
    // pointer, but the conversion just reads from it and writes to bgr.
    cv::cvtColor(cv::Mat(height, width, CV_8UC2, const_cast<std::uint8_t*>(frame.data())), bgr,
                 cv::COLOR_YUV2BGR_YUY2);
    return bgr;
}

double MeanDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    // Taking absolute values first keeps brighter and darker pixels from cancelling out. Channel
    // means of 3, 6 and 0 give a result of 3. Both pictures must have the same size and type.
    cv::absdiff(a, b, diff);
    const cv::Scalar m = cv::mean(diff);
    return (m[0] + m[1] + m[2]) / 3.0;
}

// A client of the preview page holding the run's token as the page's own
// requests do, in its cookie.
std::unique_ptr<httplib::Client> PreviewClient(const driverdtest::PreviewAddress& address) {
    auto http = std::make_unique<httplib::Client>("127.0.0.1", address.port);
    // The cookie's name contains the port, so the address must be the one this very driver
    // printed.
    http->set_default_headers(
        {{"Cookie", "smartcam_preview_" + std::to_string(address.port) + "=" + address.token}});
    return http;
}

// Reads multipart/x-mixed-replace parts from an MJPEG URL until count
// pictures came, then hangs up.
std::vector<cv::Mat> ReadMjpeg(const driverdtest::PreviewAddress& address, const std::string& path,
                               std::size_t count) {
    auto client = PreviewClient(address);
    httplib::Client& http = *client;
    // A stream that stalls ends the request after 30 seconds, and the caller then finds too few
    // pictures.
    http.set_read_timeout(30, 0);
    std::string buffer, contentType;
    std::vector<cv::Mat> pictures;
    http.Get(
        path.c_str(),
        [&](const httplib::Response& res) {
            contentType = res.get_header_value("Content-Type");
            // Returning false gives up the request, so any status but 200 leads to an empty
            // result.
            return res.status == 200;
        },
        [&](const char* data, std::size_t length) {
            // Network chunks need not match the parts: one may end inside a header or hold several
            // pictures. Everything is gathered here and the loop takes out the complete parts.
            buffer.append(data, length);
            for (;;) {
                const auto header = buffer.find("Content-Length: ");
                const auto bodyAt = buffer.find("\r\n\r\n", header);
                if (header == std::string::npos || bodyAt == std::string::npos) break;
                // 16 is the length of "Content-Length: ". The number ends at the line break, where
                // strtoul stops.
                const std::size_t bodyLength = std::strtoul(buffer.c_str() + header + 16, nullptr, 10);
                // The 4 stands for the blank line behind the part's header. An incomplete body
                // stays in the buffer until the next chunk.
                if (buffer.size() < bodyAt + 4 + bodyLength) break;
                const std::vector<std::uint8_t> jpeg(buffer.begin() + bodyAt + 4,
                                                     buffer.begin() + bodyAt + 4 + bodyLength);
                pictures.push_back(cv::imdecode(jpeg, cv::IMREAD_COLOR));
                // Drops the part just read, so the next search finds the header of the following
                // one.
                buffer.erase(0, bodyAt + 4 + bodyLength);
            }
            // Returning false once enough pictures are there is what ends the otherwise endless
            // stream.
            return pictures.size() < count;
        });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(contentType.rfind("multipart/x-mixed-replace; boundary=", 0), 0u) << contentType;
    return pictures;
}

// out= of the last stats line; 0 before the first.
long LastOut(const std::string& out) {
    // The last match belongs to the newest stats line. From " out=28 fps=..." the number behind
    // the 5 characters is read, and atol stops at the space.
    const auto at = out.rfind(" out=");
    return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 5);
}

class DriverdOutputTest : public DriverdTest {
protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    // A returned frame far from any camera picture: bright green.
    const Bytes green_ = SolidYuy2(kWidth, kHeight, 145, 54, 34);
    // Matches green_: 320 * 240 * 2 = 153600 bytes. The header and the data must change together,
    // since the client sends the pair as it is.
    const FrameProps greenHeader_{FRAME_TYPE_YUY2, static_cast<std::uint32_t>(kWidth * kHeight * 2), kWidth, kHeight};

    // Serves frames to a plug-in stand-in that returns green_ for each,
    // until stop; keeps the last raw frame.
    void Serve(std::atomic<bool>& stop, Bytes& lastRaw) {
        Client client;
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(client.Open(event), 1);
        // The first request has nothing processed to return and sends the zeroed buffer; each
        // later one hands back green and gets the next raw frame.
        for (auto r = client.Frame();; r = client.Exchange(greenHeader_, green_)) {
            ASSERT_TRUE(r.ok) << r.error;
            // Stored before stop is looked at, so it is the very last frame the driver served.
            // There is no lock: the test may read it only after joining the thread.
            lastRaw = r.data;
            if (stop.load()) break;
        }
        CloseHandle(event);
    }
    std::string Registry() const { return env_.Path("state/registry.db"); }
};

TEST_F(DriverdOutputTest, PreviewStreamsRawAndProcessedAndReportsFigures) {
    // Port 0 lets the system choose a free port, so the real one has to be read from the printed
    // address.
    DriverProcess driver({"--format", "yuy2", "--size", "320x240", "--fps", "30", "--preview", "127.0.0.1:0"});
    ASSERT_TRUE(driver.WaitReady()) << driver.Err();
    const auto address = driverdtest::WaitForPreview(driver);
    ASSERT_GT(address.port, 0) << driver.Out();

    auto client = PreviewClient(address);
    httplib::Client& http = *client;
    const auto page = http.Get("/");
    // The result is empty when the request itself failed, so it is checked before being
    // dereferenced.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    for (const char* needle : {"/raw.mjpg", "/processed.mjpg", "/stats", "/settings"})
        EXPECT_NE(page->body.find(needle), std::string::npos) << needle;
    // No frame yet: nothing to picture.
    EXPECT_EQ(http.Get("/snapshot.png")->status, 404);

    std::atomic<bool> stop{false};
    Bytes lastRaw;
    // Both streams need a running client: without requests there are no raw frames, and without
    // returned frames nothing processed.
    std::thread plugin([&] { Serve(stop, lastRaw); });
    const auto raw = ReadMjpeg(address, "/raw.mjpg", 3);
    const auto processed = ReadMjpeg(address, "/processed.mjpg", 3);
    // The page polls once a second; two lines make sure a full second was counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const auto stats = http.Get("/stats");
    const auto snapshot = http.Get("/snapshot.png");
    stop = true;
    // Joined before any ASSERT below: leaving the test early with a joinable thread would end the
    // whole program.
    plugin.join();

    ASSERT_EQ(raw.size(), 3u);
    ASSERT_EQ(processed.size(), 3u);
    const cv::Mat green = DecodeYuy2(green_, kWidth, kHeight);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(raw[i].size(), cv::Size(kWidth, kHeight));
        ASSERT_EQ(processed[i].size(), cv::Size(kWidth, kHeight));
        // The preview pictures are JPEGs, so the returned green is compared with some tolerance.
        // The wide gap up to the 40 below makes swapped streams fail.
        EXPECT_LT(MeanDifference(processed[i], green), 6.0);
        EXPECT_GT(MeanDifference(raw[i], green), 40.0);
    }

    ASSERT_TRUE(stats);
    const auto figures = nlohmann::json::parse(stats->body);
    EXPECT_GT(figures["in"].get<int>(), 10);
    EXPECT_GT(figures["out"].get<int>(), 10);
    // The driver runs at 30 frames a second; asking for just over 10 leaves room for a slow
    // machine.
    EXPECT_GT(figures["inFps"].get<double>(), 10.0);
    EXPECT_GT(figures["outFps"].get<double>(), 10.0);
    EXPECT_GT(figures["rttMs"].get<double>(), 5.0);
    EXPECT_GE(figures["dropped"].get<int>(), 0);
    // 153600 is 320 * 240 * 2. The processed side must show the same figures, since greenHeader_
    // describes a frame of the same format and size.
    EXPECT_EQ(figures["raw"], nlohmann::json({{"type", 1}, {"width", 320}, {"height", 240}, {"bytes", 153600}}));
    EXPECT_EQ(figures["processed"], figures["raw"]);

    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->status, 200);
    const cv::Mat both =
        cv::imdecode(std::vector<std::uint8_t>(snapshot->body.begin(), snapshot->body.end()), cv::IMREAD_COLOR);
    // The snapshot places the raw frame on the left and the processed one on the right, giving
    // 640x240.
    ASSERT_EQ(both.size(), cv::Size(2 * kWidth, kHeight));
    EXPECT_LT(MeanDifference(both(cv::Rect(kWidth, 0, kWidth, kHeight)), green), 3.0);
    EXPECT_GT(MeanDifference(both(cv::Rect(0, 0, kWidth, kHeight)), green), 40.0);
    ExpectCleanExit(driver);
}

std::optional<std::pair<std::string, std::string>> StoredValue(const std::string& db, const std::string& name) {
    sqlite3* handle = nullptr;
    std::optional<std::pair<std::string, std::string>> result;
    // Opened read-only, so looking for a value cannot create the database. A missing file simply
    // gives no result.
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // The cast to text lets numbers and strings be compared in the same way by the caller.
        if (sqlite3_prepare_v2(handle, "SELECT key, CAST(value AS TEXT) FROM registry_values WHERE name = ?", -1,
                               &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            // Only the first matching row is taken. The pair holds the key's path first and the
            // value second.
            if (sqlite3_step(stmt) == SQLITE_ROW)
                result.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                               reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        }
        // Finalizing a null statement does nothing, so this is right after a failed prepare too.
        sqlite3_finalize(stmt);
    }
    // Runs after a failed open as well, since SQLite can hand out a handle that must be closed
    // even then.
    sqlite3_close(handle);
    return result;
}

TEST_F(DriverdOutputTest, PageSettingsAreCheckedThenWrittenAndAnnounced) {
    MessageLog toPlugin;
    IPCMessageRouter router(L"\\\\.\\Pipe\\iTravioAssistant");
    // The handler writes to toPlugin by reference; the log is declared before the router and so is
    // destroyed after it.
    router.RegisterLocal(0xCD0000, [&](TagIPCMessageItem& item) { toPlugin.Add(item); });
    ASSERT_TRUE(router.Start());

    DriverProcess driver({"--preview", "127.0.0.1:0"});
    ASSERT_TRUE(driver.WaitReady()) << driver.Err();
    const auto address = driverdtest::WaitForPreview(driver);
    const int port = address.port;
    ASSERT_GT(port, 0) << driver.Out();
    auto client = PreviewClient(address);
    httplib::Client& http = *client;

    const std::string picture = env_.Path("beach.jpg");
    // The setting asks only for an existing regular file, so the content does not matter.
    TempEnv::WriteFile(picture, "not really a picture, but a regular file");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"switch=2", "out of range"},
        {"background=6", "out of range"},
        {"background=-1", "out of range"},
        {"track=yes", "not a whole number"},
        {"eye=", "needs a value"},
        {"colour=1", "unknown setting"},
        {"switch=1&switch=0", "more than once"},
        {"path=/nonexistent/beach.jpg", "does not exist"},
        {"path=" + env_.Path(""), "not a regular file"},
        {"background=5", "needs a path"},
        {"", "no settings"},
        // A bad value anywhere stops the good ones before it too.
        {"eye=1&switch=7", "out of range"},
    };
    for (const auto& [body, reason] : refused) {
        SCOPED_TRACE(body);
        const auto res = http.Post("/settings", body, "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(res->body.find(reason), std::string::npos) << res->body;
        // The reply carries one reason on one line, even where a body holds several settings.
        EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 1) << res->body;
    }
    // Another site in the user's browser: a foreign Origin, or a foreign
    // name for the loopback address (a rebound DNS name), is refused.
    const std::vector<httplib::Headers> foreign = {
        {{"Origin", "http://elsewhere.example"}},
        {{"Host", "elsewhere.example:" + std::to_string(port)}},
    };
    for (const auto& headers : foreign) {
        SCOPED_TRACE(headers.begin()->second);
        // The client still sends its valid token, so the refusal comes from the foreign header
        // alone. The body is one that is accepted further down.
        const auto res = http.Post("/settings", headers, "eye=1", "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        // Reading is refused just like writing, so another site cannot learn the settings either.
        const auto read = http.Get("/settings", headers);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status, 403);
    }
    // eye=1 was sent in several refused requests, so a value found here would mean that one of
    // them was applied.
    EXPECT_FALSE(StoredValue(Registry(), "smart_camera_eye_correction"));
    // Drained first, so that a message still on its way would show up in the check below.
    router.Drain();
    EXPECT_TRUE(toPlugin.Messages().empty());

    // All five settings go in one request. The background value 5 was refused above without a path
    // and is accepted here with one.
    const auto res = http.Post("/settings", "switch=0&background=5&path=" + picture + "&track=1&eye=1",
                               "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(nlohmann::json::parse(res->body)["notified"], true);
    const std::vector<std::pair<std::string, std::string>> stored = {
        {"smart_camera_switch", "0"},
        {"smart_camera_background_replacement", "5"},
        {"smart_camera_background_image_path", picture},
        {"smart_camera_person_track", "1"},
        {"smart_camera_eye_correction", "1"}};
    for (const auto& [name, value] : stored) {
        SCOPED_TRACE(name);
        const auto found = StoredValue(Registry(), name);
        // Must hold before found is dereferenced in the next two checks.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->second, value);
        EXPECT_NE(found->first.find("\\SOFTWARE\\Kestrix\\Pelmora\\SmartCamera"), std::string::npos) << found->first;
    }
    // The message arrives on its own time after the reply, so it is waited for before the log is
    // read.
    ASSERT_TRUE(toPlugin.WaitFor(1));
    const auto messages = toPlugin.Messages();
    // Five settings changed in one request lead to a single message, not five.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].msgId, MSG_SETTINGS_CHANGED);
    EXPECT_EQ(messages[0].data, std::optional<std::string>("1"));

    const auto read = http.Get("/settings");
    ASSERT_TRUE(read);
    // Reading back gives the numbers as JSON numbers and only the path as a string.
    EXPECT_EQ(nlohmann::json::parse(read->body),
              nlohmann::json({{"switch", 0}, {"background", 5}, {"path", picture}, {"track", 1}, {"eye", 1}}));
    ExpectCleanExit(driver);
}

TEST_F(DriverdOutputTest, RecordingHoldsTheProcessedStreamAndTheSnapshotBothSides) {
    const std::string video = env_.Path("processed.mp4");
    const std::string snapshot = env_.Path("snapshot.png");
    DriverProcess driver({"--format", "yuy2", "--size", "320x240", "--fps", "30", "--record", video, "--snapshot",
                          snapshot});
    ASSERT_TRUE(driver.WaitReady()) << driver.Err();
    std::atomic<bool> stop{false};
    Bytes lastRaw;
    std::thread plugin([&] { Serve(stop, lastRaw); });
    // About a second of frames back from the plug-in.
    while (LastOut(driver.Out()) < 25 && driver.Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stopped only after 25 returned frames were reported or the driver ended, so the recording
    // has enough to check.
    stop = true;
    plugin.join();
    // The driver must have ended before its files are read. Its exit code also tells whether
    // finishing them went well.
    ASSERT_EQ(driver.Terminate(), 0) << driver.Err();

    // Read by another process: FFmpeg's decoder threads synchronise inside
    // its own libraries, out of ThreadSanitizer's sight in this one.
    const std::string read = env_.Path("read.txt");
    // Prints the frame count, rate, width, height and the largest mean deviation of any one frame
    // from the given colour. OpenCV's shape is height first, hence size[1] before size[0]. The
    // script goes to the shell in single quotes, so it must not contain any itself.
    const std::string script = "import cv2, sys\n"
                               "c = cv2.VideoCapture(sys.argv[1], cv2.CAP_FFMPEG)\n"
                               "n, worst, size = 0, 0.0, None\n"
                               "while True:\n"
                               "    ok, f = c.read()\n"
                               "    if not ok: break\n"
                               "    n += 1; size = f.shape\n"
                               "    worst = max(worst, float(abs(f.astype(int) - [int(v) for v in sys.argv[2:5]]).mean()))\n"
                               "print(n, c.get(cv2.CAP_PROP_FPS), size[1] if size else 0, size[0] if size else 0, worst)\n";
    const cv::Mat green = DecodeYuy2(green_, kWidth, kHeight);
    // One pixel stands for the whole picture, as green_ is a single colour. The order is blue,
    // green, red, the same as in the frames the script reads.
    const cv::Vec3b g = green.at<cv::Vec3b>(0, 0);
    const std::string command = "/usr/bin/python3 -c '" + script + "' " + video + " " + std::to_string(g[0]) + " " +
                                std::to_string(g[1]) + " " + std::to_string(g[2]) + " > " + read;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(read);
    int frames = 0, width = 0, height = 0;
    // Starts at the worst value, so a result that cannot be read fails the limit below instead of
    // passing as 0.
    double fps = 0, worst = 255;
    in >> frames >> fps >> width >> height >> worst;
    // Somewhat fewer than the 25 frames waited for, so a few missing at the ends do not fail the
    // test.
    EXPECT_GE(frames, 20);
    EXPECT_NEAR(fps, 30.0, 0.5);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    // Every frame is the processed one, green, give or take the encoding.
    EXPECT_LT(worst, 8.0);

    const cv::Mat both = cv::imread(snapshot, cv::IMREAD_COLOR);
    ASSERT_EQ(both.size(), cv::Size(2 * kWidth, kHeight));
    // PNG is lossless: each side is exactly the frame it shows.
    ASSERT_FALSE(lastRaw.empty());
    // Exact equality works because Serve kept the last raw frame and the thread was joined before.
    // Both sides go through the same conversion from YUY2.
    EXPECT_EQ(MeanDifference(both(cv::Rect(0, 0, kWidth, kHeight)), DecodeYuy2(lastRaw, kWidth, kHeight)), 0.0);
    EXPECT_EQ(MeanDifference(both(cv::Rect(kWidth, 0, kWidth, kHeight)), green), 0.0);
}

TEST_F(DriverdOutputTest, BusyPreviewPortFailsAtOnceWithOneLine) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one; getsockname then tells
    // which.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket stays open and listening until the end of the test, so the port is taken for the
    // driver's whole life.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // A recording is asked for as well, so the failure must stay at one line with that output
    // configured too.
    DriverProcess driver({"--preview", busy, "--record", env_.Path("out.mp4")});
    EXPECT_EQ(driver.Wait(), 1);
    const std::string err = driver.Err();
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Refused before the device existed.
    EXPECT_FALSE(std::filesystem::exists(SocketPath()));
    ::close(listener);
}

}  // namespace
