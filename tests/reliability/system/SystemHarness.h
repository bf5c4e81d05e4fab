// Shared parts of the whole-system reliability goals: the plug-in object in
// this process against a driver played by the test (or the driver stand-in
// as a process), resource probes of this process, frames of any type and
// size, the content check against the switch-off picture, and the figure
// line each goal prints.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <tuple>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KxFileUtil.h"
#include "linux_paths.h"
#include "pipeline/JpegCodec.h"
#include "base/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/ScriptedDriver.h"
#include "support/TempEnv.h"
#include "test_hooks.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The runtimes' own count of live heap (their headers are not installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define REL_SANITIZED 1
#else
#define REL_SANITIZED 0
#endif

namespace rel {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Driver = ScriptedDriver;
using Bytes = Driver::Bytes;
namespace fs = std::filesystem;

inline const std::string STAGE = SMARTCAM_STAGE_DIR;
inline const std::string EFFECTS = std::string(SMARTCAM_FIXTURES_DIR) + "/effects/plugins";
inline const std::wstring SID = L"S-1-22-1-1";

inline bool Long() {
    const char* v = std::getenv("SMARTCAM_RELIABILITY_LONG");
    return v != nullptr && *v != '\0' && std::string(v) != "0";
}

inline const char* BuildKind() {
#if defined(__SANITIZE_ADDRESS__)
    return "asan";
#elif defined(__SANITIZE_THREAD__)
    return "tsan";
#else
    return "plain";
#endif
}
inline constexpr bool kSanitized = REL_SANITIZED != 0;

// Counts a fast run scales down to under the sanitizers (never below the
// goal's minimum), and up to in the long form.
inline int Scaled(int plain, int sanitized, int longForm) {
    if (Long()) return longForm;
    return kSanitized ? sanitized : plain;
}

// The one line of figures a goal prints.
inline void Figures(const std::string& goal, const std::string& text) {
    std::printf("reliability %s: %s build=%s%s\n", goal.c_str(), text.c_str(), BuildKind(), Long() ? " long=1" : "");
    std::fflush(stdout);
}

// ---- resources of this process ---------------------------------------------

inline std::size_t CountEntries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

struct Resources {
    std::size_t fds = 0;
    std::size_t threads = 0;
    std::size_t heapBytes = 0;  // live heap: the allocator's own count
    std::size_t rssKb = 0;
};

inline Resources Probe() {
    Resources r;
    r.fds = CountEntries("/proc/self/fd") - 1;  // the directory being read
    r.threads = CountEntries("/proc/self/task");
#if REL_SANITIZED
    r.heapBytes = __sanitizer_get_current_allocated_bytes();
#else
    r.heapBytes = mallinfo2().uordblks;
#endif
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) r.rssKb = std::strtoul(line.c_str() + 6, nullptr, 10);
    return r;
}

// The live heap a running stream may hold above a reference taken while it
// ran: 1% and 64 KiB of noise, not a frame buffer.
inline bool HeapWithin(const Resources& r, const Resources& reference) {
    return r.heapBytes <= reference.heapBytes + reference.heapBytes / 100 + 64 * 1024;
}

// Threads end asynchronously (a device reader joins on close, but the
// kernel lists a task a moment longer): wait until the count settles. A
// probe of a running stream may also land while a frame is in flight (its
// decoded picture and encoded frame are live until the pass ends, longer
// under a sanitizer): wait for the heap to come back too. A leak stays.
// beforeEach runs before every probe: a test whose own records grow while
// frames flow empties them there, so only the plug-in's memory is waited for.
template <class BeforeEach>
inline Resources SettledProbe(const Resources& reference, BeforeEach beforeEach) {
    beforeEach();
    Resources r = Probe();
    for (int i = 0; i < 100 && (r.threads > reference.threads || r.fds > reference.fds || !HeapWithin(r, reference));
         ++i) {
        std::this_thread::sleep_for(10ms);
        beforeEach();
        r = Probe();
    }
    return r;
}

inline Resources SettledProbe(const Resources& reference) {
    return SettledProbe(reference, [] {});
}

inline std::string Growth(const Resources& base, const Resources& end) {
    char text[200];
    const double heap = base.heapBytes == 0 ? 0.0
                                            : 100.0 * (static_cast<double>(end.heapBytes) - base.heapBytes) /
                                                  static_cast<double>(base.heapBytes);
    std::snprintf(text, sizeof text, "fds=%zu->%zu threads=%zu->%zu heap=%zu->%zuKiB(%+.2f%%) rss=%zu->%zuKiB",
                  base.fds, end.fds, base.threads, end.threads, base.heapBytes / 1024, end.heapBytes / 1024, heap,
                  base.rssKb, end.rssKb);
    return text;
}

// ---- statistics -------------------------------------------------------------

struct Samples {
    std::vector<double> values;
    void Add(double v) { values.push_back(v); }
    double Max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
    double Percentile(double p) const {
        if (values.empty()) return 0;
        std::vector<double> s = values;
        std::sort(s.begin(), s.end());
        const std::size_t i = std::min(s.size() - 1, static_cast<std::size_t>(p * static_cast<double>(s.size())));
        return s[i];
    }
};

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- frames -----------------------------------------------------------------

inline Bytes Frame(std::int32_t type, std::int32_t width, std::int32_t height, const Bytes& data) {
    const FrameProps header{type, static_cast<std::uint32_t>(data.size()), width, height};
    Bytes out(sizeof header + data.size());
    std::memcpy(out.data(), &header, sizeof header);
    if (!data.empty()) std::memcpy(out.data() + sizeof header, data.data(), data.size());
    return out;
}

struct Format {
    std::int32_t type;
    std::int32_t width;
    std::int32_t height;
    bool operator<(const Format& o) const {
        return std::tie(type, width, height) < std::tie(o.type, o.width, o.height);
    }
    bool operator==(const Format& o) const = default;
    std::string Name() const {
        return std::string(type == FRAME_TYPE_YUY2 ? "yuy2 " : "mjpeg ") + std::to_string(width) + "x" +
               std::to_string(height);
    }
};

// The live picture: one flat grey the test knows, far from the switch-off
// picture, as a ready payload of the format.
inline Bytes LivePayload(const Format& f, std::uint8_t grey = 0x50) {
    if (f.type == FRAME_TYPE_YUY2) {
        Bytes b(static_cast<std::size_t>(f.width) * f.height * 2);
        for (std::size_t i = 0; i < b.size(); i += 2) {
            b[i] = grey;
            b[i + 1] = 0x80;
        }
        return b;
    }
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(f.width) * f.height * 3, grey);
    std::uint8_t* jpeg = nullptr;
    std::uint32_t size = 0;
    EXPECT_TRUE(EncodeJpeg(bgr.data(), f.width, f.height, 3, JPEG_COLOR_SPACE_BGR, 90, 0, &jpeg, &size));
    Bytes out(jpeg, jpeg + size);
    FreeBytes(&jpeg);
    return out;
}

inline std::uint64_t Fnv(const std::uint8_t* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// A returned payload as BGR; empty when it is not a picture of the format.
inline cv::Mat DecodePayload(const Format& f, const std::uint8_t* data, std::size_t size) {
    if (f.type == FRAME_TYPE_YUY2) {
        if (size != static_cast<std::size_t>(f.width) * f.height * 2) return {};
        cv::Mat yuy2(f.height, f.width, CV_8UC2, const_cast<std::uint8_t*>(data));
        cv::Mat bgr;
        cv::cvtColor(yuy2, bgr, cv::COLOR_YUV2BGR_YUY2);
        return bgr;
    }
    if (size == 0) return {};
    return cv::imdecode(cv::Mat(1, static_cast<int>(size), CV_8UC1, const_cast<std::uint8_t*>(data)),
                        cv::IMREAD_COLOR);
}

// What a returned frame shows: the switch-off picture, the live picture
// (with or without effects), or something else.
enum class Shows { SwitchOff, Live, WrongSize, Other };
inline const char* Name(Shows s) {
    switch (s) {
        case Shows::SwitchOff: return "switch-off";
        case Shows::Live: return "live";
        case Shows::WrongSize: return "wrong-size";
        default: return "other";
    }
}

// Classifies returned payloads by content; each distinct payload is decoded
// once (the switch-off frame and a flat camera frame repeat byte for byte).
class ContentCheck {
public:
    static constexpr double kSwitchOffTolerance = 20.0;

    ContentCheck() { switchOff_ = cv::imread(STAGE + "/res/drawable/SmartCamera/switch.png", cv::IMREAD_COLOR); }

    Shows Classify(const Format& f, const std::uint8_t* data, std::size_t size) {
        const std::uint64_t key = Fnv(data, size) ^ (static_cast<std::uint64_t>(f.width) << 40) ^
                                  (static_cast<std::uint64_t>(f.height) << 20) ^ static_cast<std::uint64_t>(f.type);
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = memo_.find(key); it != memo_.end()) return it->second;
        const Shows verdict = Decide(f, data, size);
        memo_[key] = verdict;
        return verdict;
    }

private:
    Shows Decide(const Format& f, const std::uint8_t* data, std::size_t size) {
        const cv::Mat got = DecodePayload(f, data, size);
        if (got.empty()) return Shows::Other;
        if (got.cols != f.width || got.rows != f.height) return Shows::WrongSize;
        cv::Mat off;
        cv::resize(switchOff_, off, got.size(), 0, 0, cv::INTER_LINEAR);
        // Mean absolute difference over the channels: the switch-off frame
        // survives its encoding closely; a camera frame (flat grey, with or
        // without effects and background) is far from it.
        cv::Mat diff;
        cv::absdiff(got, off, diff);
        const cv::Scalar d = cv::mean(diff);
        const double toOff = (d[0] + d[1] + d[2]) / 3.0;
        return toOff < kSwitchOffTolerance ? Shows::SwitchOff : Shows::Live;
    }

    cv::Mat switchOff_;
    std::mutex mutex_;
    std::map<std::uint64_t, Shows> memo_;
};

// ---- the plug-in in this process ------------------------------------------

struct Settings {
    int switchOn = 1;
    int background = 0;
    int personTrack = 0;
    int eyeCorrection = 0;
};

// Writes the console user's settings where smartcamctl writes them.
inline void Store(const Settings& s) {
    const std::wstring key = SID + SETTINGS_KEY;
    Registry::SetValue(HKEY_USERS, key, L"smart_camera_switch", s.switchOn, KEY_ALL_ACCESS);
    Registry::SetValue(HKEY_USERS, key, L"smart_camera_background_replacement", s.background, KEY_ALL_ACCESS);
    Registry::SetValue(HKEY_USERS, key, L"smart_camera_person_track", s.personTrack, KEY_ALL_ACCESS);
    Registry::SetValue(HKEY_USERS, key, L"smart_camera_eye_correction", s.eyeCorrection, KEY_ALL_ACCESS);
}

// Private folders, the console session of SID, and an installation: the
// stage's, or one whose plugins/ holds the recording effect libraries.
class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        compat::SetSessionSourceForTesting(
            [] { return std::vector<compat::SessionRecord>{{1, L"Console", WTSActive, true, 1, true}}; });
        compat::SetTokenPrivilegeForTesting(1);
        TempEnv::Set("SMARTCAM_HOME", STAGE);
    }
    void TearDown() override {
        compat::SetSessionSourceForTesting({});
        compat::SetTokenPrivilegeForTesting(-1);
    }

    void UseRecordingEffects() {
        const std::string home = env.Path("fxhome");
        fs::create_directories(fs::path(home) / "plugins");
        for (const auto& entry : fs::directory_iterator(STAGE))
            if (entry.path().filename() != "plugins")
                fs::create_symlink(entry.path(), fs::path(home) / entry.path().filename());
        for (const char* name :
             {"background_replace.so", "shadow_move.so", "eye_correction.so", "config_backgroud_replace.xml"})
            fs::create_symlink(fs::path(EFFECTS) / name, fs::path(home) / "plugins" / name);
        fs::create_symlink(fs::path(STAGE) / "plugins" / "FPSControl.xml", fs::path(home) / "plugins" / "FPSControl.xml");
        TempEnv::Set("SMARTCAM_HOME", home);
    }

    std::string RunDir() const { return env.Path("run"); }

    TempEnv env;
};

// A header-only view of a request the driver received.
struct Returned {
    FrameProps header{};
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};
inline bool ReturnedFrame(const Driver::Request& r, Returned& out) {
    if (r.code != Driver::FRAME || r.input.size() < FRAME_PROPS_SIZE) return false;
    std::memcpy(&out.header, r.input.data(), FRAME_PROPS_SIZE);
    out.data = r.input.data() + FRAME_PROPS_SIZE;
    out.size = r.input.size() - FRAME_PROPS_SIZE;
    // An all-zero header (the first request after a close) returns nothing.
    return out.size > 0 && out.header.dataUsed != 0;
}

// The camera played by the test: answers opens (at once, or "wait" and never
// signal), serves frames of the current format at an optional pace, drops
// the connection on request (a removal), and hands every returned frame to
// an observer. Lives as long as the device is present.
class Camera {
public:
    using Observer = std::function<void(const Returned&, const Format& sent)>;

    Camera(const std::string& runDir, Format format, Observer observer = {})
        : format_(format), observer_(std::move(observer)), socketPath_(runDir + "/devices/AICamerFilter.sock") {
        payload_ = LivePayload(format_);
        driver_ = std::make_unique<Driver>(runDir, [this](const Driver::Request& r) { return Answer(r); });
    }
    ~Camera() { driver_.reset(); }

    void SetFormat(const Format& f) {
        Bytes p = LivePayload(f);
        std::lock_guard<std::mutex> lock(mutex_);
        format_ = f;
        payload_ = std::move(p);
    }
    void SetOpenWaits(bool waits) { openWaits_ = waits; }
    void SetFrameDelay(std::chrono::milliseconds d) { frameDelayMs_ = static_cast<int>(d.count()); }
    // The next frame request is answered by dropping the connection, after
    // the frame delay (a removal while streaming or mid-request).
    void HangUpNextFrame() { hangUp_ = true; }

    std::uint64_t FramesServed() const { return served_; }
    std::uint64_t FramesReturned() const { return returned_; }
    std::uint64_t Opens() const { return opens_; }
    // The scripted driver keeps every request code; a soak empties that log
    // as it goes, so the heap it measures is the plug-in's.
    void ClearRequestLog() { driver_->ClearCodes(); }
    // Drops the connection of this process's driver end at once, outside any
    // request, and goes on listening: the device removed and back while no
    // request is pending (the plug-in waiting for its open event). The
    // scripted driver keeps its connection to itself, so its end is found
    // among this process's descriptors: a connected socket bound to the
    // device path.
    int DropConnection() const {
        int dropped = 0;
        DIR* d = ::opendir("/proc/self/fd");
        if (d == nullptr) return 0;
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            sockaddr_un name{};
            socklen_t len = sizeof name;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) != 0 || name.sun_family != AF_UNIX) continue;
            if (len <= offsetof(sockaddr_un, sun_path) || socketPath_ != name.sun_path) continue;
            sockaddr_un peer{};
            socklen_t peerLen = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;  // the listener
            ::shutdown(fd, SHUT_RDWR);
            ++dropped;
        }
        ::closedir(d);
        return dropped;
    }
    // Whether a frame request is being answered right now.
    bool InRequest() const { return inRequest_; }

    // Waits until at least n processed frames came back; false on time-out.
    bool WaitReturned(std::uint64_t n, std::chrono::milliseconds limit = 30s) const {
        const auto until = Clock::now() + limit;
        while (returned_ < n) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    bool WaitOpens(std::uint64_t n, std::chrono::milliseconds limit = 30s) const {
        const auto until = Clock::now() + limit;
        while (opens_ < n) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    bool WaitInRequest(std::chrono::milliseconds limit = 30s) const {
        const auto until = Clock::now() + limit;
        while (!inRequest_) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    Driver::Reply Answer(const Driver::Request& r) {
        if (r.code == Driver::OPEN) {
            ++opens_;
            return Driver::Ok(Driver::U32(openWaits_ ? 0u : 1u));
        }
        if (r.code != Driver::FRAME) return Driver::Ok();
        inRequest_ = true;
        Returned back;
        // Before this camera sent anything the plug-in can only hand back what
        // its buffer kept from an earlier run: not a frame of this camera.
        if (ReturnedFrame(r, back) && sentAny_) {
            Format sent;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                sent = lastSent_;
            }
            if (observer_) observer_(back, sent);
            ++returned_;
        }
        if (const int d = frameDelayMs_; d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
        if (hangUp_.exchange(false)) {
            inRequest_ = false;
            Driver::Reply gone;
            gone.hangUp = true;
            return gone;
        }
        Driver::Reply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reply = Driver::Ok(Frame(format_.type, format_.width, format_.height, payload_));
            lastSent_ = format_;
        }
        sentAny_ = true;
        ++served_;
        inRequest_ = false;
        return reply;
    }

    std::mutex mutex_;
    Format format_;
    Format lastSent_{};
    Bytes payload_;
    Observer observer_;
    const std::string socketPath_;
    std::atomic<bool> openWaits_{false};
    std::atomic<int> frameDelayMs_{0};
    std::atomic<bool> hangUp_{false};
    std::atomic<bool> inRequest_{false};
    std::atomic<bool> sentAny_{false};
    std::atomic<std::uint64_t> served_{0}, returned_{0}, opens_{0};
    std::unique_ptr<Driver> driver_;  // last: its thread calls Answer
};

}  // namespace rel
