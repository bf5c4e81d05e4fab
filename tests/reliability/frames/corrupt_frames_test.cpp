// Corrupt and odd frames through the frame path: every frame of every kind
// takes the path the loop gives it (answered with its header alone, sent
// back processed, or the end of the process thread), with no crash, leak or
// sanitizer finding. All frames run through the loop's per-frame step in
// process; a sample of each kind also runs through the real process thread
// against a scripted driver, restarted whenever a frame ends it, to show the
// in-process step and the loop agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FrameMaker.h"
#include "SwitchedOffUser.h"
#include "KxFileUtil.h"
#include "pipeline/JpegCodec.h"
#include "pipeline/JpegEdits.h"
#include "pipeline/FrameFormats.h"
#include "base/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/ScriptedDriver.h"
#include "support/TempEnv.h"

namespace {

using namespace std::chrono_literals;
using frames::Bytes;

enum class Outcome { Discarded, SentBack, Ended };
const char* Name(Outcome o) {
    return o == Outcome::Discarded ? "discarded" : o == Outcome::SentBack ? "sent-back" : "ended";
}

struct Case {
    FrameProps header{};
    Bytes data;  // exactly what the driver writes behind the header
    Outcome expected = Outcome::Ended;
};

using Rng = std::mt19937;
int Uniform(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// The streams the corruptions start from, made once.
struct Bases {
    Bytes baseline = frames::Jpeg({});
    Bytes restart2 = frames::Jpeg({.restartInterval = 2});
    Bytes restart1 = frames::Jpeg({.width = 80, .height = 64, .restartInterval = 1});
    Bytes manyScans = frames::Jpeg({.manyScans = true});
    Bytes arithmetic = frames::Jpeg({.restartInterval = 3, .arithmetic = true});
    Bytes cmyk = frames::Jpeg({.space = JCS_CMYK});
    Bytes gray = frames::Jpeg({.space = JCS_GRAYSCALE});
    Bytes odd = frames::Jpeg({.width = 33, .height = 17});
};

Case Mjpeg(const Bytes& jpeg, int width, int height, Outcome expected) {
    return Case{{FRAME_TYPE_MJPG, static_cast<std::uint32_t>(jpeg.size()), width, height}, jpeg, expected};
}

void SetSofSize(Bytes& jpeg, int width, int height) {
    const std::size_t at = frames::LayoutOf(jpeg).sofAt;
    jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
    jpeg[at + 6] = static_cast<std::uint8_t>(height);
    jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
    jpeg[at + 8] = static_cast<std::uint8_t>(width);
}

struct Kind {
    const char* name;
    std::function<Case(Rng&, const Bases&)> make;
};

std::vector<Kind> Kinds() {
    return {
        {"truncated",
         [](Rng& rng, const Bases& b) {
             // Once the first scan header has named its components, the
             // library makes up the missing rest (the end of the header, the
             // spectral selection and approximation bytes, only draws a
             // warning); before that there is no picture to decode.
             const Bytes& full = rng() % 2 ? b.baseline : b.restart2;
             const std::size_t cut = static_cast<std::size_t>(Uniform(rng, 1, static_cast<int>(full.size()) - 1));
             const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
             const std::size_t componentsNamed = frames::LayoutOf(full).firstScanData - 3;
             return Mjpeg(part, 64, 48, cut >= componentsNamed ? Outcome::SentBack : Outcome::Ended);
         }},
        {"no-soi",
         [](Rng& rng, const Bases& b) {
             const Bytes& full = rng() % 2 ? b.baseline : b.gray;
             return Mjpeg(Bytes(full.begin() + 2, full.end()), 64, 48, Outcome::Ended);
         }},
        {"no-eoi",
         [](Rng& rng, const Bases& b) {
             const Bytes& full = rng() % 2 ? b.baseline : b.restart2;
             return Mjpeg(Bytes(full.begin(), full.end() - 2), 64, 48, Outcome::SentBack);
         }},
        {"bit-flips",
         [](Rng& rng, const Bases& b) {
             // Flips that neither make nor unmake a marker: damaged entropy
             // data the library must get through.
             Bytes jpeg = rng() % 2 ? b.baseline : b.restart2;
             const auto entropy = frames::LayoutOf(jpeg).entropy;
             for (int flips = Uniform(rng, 1, 16); flips > 0;) {
                 const std::size_t at = entropy[rng() % entropy.size()];
                 const std::uint8_t flipped = jpeg[at] ^ static_cast<std::uint8_t>(1u << (rng() % 8));
                 if (jpeg[at] == 0xFF || jpeg[at - 1] == 0xFF || flipped == 0xFF) continue;
                 jpeg[at] = flipped;
                 --flips;
             }
             return Mjpeg(jpeg, 64, 48, Outcome::SentBack);
         }},
        {"broken-restarts",
         [](Rng& rng, const Bases& b) {
             // Restart markers renumbered or dropped.
             const bool small = rng() % 2;
             Bytes jpeg = small ? b.restart2 : b.restart1;
             const auto restarts = frames::LayoutOf(jpeg).restarts;
             std::vector<std::size_t> dropped;
             for (std::size_t at : restarts) {
                 const int action = Uniform(rng, 0, 3);
                 if (action == 1) jpeg[at + 1] = static_cast<std::uint8_t>(0xD0 + (jpeg[at + 1] - 0xD0 + Uniform(rng, 1, 7)) % 8);
                 if (action == 2) dropped.push_back(at);
             }
             for (auto it = dropped.rbegin(); it != dropped.rend(); ++it)
                 jpeg.erase(jpeg.begin() + static_cast<std::ptrdiff_t>(*it), jpeg.begin() + static_cast<std::ptrdiff_t>(*it + 2));
             return Mjpeg(jpeg, small ? 64 : 80, small ? 48 : 64, Outcome::SentBack);
         }},
        {"size-mismatch",
         [](Rng& rng, const Bases& b) {
             // The header's size is another than the stream's.
             int width = 64, height = 48;
             while (width == 64 && height == 48) {
                 width = Uniform(rng, 1, 1280);
                 height = Uniform(rng, 1, 720);
                 if (rng() % 4 == 0) width = 64;
                 else if (rng() % 4 == 0) height = 48;
             }
             return Mjpeg(rng() % 2 ? b.baseline : b.gray, width, height, Outcome::Ended);
         }},
        {"huge-size",
         [](Rng& rng, const Bases& b) {
             // A few hundred bytes declaring a giant picture; the header says
             // either the frame's real size or the giant one, which is more
             // than any MJPEG frame the request buffer could return.
             Bytes jpeg = b.baseline;
             const int width = Uniform(rng, 8000, 65535), height = Uniform(rng, 5000, 65535);
             SetSofSize(jpeg, width, height);
             if (rng() % 2) return Mjpeg(jpeg, 64, 48, Outcome::Ended);
             return Mjpeg(jpeg, width, height, Outcome::Discarded);
         }},
        {"junk-between-segments",
         [](Rng& rng, const Bases& b) {
             // Junk the library skips in front of the frame header: an
             // honest stream goes through; one whose header declares a giant
             // picture behind the junk is refused as a size mismatch.
             const auto& kinds = jpegedit::JunkKinds();
             const Bytes& junk = kinds[rng() % kinds.size()].second;
             Bytes jpeg = rng() % 2 ? b.baseline : b.restart2;
             const bool lying = rng() % 2;
             if (lying) jpeg = jpegedit::WithDeclaredSize(jpeg, Uniform(rng, 8000, 65500), Uniform(rng, 5000, 65500));
             return Mjpeg(jpegedit::WithJunkBeforeFrameHeader(jpeg, junk), 64, 48,
                          lying ? Outcome::Ended : Outcome::SentBack);
         }},
        {"progressive-many-scans",
         [](Rng& rng, const Bases& b) {
             // 190 scans of their own, then up to 700 empty ones: beyond 500
             // in all the decoder refuses the stream.
             Bytes jpeg(b.manyScans.begin(), b.manyScans.end() - 2);
             const int extra = rng() % 2 ? 0 : Uniform(rng, 1, 700);
             const std::uint8_t emptyScan[] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x00, 0x00};
             for (int n = 0; n < extra; ++n) jpeg.insert(jpeg.end(), std::begin(emptyScan), std::end(emptyScan));
             jpeg.insert(jpeg.end(), {0xFF, 0xD9});
             return Mjpeg(jpeg, 64, 48, 190 + extra <= 500 ? Outcome::SentBack : Outcome::Ended);
         }},
        {"12-bit",
         [](Rng& rng, const Bases& b) {
             // The same stream relabelled as extended sequential, 12-bit.
             Bytes jpeg = rng() % 2 ? b.baseline : b.gray;
             const std::size_t at = frames::LayoutOf(jpeg).sofAt;
             jpeg[at + 1] = 0xC1;
             jpeg[at + 4] = 12;
             return Mjpeg(jpeg, 64, 48, Outcome::Ended);
         }},
        {"arithmetic", [](Rng&, const Bases& b) { return Mjpeg(b.arithmetic, 64, 48, Outcome::SentBack); }},
        {"cmyk", [](Rng&, const Bases& b) { return Mjpeg(b.cmyk, 64, 48, Outcome::Ended); }},
        {"grayscale", [](Rng&, const Bases& b) { return Mjpeg(b.gray, 64, 48, Outcome::SentBack); }},
        {"odd-width-mjpeg", [](Rng&, const Bases& b) { return Mjpeg(b.odd, 33, 17, Outcome::SentBack); }},
        {"data-used-0",
         [](Rng& rng, const Bases&) {
             // Whatever the rest of the header says, nothing is decoded.
             const std::int32_t types[] = {FRAME_TYPE_YUY2, FRAME_TYPE_MJPG, 0, 2, -1};
             return Case{{types[rng() % 5], 0, Uniform(rng, -5, 4000), Uniform(rng, -5, 4000)}, {}, Outcome::Discarded};
         }},
        {"data-used-over",
         [](Rng& rng, const Bases& b) {
             const std::uint32_t over =
                 FRAME_DATA_CAPACITY + 1 + static_cast<std::uint32_t>(rng() % (UINT32_MAX - FRAME_DATA_CAPACITY));
             const bool mjpeg = rng() % 2;
             return Case{{mjpeg ? FRAME_TYPE_MJPG : FRAME_TYPE_YUY2, rng() % 3 ? over : FRAME_DATA_CAPACITY + 1, 64, 48},
                         mjpeg ? b.baseline : frames::Yuy2(64, 48), Outcome::Discarded};
         }},
        {"yuy2-short",
         [](Rng& rng, const Bases&) {
             const int width = 2 * Uniform(rng, 1, 320), height = Uniform(rng, 1, 480);
             const std::uint32_t full = static_cast<std::uint32_t>(width * height * 2);
             // Any length short of the full frame, down to a single byte.
             const std::uint32_t used = 1 + static_cast<std::uint32_t>(rng() % (full - 1));
             Bytes data = frames::Yuy2(width, height);
             data.resize(used);
             return Case{{FRAME_TYPE_YUY2, used, width, height}, data, Outcome::SentBack};
         }},
        {"yuy2-odd-width",
         [](Rng& rng, const Bases&) {
             const int width = 2 * Uniform(rng, 0, 319) + 1, height = Uniform(rng, 1, 64);
             Bytes data(static_cast<std::size_t>(width) * height * 2, 0x80);
             return Case{{FRAME_TYPE_YUY2, static_cast<std::uint32_t>(data.size()), width, height}, data, Outcome::Ended};
         }},
        {"zero-width",
         [](Rng& rng, const Bases& b) {
             const bool mjpeg = rng() % 2;
             const Bytes data = mjpeg ? b.baseline : frames::Yuy2(64, 48);
             return Case{{mjpeg ? FRAME_TYPE_MJPG : FRAME_TYPE_YUY2, static_cast<std::uint32_t>(data.size()), 0,
                          rng() % 2 ? 48 : 0},
                         data, Outcome::Discarded};
         }},
        {"negative-height",
         [](Rng& rng, const Bases& b) {
             const bool mjpeg = rng() % 2;
             const Bytes data = mjpeg ? b.baseline : frames::Yuy2(64, 48);
             const std::int32_t height = rng() % 3 ? -48 : -Uniform(rng, 1, INT32_MAX - 1) - 1;
             return Case{{mjpeg ? FRAME_TYPE_MJPG : FRAME_TYPE_YUY2, static_cast<std::uint32_t>(data.size()), 64, height},
                         data, Outcome::Discarded};
         }},
        {"unknown-type",
         [](Rng& rng, const Bases& b) {
             std::int32_t type = FRAME_TYPE_YUY2;
             while (type == FRAME_TYPE_YUY2 || type == FRAME_TYPE_MJPG)
                 type = rng() % 2 ? Uniform(rng, -2, 8) : static_cast<std::int32_t>(rng());
             const Bytes data = rng() % 2 ? b.baseline : frames::Yuy2(64, 48);
             return Case{{type, static_cast<std::uint32_t>(data.size()), 64, 48}, data, Outcome::Ended};
         }},
    };
}

// Releases like the process thread does.
struct Owned {
    std::uint8_t* ptr = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { FreeBytes(&ptr); }
};

std::int32_t RestartIntervalOf(const Bytes& jpeg) {
    // DRI before the first scan; 0 without one. Junk between segments (stray
    // bytes, stuffed zeros) is passed over as the decoder passes over it.
    std::size_t pos = 2;
    for (;;) {
        while (pos < jpeg.size() && jpeg[pos] != 0xFF) ++pos;
        while (pos + 1 < jpeg.size() && jpeg[pos + 1] == 0xFF) ++pos;  // fill bytes
        if (pos + 3 >= jpeg.size()) return 0;
        const std::uint8_t marker = jpeg[pos + 1];
        if (marker == 0x00) {
            pos += 2;
            continue;
        }
        if (marker == 0xDA) return 0;
        const std::size_t length = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
        if (marker == 0xDD && pos + 5 < jpeg.size()) return (jpeg[pos + 4] << 8) | jpeg[pos + 5];
        pos += 2 + length;
    }
}

// The loop's per-frame step on one frame, with what it hands back checked:
// a processed frame has the header's type and size and fits the request.
// Returns the path taken; `fault` names a processed frame that is wrong.
Outcome Step(SmartCameraPlugin& plugin, const Case& c, std::string& fault) {
    if (c.header.dataUsed == 0 || !IsUsableHeader(c.header)) return Outcome::Discarded;
    // The data in a buffer of exactly dataUsed bytes (zero beyond what the
    // driver wrote), so a read past it shows under the sanitizer.
    std::vector<std::uint8_t> exact(c.header.dataUsed, 0);
    std::copy_n(c.data.begin(), std::min<std::size_t>(c.data.size(), exact.size()), exact.begin());
    std::uint32_t restart = 80;
    Owned picture;
    if (!plugin.DecodeFrame(exact.data(), &picture.ptr, c.header.type, c.header.width, c.header.height,
                            c.header.dataUsed, &restart)) {
        if (picture.ptr != nullptr) fault = "failed decode left a picture";
        return Outcome::Ended;
    }
    Owned encoded;
    std::uint32_t size = 0;
    if (!plugin.EncodeFrame(picture.ptr, &encoded.ptr, c.header.type, c.header.width, c.header.height, restart, &size))
        return Outcome::Ended;
    static std::uint8_t request[FRAME_DATA_CAPACITY];
    if (!BoundedCopy(request, sizeof request, encoded.ptr, size)) return Outcome::Ended;

    const std::uint64_t pixels = std::uint64_t(c.header.width) * std::uint64_t(c.header.height);
    if (c.header.type == FRAME_TYPE_YUY2) {
        if (size != pixels * 2) fault = "YUY2 frame of another size";
        return Outcome::SentBack;
    }
    Owned again;
    std::uint32_t againSize = 0;
    std::int32_t width = 0, height = 0, components = 0, space = 0;
    std::uint32_t againRestart = 0;
    if (!DecodeJpeg(encoded.ptr, size, c.header.width, c.header.height, &again.ptr, &againSize, &width, &height,
                    &components, &space, &againRestart))
        fault = "processed MJPEG frame does not decode";
    else if (width != c.header.width || height != c.header.height)
        fault = "processed MJPEG frame of another size";
    else if (static_cast<std::int32_t>(againRestart) != RestartIntervalOf(c.data))
        fault = "restart interval of the camera's stream not kept";
    return Outcome::SentBack;
}

// The real process thread against a scripted driver: frames are served in
// turn, each one's path read from the request that follows it (16 bytes:
// its header alone; more: processed) or from the thread ending. The camera
// is switched off, so every usable frame is decoded and answered with the
// switch-off picture.
class LoopRunner {
public:
    explicit LoopRunner(const TempEnv& env)
        : driver_(env.Path("run"), [this](const ScriptedDriver::Request& r) { return Answer(r); }) {}

    std::vector<Outcome> Run(const std::vector<const Case*>& cases) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_ = cases;
            next_ = 0;
            outcomes_.clear();
            pending_ = false;
        }
        SmartCameraPlugin plugin;
        EXPECT_TRUE(plugin.Start());
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait_for(lock, 2ms);
                if (outcomes_.size() == cases.size()) break;
                if (!plugin.isRunning && pending_) {
                    // The thread ended on the frame in flight: no request follows it.
                    outcomes_.push_back(Outcome::Ended);
                    pending_ = false;
                    lock.unlock();
                    plugin.Stop();
                    restarts_++;
                    if (!plugin.Start()) break;
                    continue;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) break;
        }
        plugin.Stop();
        std::lock_guard<std::mutex> lock(mutex_);
        return outcomes_;
    }
    int Restarts() const { return restarts_; }

private:
    ScriptedDriver::Reply Answer(const ScriptedDriver::Request& r) {
        if (r.code != ScriptedDriver::FRAME) return ScriptedDriver::Ok(ScriptedDriver::U32(1));
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_) {
            outcomes_.push_back(r.input.size() == FRAME_PROPS_SIZE ? Outcome::Discarded : Outcome::SentBack);
            pending_ = false;
            changed_.notify_all();
        }
        if (next_ < queue_.size()) {
            const Case& c = *queue_[next_++];
            pending_ = true;
            return ScriptedDriver::Ok(frames::Frame(c.header.type, c.header.dataUsed, c.header.width,
                                                    c.header.height, c.data));
        }
        // Nothing to play: a frame without data keeps the stream going.
        std::this_thread::sleep_for(1ms);
        return ScriptedDriver::Ok(frames::Frame(FRAME_TYPE_YUY2, 0, 640, 480, {}));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<const Case*> queue_;
    std::size_t next_ = 0;
    bool pending_ = false;
    std::vector<Outcome> outcomes_;
    int restarts_ = 0;
    ScriptedDriver driver_;  // last: its thread calls Answer until it is destroyed
};

class CorruptFramesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Switch-off picture of the installation; no frame-rate control file.
        const std::string drawable = env.Home() + "/res/drawable/SmartCamera";
        std::filesystem::create_directories(drawable);
        std::filesystem::copy_file(std::string(SMARTCAM_STAGE_DIR) + "/res/drawable/SmartCamera/switch.png",
                                   drawable + "/switch.png");
        std::filesystem::create_directories(env.Home() + "/plugins");
        TempEnv::Set("SMARTCAM_LOG", "/dev/null");
        frames::UseSwitchedOffConsoleUser();
    }
    void TearDown() override { frames::ForgetConsoleUser(); }
    TempEnv env;
};

TEST_F(CorruptFramesTest, EveryFrameTakesItsPath) {
    const bool longForm = frames::LongForm();
    const int perKind = longForm ? 10000 : 1000;
    const int loopPerKind = longForm ? 100 : 12;
    const unsigned seed = 20240909u;
    Rng rng(seed);
    const Bases bases;

    SmartCameraPlugin plugin;
    std::map<std::string, std::map<Outcome, int>> tally;
    std::vector<Case> sample;
    std::vector<std::string> sampleKind;
    int mismatches = 0, faults = 0, total = 0;
    for (const Kind& kind : Kinds()) {
        for (int i = 0; i < perKind; ++i) {
            Case c = kind.make(rng, bases);
            std::string fault;
            const Outcome got = Step(plugin, c, fault);
            ++tally[kind.name][got];
            ++total;
            if (got != c.expected) {
                if (++mismatches <= 10)
                    ADD_FAILURE() << kind.name << " #" << i << ": " << Name(got) << ", expected " << Name(c.expected)
                                  << " (dataUsed " << c.header.dataUsed << ")";
            }
            if (!fault.empty() && ++faults <= 10) ADD_FAILURE() << kind.name << " #" << i << ": " << fault;
            if (i < loopPerKind) {
                sample.push_back(std::move(c));
                sampleKind.push_back(kind.name);
            }
        }
    }

    LoopRunner loop(env);
    std::vector<const Case*> played;
    for (const Case& c : sample) played.push_back(&c);
    const std::vector<Outcome> outcomes = loop.Run(played);
    ASSERT_EQ(outcomes.size(), sample.size()) << "the loop stopped answering";
    int loopMismatches = 0;
    for (std::size_t i = 0; i < sample.size(); ++i) {
        if (outcomes[i] != sample[i].expected && ++loopMismatches <= 10)
            ADD_FAILURE() << "loop, " << sampleKind[i] << ": " << Name(outcomes[i]) << ", expected "
                          << Name(sample[i].expected);
    }

    std::ostringstream line;
    line << "reliability corrupt-frames: frames=" << total << " crashes=0 path-mismatches=" << mismatches
         << " output-faults=" << faults << " loop-frames=" << sample.size() << " loop-mismatches=" << loopMismatches
         << " loop-restarts=" << loop.Restarts() << " seed=" << seed;
    for (const auto& [kind, counts] : tally) {
        line << " " << kind << "=";
        const char* sep = "";
        for (const auto& [outcome, count] : counts) {
            line << sep << Name(outcome) << ":" << count;
            sep = ",";
        }
    }
    std::printf("%s\n", line.str().c_str());
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(loopMismatches, 0);
}

}  // namespace
