// Where returned frames go: the preview page's streams, figures and
// settings, the recording and the snapshot.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <thread>

#include "DriverdFixture.h"
#include "HostMessages.h"
#include "support/HostRouter.h"

namespace {

using driverdtest::Bytes;
using driverdtest::Client;
using driverdtest::DriverdTest;
using driverdtest::DriverProcess;

// Solid-colour YUY2 frame: what a plug-in that replaced every pixel returns.
Bytes SolidYuy2(int width, int height, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    // YUY2 takes two bytes a pixel, so 320x240 gives 153600 bytes. The cast comes first so that
    // the whole product is worked out in size_t.
    Bytes frame(static_cast<std::size_t>(width) * height * 2);
    // Four bytes, Y U Y V, describe two neighbouring pixels that share one U and one V. Testing i
    // + 3 keeps the last write inside the buffer.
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
    // The inner Mat only wraps the frame's bytes, and its constructor wants a non-const pointer.
    // cvtColor reads them and writes into bgr's own memory, so the result doesn't depend on frame
    // afterwards.
    cv::cvtColor(cv::Mat(height, width, CV_8UC2, const_cast<std::uint8_t*>(frame.data())), bgr,
                 cv::COLOR_YUV2BGR_YUY2);
    return bgr;
}

double MeanDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    // cv::mean gives one average for each of the three channels, and their average is the result:
    // 0 for equal pictures, at most 255. Both pictures must have the same size and type, or
    // absdiff throws.
    const cv::Scalar m = cv::mean(diff);
    return (m[0] + m[1] + m[2]) / 3.0;
}

// A client of the preview page holding the run's token as the page's own
// requests do, in a header.
std::unique_ptr<httplib::Client> PreviewClient(const driverdtest::PreviewAddress& address) {
    auto http = std::make_unique<httplib::Client>("127.0.0.1", address.port);
    // Default headers go out with each request of this client, also when a call adds headers of
    // its own.
    http->set_default_headers(
        {{"Authorization", "Bearer " + address.token}});
    return http;
}

// Reads multipart/x-mixed-replace parts from an MJPEG URL until count
// pictures came, then hangs up.
std::vector<cv::Mat> ReadMjpeg(const driverdtest::PreviewAddress& address, const std::string& path,
                               std::size_t count) {
    auto client = PreviewClient(address);
    httplib::Client& http = *client;
    // The stream may stay quiet until a plug-in exchanges frames, so a read may wait up to 30
    // seconds.
    http.set_read_timeout(30, 0);
    std::string buffer, contentType;
    std::vector<cv::Mat> pictures;
    // The result is ignored on purpose: hanging up from the callback makes Get report an error
    // even when all the pictures came.
    http.Get(
        path.c_str(),
        [&](const httplib::Response& res) {
            contentType = res.get_header_value("Content-Type");
            // Any other status cancels the request here, so an error body is never searched for
            // pictures.
            return res.status == 200;
        },
        [&](const char* data, std::size_t length) {
            buffer.append(data, length);
            // Chunks don't follow picture borders: one may end in the middle of a JPEG or hold
            // several. The loop takes out each complete part and leaves the rest in buffer for the
            // next call.
            for (;;) {
                const auto header = buffer.find("Content-Length: ");
                // Searching from the length header finds the blank line that ends this part's
                // headers. If header is npos this search gives npos as well, and the next line
                // stops the loop.
                const auto bodyAt = buffer.find("\r\n\r\n", header);
                if (header == std::string::npos || bodyAt == std::string::npos) break;
                // 16 is the length of "Content-Length: ". The digits are complete here, because
                // the blank line after them has already arrived.
                const std::size_t bodyLength = std::strtoul(buffer.c_str() + header + 16, nullptr, 10);
                if (buffer.size() < bodyAt + 4 + bodyLength) break;
                const std::vector<std::uint8_t> jpeg(buffer.begin() + bodyAt + 4,
                                                     buffer.begin() + bodyAt + 4 + bodyLength);
                pictures.push_back(cv::imdecode(jpeg, cv::IMREAD_COLOR));
                // This drops the part with everything before it, such as the boundary line;
                // otherwise the next search would find the same header again.
                buffer.erase(0, bodyAt + 4 + bodyLength);
            }
            // The stream has no end of its own, so returning false is how the reader leaves it.
            return pictures.size() < count;
        });
    // rfind with position 0 matches only at the start, so this is a prefix check; what follows the
    // boundary= is left open.
    EXPECT_EQ(contentType.rfind("multipart/x-mixed-replace; boundary=", 0), 0u) << contentType;
    return pictures;
}

// out= of the last stats line; 0 before the first.
long LastOut(const std::string& out) {
    // The search runs from the end, so the newest line wins. The 5 skips " out=", and atol stops
    // at the first character that isn't a digit.
    const auto at = out.rfind(" out=");
    return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 5);
}

// Shared by the tests below: one small YUY2 format, a green answer that can't be mistaken for a
// camera picture, and a plug-in loop that the tests run on a second thread.
class DriverdOutputTest : public DriverdTest {
protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    // A returned frame far from any camera picture: bright green.
    const Bytes green_ = SolidYuy2(kWidth, kHeight, 145, 54, 34);
    // The byte count must agree with green_: 320 * 240 * 2 = 153600.
    const FrameProps greenHeader_{FRAME_TYPE_YUY2, static_cast<std::uint32_t>(kWidth * kHeight * 2), kWidth, kHeight};

    // Serves frames to a plug-in stand-in that returns green_ for each,
    // until stop; keeps the last raw frame.
    void Serve(std::atomic<bool>& stop, Bytes& lastRaw) {
        Client client;
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(client.Open(event), 1);
        // The first call only fetches a frame; each Exchange then returns green for the frame
        // before and fetches the next. As stop is checked after the fetch, the last raw frame is
        // kept but never answered.
        for (auto r = client.Frame();; r = client.Exchange(greenHeader_, green_)) {
            ASSERT_TRUE(r.ok) << r.error;
            // No lock guards lastRaw, so the test may read it only after joining the thread that
            // runs Serve.
            lastRaw = r.data;
            if (stop.load()) break;
        }
        CloseHandle(event);
    }
    std::string Registry() const { return env_.Path("state/registry.db"); }
};

TEST_F(DriverdOutputTest, PreviewStreamsRawAndProcessedAndReportsFigures) {
    // Port 0 lets the system pick a free port, so parallel runs don't collide; WaitForPreview
    // supplies the real one.
    DriverProcess driver({"--format", "yuy2", "--size", "320x240", "--fps", "30", "--preview", "127.0.0.1:0"});
    ASSERT_TRUE(driver.WaitReady()) << driver.Err();
    const auto address = driverdtest::WaitForPreview(driver);
    ASSERT_GT(address.port, 0) << driver.Out();

    auto client = PreviewClient(address);
    httplib::Client& http = *client;
    const auto page = http.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    for (const char* needle : {"/raw.mjpg", "/processed.mjpg", "/stats", "/settings"})
        EXPECT_NE(page->body.find(needle), std::string::npos) << needle;
    // No frame yet: nothing to picture.
    EXPECT_EQ(http.Get("/snapshot.png")->status, 404);

    std::atomic<bool> stop{false};
    Bytes lastRaw;
    // The plug-in needs its own thread because ReadMjpeg blocks until pictures arrive, and they
    // come only while frames are exchanged.
    std::thread plugin([&] { Serve(stop, lastRaw); });
    const auto raw = ReadMjpeg(address, "/raw.mjpg", 3);
    const auto processed = ReadMjpeg(address, "/processed.mjpg", 3);
    // The page polls once a second; two lines make sure a full second was counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // Both are fetched before stop is set, so the figures describe a stream that is still running.
    const auto stats = http.Get("/stats");
    const auto snapshot = http.Get("/snapshot.png");
    stop = true;
    // The join comes before the assertions below: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable would end the whole process.
    plugin.join();

    ASSERT_EQ(raw.size(), 3u);
    ASSERT_EQ(processed.size(), 3u);
    const cv::Mat green = DecodeYuy2(green_, kWidth, kHeight);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(raw[i].size(), cv::Size(kWidth, kHeight));
        ASSERT_EQ(processed[i].size(), cv::Size(kWidth, kHeight));
        // JPEG loses a little, hence the 6 levels of slack. The raw stream must be more than 40
        // away from green, so swapped streams fail both checks.
        EXPECT_LT(MeanDifference(processed[i], green), 6.0);
        EXPECT_GT(MeanDifference(raw[i], green), 40.0);
    }

    ASSERT_TRUE(stats);
    const auto figures = nlohmann::json::parse(stats->body);
    // The bounds are loose for slow machines: at 30 frames a second, the 2.2 second pause alone
    // allows about 66 frames.
    EXPECT_GT(figures["in"].get<int>(), 10);
    EXPECT_GT(figures["out"].get<int>(), 10);
    EXPECT_GT(figures["inFps"].get<double>(), 10.0);
    EXPECT_GT(figures["outFps"].get<double>(), 10.0);
    EXPECT_GT(figures["rttMs"].get<double>(), 5.0);
    EXPECT_GE(figures["dropped"].get<int>(), 0);
    EXPECT_EQ(figures["raw"], nlohmann::json({{"type", 1}, {"width", 320}, {"height", 240}, {"bytes", 153600}}));
    // Serve returns frames of the same type and size as it gets, so both descriptions must match.
    EXPECT_EQ(figures["processed"], figures["raw"]);

    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->status, 200);
    const cv::Mat both =
        cv::imdecode(std::vector<std::uint8_t>(snapshot->body.begin(), snapshot->body.end()), cv::IMREAD_COLOR);
    ASSERT_EQ(both.size(), cv::Size(2 * kWidth, kHeight));
    // The snapshot is 640x240 with raw on the left and processed on the right. PNG adds no loss,
    // so the bound is tighter than for the streams.
    EXPECT_LT(MeanDifference(both(cv::Rect(kWidth, 0, kWidth, kHeight)), green), 3.0);
    EXPECT_GT(MeanDifference(both(cv::Rect(0, 0, kWidth, kHeight)), green), 40.0);
    ExpectCleanExit(driver);
}

// Looks into the driver's database directly, not through its page, and returns the key and the
// value as text. A file, table or row that isn't there gives an empty result.
std::optional<std::pair<std::string, std::string>> StoredValue(const std::string& db, const std::string& name) {
    sqlite3* handle = nullptr;
    std::optional<std::pair<std::string, std::string>> result;
    // Opening read-only never creates the file, so a check made before the first write leaves no
    // empty database behind.
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT key, CAST(value AS TEXT) FROM registry_values WHERE name = ?", -1,
                               &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            // emplace copies both texts into strings, which must happen before finalize frees
            // SQLite's own buffers.
            if (sqlite3_step(stmt) == SQLITE_ROW)
                result.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                               reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        }
        sqlite3_finalize(stmt);
    }
    // A failed open can still leave a handle to release, so close stands outside the if; closing a
    // null handle does nothing.
    sqlite3_close(handle);
    return result;
}

TEST_F(DriverdOutputTest, PageSettingsAreCheckedThenWrittenAndAnnounced) {
    // Declared before the router, so it is destroyed after it: the router's handler holds a
    // reference to this log.
    MessageLog toPlugin;
    IPCMessageRouter router(L"\\\\.\\Pipe\\iTravioAssistant");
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
    // The settings check asks for a regular file and not for a readable picture, so this text is
    // accepted further down.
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
        EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 1) << res->body;
    }
    // Another site in the user's browser: a foreign Origin, or a foreign
    // name for the loopback address (a rebound DNS name), is refused.
    const std::vector<httplib::Headers> foreign = {
        {{"Origin", "http://elsewhere.example"}},
        {{"Host", "elsewhere.example:" + std::to_string(port)}},
    };
    // The client still sends a valid token, so the 403 is owed to the foreign header alone.
    // Reading the settings must be refused just like writing them.
    for (const auto& headers : foreign) {
        SCOPED_TRACE(headers.begin()->second);
        const auto res = http.Post("/settings", headers, "eye=1", "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        const auto read = http.Get("/settings", headers);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status, 403);
    }
    // Eye correction is what the mixed body and the foreign posts tried to set to 1, so a stored
    // value would mean that one of them got through.
    EXPECT_FALSE(StoredValue(Registry(), "smart_camera_eye_correction"));
    router.Drain();
    EXPECT_TRUE(toPlugin.Messages().empty());

    // All five settings go in one request; background 5 is valid here because a path comes with
    // it.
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
        ASSERT_TRUE(found);
        EXPECT_EQ(found->second, value);
        // Only part of the key is compared, so whatever root stands before it doesn't matter.
        EXPECT_NE(found->first.find("\\SOFTWARE\\Kestrix\\Pelmora\\SmartCamera"), std::string::npos) << found->first;
    }
    ASSERT_TRUE(toPlugin.WaitFor(1));
    const auto messages = toPlugin.Messages();
    // Five settings changed in one request must give a single message, not one for each.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].msgId, MSG_SETTINGS_CHANGED);
    EXPECT_EQ(messages[0].data, std::optional<std::string>("1"));

    const auto read = http.Get("/settings");
    ASSERT_TRUE(read);
    // The whole object is compared, so a missing or an extra field fails too. Numbers come back as
    // numbers, though StoredValue reads them as text.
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
    // The plug-in stops before the driver does; otherwise an exchange could fail in Serve just
    // because the driver had gone.
    stop = true;
    plugin.join();
    // The files are opened only after the driver has ended with 0, since an MP4 can't be read
    // until its index is written at the close.
    ASSERT_EQ(driver.Terminate(), 0) << driver.Err();

    // Read by another process: FFmpeg's decoder threads synchronise inside
    // its own libraries, out of ThreadSanitizer's sight in this one.
    const std::string read = env_.Path("read.txt");
    // The script is passed to the shell in single quotes, so it must not contain one itself. It
    // prints frame count, rate, width, height and the largest mean difference of any frame; shape
    // holds height first, hence size[1] before size[0].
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
    // The picture is one solid colour, so a single pixel gives the blue, green and red values the
    // script compares with.
    const cv::Vec3b g = green.at<cv::Vec3b>(0, 0);
    const std::string command = "/usr/bin/python3 -c '" + script + "' " + video + " " + std::to_string(g[0]) + " " +
                                std::to_string(g[1]) + " " + std::to_string(g[2]) + " > " + read;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(read);
    int frames = 0, width = 0, height = 0;
    // If the script printed nothing, these start values stay and fail the checks: 0 frames is
    // below 20, and 255 is above 8.
    double fps = 0, worst = 255;
    in >> frames >> fps >> width >> height >> worst;
    // The wait above ends at 25 returned frames; asking for 20 leaves some slack.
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
    // The left side must be the last frame that Serve received, although no green answer was ever
    // returned for it.
    EXPECT_EQ(MeanDifference(both(cv::Rect(0, 0, kWidth, kHeight)), DecodeYuy2(lastRaw, kWidth, kHeight)), 0.0);
    EXPECT_EQ(MeanDifference(both(cv::Rect(kWidth, 0, kWidth, kHeight)), green), 0.0);
}

TEST_F(DriverdOutputTest, BusyPreviewPortFailsAtOnceWithOneLine) {
    // The test itself holds a port: binding to port 0 makes the system choose one, and getsockname
    // then tells which. The socket stays open until the driver has ended, so the address is surely
    // taken.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    // The port is kept in network byte order, so ntohs must turn it round before it is printed.
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    DriverProcess driver({"--preview", busy, "--record", env_.Path("out.mp4")});
    EXPECT_EQ(driver.Wait(), 1);
    const std::string err = driver.Err();
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    // The single line must name the cause, and nothing else may be printed beside it, although a
    // recording was asked for as well.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Refused before the device existed.
    EXPECT_FALSE(std::filesystem::exists(SocketPath()));
    ::close(listener);
}

}  // namespace
