// One driver per device socket, and a driver that ends by itself.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "DriverdFixture.h"

namespace {

using driverdtest::Bytes;
using driverdtest::Client;
using driverdtest::DriverdTest;
using driverdtest::DriverProcess;

TEST_F(DriverdTest, SecondDriverIsRefusedAndAStaleSocketIsReplaced) {
    // A socket file left by a driver that died: bound once, nobody listens.
    std::filesystem::create_directories(env_.Path("run/devices"));
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
    // terminated; a longer path would be cut and bind would create another file.
    std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);

    auto first = Start({});
    // Started while the first driver still holds the same device socket, so it has to exit with 1
    // instead of taking the path over as the first one took over the stale file.
    DriverProcess second({});
    EXPECT_EQ(second.Wait(), 1);
    const std::string err = second.Err();
    EXPECT_NE(err.find("another driver"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(first->Running());
    ExpectCleanExit(*first);
}

TEST_F(DriverdTest, EndsByItselfAndPrintsStats) {
    // --fps 0 leaves out the waiting for frame slots and --frames 4 matches the four exchanges
    // below, so Wait can return 0 without a Terminate.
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

    // No client connects during these two seconds, so both counters and the rate are exactly zero;
    // the text after rtt_ms= is left open.
    DriverProcess timed({"--seconds", "2"});
    EXPECT_EQ(timed.Wait(), 0);
    const std::string out = timed.Out();
    EXPECT_NE(out.find("stats in=0 out=0 fps=0.0 rtt_ms="), std::string::npos) << out;
}

}  // namespace
