// The fault options, the device's removal and a client that breaks the
// protocol: each fails what it should and nothing else.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "DriverdFixture.h"

namespace {

using driverdtest::Bytes;
using driverdtest::Client;
using driverdtest::DriverdTest;
using driverdtest::DriverProcess;
using driverdtest::IsWholeJpeg;

// Each fault option, observed over the first requests after the first frame.
struct FaultCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> args;
    // Checks request number n (1-based, counting every frame request).
    void (*check)(int n, const Client::Result& r);
};

// The ASSERT leaves only this helper, not the calling test, so dataUsed is not looked at after a
// failure.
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
         // Of each three requests the last two time out: 1 and 4 bring a frame, 2, 3, 5 and 6 do
         // not.
         if (n % 3 != 1) {
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
         } else {
             ExpectFrame(r);
         }
     }},
    {"FailWith31After2", {"--fail-after", "2", "--fail-for", "600000", "--fail-with", "31", "--fps", "0"},
     [](int n, const Client::Result& r) {
         if (n > 2) {
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_GEN_FAILURE));
             EXPECT_EQ(r.returned, 0u);
         } else {
             ExpectFrame(r);
         }
     }},
    {"NoFrameEvery2", {"--no-frame-every", "2", "--fps", "0"},
     [](int n, const Client::Result& r) {
         ASSERT_TRUE(r.ok);
         // An exchange without a picture still succeeds; it returns the header alone, with the
         // width filled in.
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
         // In YUY2 each even byte is a luma sample, so the step of 2 skips the chroma bytes.
         for (std::size_t i = 0; i < r.data.size(); i += 2) outside += (r.data[i] < 16 || r.data[i] > 235);
         if (n % 2 == 0) {
             // The limit is 614400 / 20 = 30720 of 307200 samples, or 10 percent. Evenly spread
             // noise would put 36 of 256 values outside, about 14 percent.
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
    // Six requests cover two rounds of the every-3 faults and three rounds of the every-2 ones.
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        GetParam().check(n, client.Frame());
    }
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

INSTANTIATE_TEST_SUITE_P(Faults, DriverdFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The failures last their time from the first failed request, then frames
// are served again; the code is the one asked for.
TEST_F(DriverdTest, FailuresEndAfterTheirTime) {
    auto driver = Start({"--fail-for", "500", "--fail-with", "1167", "--fps", "0"});
    Client client;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(client.Open(event), 1);
    const auto failed = client.Frame();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, 1167u);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ExpectFrame(client.Frame());
    ExpectFrame(client.Frame());
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

TEST_F(DriverdTest, RemovalFailsWith1617ThenTheDeviceIsGoneForAWhile) {
    auto driver = Start({"--remove-after", "3", "--removed-for", "1500", "--fps", "0"});
    {
        // The inner scope closes this client's handle before the device is looked for again.
        Client client;
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(client.Open(event), 1);
        for (int n = 1; n <= 3; ++n) EXPECT_TRUE(client.Frame().ok) << n;
        auto removed = client.Frame();
        EXPECT_FALSE(removed.ok);
        EXPECT_EQ(removed.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
        // The handle stays dead: a second request on it fails in the same way as the first.
        EXPECT_EQ(client.Frame().error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
        CloseHandle(event);
    }
    EXPECT_EQ(DriverProcess::Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(std::filesystem::exists(SocketPath()));

    // The device returns after 1500 ms, well within this limit, and the same driver process serves
    // it.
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
    // The address was zeroed and one byte is held back, so the path stays terminated even if it is
    // cut.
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
    // Waits up to five seconds. A hang-up also makes the socket readable, and recv then returns 0;
    // a received byte or an error counts as not closed.
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

TEST_F(DriverdTest, GarbageDropsOnlyThatClient) {
    auto driver = Start({"--fps", "0"});
    // This client keeps its stream open through all the broken connections and is asked for a
    // frame after each.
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
        // MSG_NOSIGNAL turns a connection already closed by the driver into an error here instead
        // of a SIGPIPE that would end the test program.
        ASSERT_EQ(::send(fd, g.bytes.data(), g.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(g.bytes.size()));
        if (g.driverHangsUp) {
            EXPECT_TRUE(ClosedByPeer(fd));
        }
        ::close(fd);  // the rest: the client goes away mid-message
        EXPECT_TRUE(good.Frame().ok);
    }
    // A client that connects after all the garbage must also get a stream.
    Client later;
    EXPECT_TRUE(later.Valid());
    EXPECT_EQ(later.Open(event), 1);
    EXPECT_TRUE(later.Frame().ok);
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

}  // namespace
