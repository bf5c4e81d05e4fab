// The device's streams as a client sees them: open, frames, close, the
// open that signals later, and pacing.

#include <chrono>

#include "DriverdFixture.h"

namespace {

using driverdtest::Bytes;
using driverdtest::Client;
using driverdtest::DriverdTest;
using driverdtest::DriverProcess;
using driverdtest::SteadyClock;
using driverdtest::kErrorNotReady;
using driverdtest::IsWholeJpeg;
using driverdtest::JpegSize;

TEST_F(DriverdTest, OpenServesFramesAndCloseEndsTheStream) {
    auto driver = Start({"--fps", "0"});
    Client client;
    ASSERT_TRUE(client.Valid());

    // Connecting alone starts no stream, so a frame asked for before Open is refused and returns
    // no bytes.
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
    // After Close the connection is still there, but requests are refused just as before Open.
    EXPECT_EQ(client.Frame().error, kErrorNotReady);
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

TEST_F(DriverdTest, OpenWaitAnswersZeroThenSignalsThePassedEvent) {
    auto driver = Start({"--open-wait", "300"});
    Client client;
    ASSERT_TRUE(client.Valid());
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // 0 means the stream is not ready yet and the event will tell when it is; 1 in the other tests
    // means it is ready at once.
    EXPECT_EQ(client.Open(event), 0);
    // The short wait shows that the event is not signalled early, since 50 ms lies well inside the
    // 300 ms asked for.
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
    // The first frame is taken before the clock starts, so the start of the stream does not count
    // in the measured time.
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
    // Unpaced frames would come in far below this bound, as 20 intervals of 50 ms make 1 second.
    EXPECT_GT(seconds, 0.7);
    EXPECT_LT(seconds, 5.0);
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

}  // namespace
