// A picture or a video as the driver's source, served as the device's frames.

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "DriverdFixture.h"

namespace {

using driverdtest::Bytes;
using driverdtest::Client;
using driverdtest::DriverdTest;
using driverdtest::DriverProcess;
using driverdtest::IsWholeJpeg;
using driverdtest::JpegSize;

// One frame of the synthetic scene at the given size, as a JPEG file.
Bytes PatternJpeg(const std::string& size) {
    DriverProcess driver({"--fps", "0", "--size", size});
    EXPECT_TRUE(driver.WaitReady());
    Client client;
    // Auto-reset and initially unsignalled, so each signal releases a single wait.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(client.Open(event), 1);
    Bytes jpeg = client.Frame().data;
    CloseHandle(event);
    // The driver has exited before the JPEG is returned, so two calls in a row run one driver
    // after the other.
    EXPECT_EQ(driver.Terminate(), 0);
    return jpeg;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    // Binary mode keeps Windows from expanding 0x0A bytes inside the JPEG. The temporary stream
    // closes at the end of this statement, so the file is complete before a driver opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

TEST_F(DriverdTest, PictureSourceIsPreparedOnceAndServedUnchanged) {
    const Bytes exact = PatternJpeg("1280x720"), small = PatternJpeg("320x180");
    // The EXPECTs in PatternJpeg do not stop the test, so a broken picture is caught here before
    // it becomes the input.
    ASSERT_TRUE(IsWholeJpeg(exact));
    ASSERT_TRUE(IsWholeJpeg(small));
    WriteBytes(env_.Path("exact.jpg"), exact);
    WriteBytes(env_.Path("small.jpg"), small);

    struct Case {
        std::vector<std::string> args;
        bool byteForByte;
        std::pair<int, int> size;
    };
    // The first picture already has the expected 1280x720 and must come back byte for byte. The
    // second is doubled from 320x180 to 640x360, so only its size and wholeness can be checked.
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
        // A second fetch must repeat the first one's bytes, for the scaled picture too.
        EXPECT_EQ(client.Frame().data, first);
        CloseHandle(event);
        ExpectCleanExit(*driver);
    }
}

TEST_F(DriverdTest, VideoSourceIsServedAtTheRequestedSize) {
    // A short clip in a container OpenCV writes without external encoders.
    const std::string clip = env_.Path("clip.avi");
    {
        // The inner scope destroys the writer, which finishes the AVI before the driver reads it.
        cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, cv::Size(320, 240));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 30; ++i) {
            // Mat takes rows before columns, the reverse of cv::Size. At i = 29 the colour is
            // (185, 90, 55) and the circle's centre is x = 272, so values stay within a byte and
            // the circle within the picture.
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
        // Stops at the first broken frame, before its size is read.
        ASSERT_TRUE(IsWholeJpeg(frame)) << i;
        EXPECT_EQ(JpegSize(frame), std::make_pair(640, 480));
    }
    CloseHandle(event);
    ExpectCleanExit(*driver);
}

}  // namespace
