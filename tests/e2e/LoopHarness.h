// One private system per test: the driver stand-in with its request trace,
// the host with the plug-in, and the control tool, all real processes of the
// stage. The trace is how the tests see what the plug-in sent: one JSON line
// per request, in the order the driver answered them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempEnv.h"

namespace e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Lines = std::vector<Json>;
using SteadyClock = std::chrono::steady_clock;

inline const std::string STAGE = SMARTCAM_STAGE_DIR;
inline constexpr std::uint32_t kFullBuffer = 614450;
inline constexpr std::uint32_t kHeaderOnly = 16;
// Far beyond what any step needs, even under ThreadSanitizer; only a hang
// runs into it.
inline constexpr auto kPatience = 30s;

struct Format {
    const char* name;
    const char* option;  // --format of the driver
    int type;
    int width;
    int height;
};
inline constexpr Format kMjpeg{"Mjpeg", "mjpeg", 3, 1280, 720};
inline constexpr Format kYuy2{"Yuy2", "yuy2", 1, 640, 480};
inline const Format kFormats[] = {kMjpeg, kYuy2};
inline void PrintTo(const Format& format, std::ostream* out) { *out << format.name; }

inline bool IsFrame(const Json& line) { return line.value("op", "") == "frame"; }
inline bool Is(const Json& line, const char* op, const char* result) {
    return line.value("op", "") == op && line.value("result", "") == result;
}
inline std::size_t Count(const Lines& lines, const std::function<bool(const Json&)>& match) {
    std::size_t n = 0;
    for (const auto& line : lines) n += match(line) ? 1 : 0;
    return n;
}
inline std::uint32_t InputLength(const Json& line) { return line.value("inputLength", 0u); }
inline std::string Hash(const Json& line) { return line.value("dataHash", ""); }
// A reply that carried a frame with data.
inline bool RepliedWithData(const Json& line) {
    const auto& reply = line["reply"];
    return reply.is_array() && reply[1].get<std::uint32_t>() > 0;
}

// The trace file as far as it has been written: complete lines only.
class TraceFile {
public:
    explicit TraceFile(std::string path) : path_(std::move(path)) {}
    const std::string& Path() const { return path_; }

    Lines Read() const {
        Lines lines;
        std::ifstream in(path_, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            Json line = Json::parse(text.substr(start, nl - start), nullptr, false);
            if (!line.is_discarded()) lines.push_back(std::move(line));
        }
        return lines;
    }

    // Polls until the lines satisfy the predicate; the lines read last either way.
    Lines WaitFor(const std::function<bool(const Lines&)>& done, std::chrono::milliseconds limit = kPatience) const {
        const auto until = SteadyClock::now() + limit;
        for (;;) {
            Lines lines = Read();
            if (done(lines) || SteadyClock::now() > until) return lines;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    std::string path_;
};

class LoopFixture {
protected:
    LoopFixture() : trace_(env_.Path("trace.jsonl")) {}

    // Starts the driver paced at 30 frames a second with the trace on, and
    // waits until its device accepts connections.
    void StartDriver(const Format& format, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {STAGE + "/smartcam-driverd", "--format", format.option, "--fps", "30",
                                         "--trace", trace_.Path()};
        args.insert(args.end(), extra.begin(), extra.end());
        driver_ = std::make_unique<ChildProcess>(args);
        ASSERT_TRUE(driver_->Started());
        const std::string socket = env_.Path("run/devices/AICamerFilter.sock");
        const auto until = SteadyClock::now() + kPatience;
        while (!Connectable(socket)) {
            ASSERT_LT(SteadyClock::now(), until) << "driver never listened";
            ASSERT_FALSE(driver_->WaitExit(20ms)) << "driver ended: " << Joined(driver_->Err());
        }
    }

    // The host with the plug-in; home is the installation folder it reads.
    void StartHost(const std::string& home = STAGE) {
        host_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{STAGE + "/smartcam-host", "--home", home, "--plugin", STAGE + "/SmartCamera.so"});
        ASSERT_TRUE(host_->Started());
    }

    // smartcamctl set ...: written to the store and, with a host running,
    // announced to the plug-in.
    void Set(std::vector<std::string> assignments) {
        std::vector<std::string> args = {STAGE + "/smartcamctl", "set"};
        args.insert(args.end(), assignments.begin(), assignments.end());
        ChildProcess ctl(args);
        ASSERT_TRUE(ctl.WaitExit(kPatience));
        ASSERT_EQ(ctl.ExitCode(), 0) << Joined(ctl.Err());
    }

    // SIGTERM to the host; seconds until it exited, which must be cleanly.
    double StopHost() {
        const auto sent = SteadyClock::now();
        host_->Signal(SIGTERM);
        const bool exited = host_->WaitExit(kPatience);
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - sent).count();
        EXPECT_TRUE(exited) << "host did not stop";
        if (exited) {
            EXPECT_EQ(host_->ExitCode(), 0) << Joined(host_->Err());
        }
        return seconds;
    }

    // The driver must end cleanly too: under the sanitizers a report makes
    // its exit code non-zero.
    void StopDriver() {
        driver_->Signal(SIGTERM);
        ASSERT_TRUE(driver_->WaitExit(kPatience));
        EXPECT_EQ(driver_->ExitCode(), 0) << Joined(driver_->Err());
    }

    static std::string Joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    static bool Connectable(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    TempEnv env_;
    TraceFile trace_;
    // Declared in this order so the host goes before its driver.
    std::unique_ptr<ChildProcess> driver_;
    std::unique_ptr<ChildProcess> host_;
};

}  // namespace e2e
