// DecodeFrame / EncodeFrame on a real plug-in object: frame bytes in and
// out, the restart interval carried from decoding to encoding, and the lines
// that reach the real logger.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "JpegEdits.h"
#include "JpegStream.h"
#include "base/ByteBuffer.h"
#include "pipeline/JpegCodec.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/JpegWriter.h"
#include "support/TempEnv.h"

// Sanitizer run-times reserve terabytes of address space up front, so a
// limit on it cannot stand for a limit on memory there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CODEC_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// The test for __has_feature is nested because a compiler that lacks it could not parse the call,
// even behind a defined() in the same condition.
#define CODEC_TEST_SANITIZED 1
#endif
#endif

namespace {

// Releases like the process thread does, whatever the frame type.
struct Bytes {
    // Stays null until a call hands out a buffer, and the tests of refused calls rely on that to
    // see that nothing was handed out.
    std::uint8_t* ptr = nullptr;
    std::uint32_t size = 0;

    // Declaring the copy constructor, even as deleted, removes the implicit default one, so it is
    // asked for here. Copies are forbidden because two owners would free the same buffer twice.
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { FreeBytes(&ptr); }
};

// Every test works on one real plug-in object and one log. Decode and Encode pass plain vectors
// and matrices to the plug-in's methods, and the expected log lines are built with DecodeLine and
// EncodeLine.
class FrameCodecTest : public ::testing::Test {
protected:
    // Reads the log from its start on each call, so the result grows over a test. That is why many
    // tests collect their expected lines in a loop and compare once at the end, which checks the
    // order and the number of lines too.
    std::vector<std::string> Log() const { return LogEntries(env.LogFile()); }
    // The method name follows the text without a space, as in "ERROR failed to decode
    // jpeg(SmartCameraPlugin::DecodeFrame)".
    static std::string DecodeLine(const std::string& text) {
        return "ERROR " + text + "(SmartCameraPlugin::DecodeFrame)";
    }
    static std::string EncodeLine(const std::string& text) {
        return "ERROR " + text + "(SmartCameraPlugin::EncodeFrame)";
    }

    // frameData is handed over in a buffer of exactly its length, so a read
    // beyond dataUsed shows in the sanitizer build.
    bool Decode(const std::vector<std::uint8_t>& frame, Bytes& picture, std::int32_t type, std::int32_t width,
                std::int32_t height) {
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[frame.size() + 1]);
        // The data pointer of an empty vector may be null, and memcpy must not be given a null
        // pointer even for zero bytes.
        if (!frame.empty()) std::memcpy(exact.get(), frame.data(), frame.size());
        // The interval goes into the plug-in's own field. Tests read it there after decoding and
        // hand it to Encode for the same frame.
        return plugin.DecodeFrame(exact.get(), &picture.ptr, type, width, height,
                                  static_cast<std::uint32_t>(frame.size()), &plugin.jpegRestartInterval);
    }
    // No row stride is passed on, so the rows of bgr must follow each other without gaps, as they
    // do in a matrix created whole. Encode puts a new pointer in frame, so a test that uses the
    // same Bytes again frees the old buffer first.
    bool Encode(const cv::Mat& bgr, Bytes& frame, std::int32_t type, std::uint32_t restartInterval) {
        return plugin.EncodeFrame(bgr.data, &frame.ptr, type, bgr.cols, bgr.rows, restartInterval, &frame.size);
    }

    // Declared before the plug-in, so it is constructed first and destroyed last, and the plug-in
    // object lives entirely inside this environment.
    TempEnv env;
    SmartCameraPlugin plugin;
};

// Builds the YUY2 frame independently of the code under test. The width must be even, since two
// neighbouring pixels share one U and one V.
std::vector<std::uint8_t> Yuy2Of(const cv::Mat& bgr) {
    cv::Mat yuy2(bgr.rows, bgr.cols, CV_8UC2);
    // Packed like a camera would: Y0 U Y1 V from the BT.601 formulas.
    for (int y = 0; y < bgr.rows; ++y) {
        // Each step takes two pixels, 6 bytes of BGR, and writes 4 bytes of YUY2, which is why the
        // output offset is x * 2.
        for (int x = 0; x < bgr.cols; x += 2) {
            const auto* p = bgr.ptr<cv::Vec3b>(y) + x;
            auto* out = yuy2.ptr<std::uint8_t>(y) + x * 2;
            // Pixels are stored as B, G, R, so c[2] is red. The constant 0x1080 adds the offset 16
            // and one half for rounding: black gives 4224 >> 8 = 16, white gives (220 * 255 +
            // 4224) >> 8 = 235.
            const auto luma = [](const cv::Vec3b& c) {
                return static_cast<std::uint8_t>((66 * c[2] + 129 * c[1] + 25 * c[0] + 0x1080) >> 8);
            };
            // Colour is taken from the rounded mean of the two pixels. With 0x8080, the offset 128
            // and one half, the sums below stay positive before the shift: pure blue gives U =
            // 61456 >> 8 = 240, and its opposite, yellow, gives 4336 >> 8 = 16.
            const int b = (p[0][0] + p[1][0] + 1) / 2, g = (p[0][1] + p[1][1] + 1) / 2, r = (p[0][2] + p[1][2] + 1) / 2;
            out[0] = luma(p[0]);
            out[1] = static_cast<std::uint8_t>((112 * b - 74 * g - 38 * r + 0x8080) >> 8);
            out[2] = luma(p[1]);
            out[3] = static_cast<std::uint8_t>((112 * r - 94 * g - 18 * b + 0x8080) >> 8);
        }
    }
    // datastart to dataend covers the whole picture because the matrix was allocated in one piece.
    return std::vector<std::uint8_t>(yuy2.datastart, yuy2.dataend);
}

// OpenCV's own conversion serves as the reference for decoding. The const_cast is needed because a
// matrix header takes a writable pointer; the bytes are just read, and the result has memory of
// its own.
cv::Mat Yuy2ToBgr(const std::vector<std::uint8_t>& yuy2, int width, int height) {
    cv::Mat bgr;
    cv::cvtColor(cv::Mat(height, width, CV_8UC2, const_cast<std::uint8_t*>(yuy2.data())), bgr,
                 cv::COLOR_YUV2BGR_YUY2);
    return bgr;
}

TEST_F(FrameCodecTest, Yuy2RoundTripKeepsSizesAndPicture) {
    const cv::Mat original = TestPicture(640, 480);
    const std::vector<std::uint8_t> frame = Yuy2Of(original);
    ASSERT_EQ(frame.size(), 640u * 480u * 2u);
    const std::uint32_t intervalBefore = plugin.jpegRestartInterval;

    Bytes picture;
    ASSERT_TRUE(Decode(frame, picture, FRAME_TYPE_YUY2, 640, 480));
    ASSERT_NE(picture.ptr, nullptr);
    // The matrix borrows the decoded buffer without copying it, so picture has to outlive it.
    const cv::Mat decoded(480, 640, CV_8UC3, picture.ptr);
    // NORM_INF is the largest difference of any single byte, so 0 means the pictures are
    // identical.
    EXPECT_EQ(cv::norm(decoded, Yuy2ToBgr(frame, 640, 480), cv::NORM_INF), 0.0);
    EXPECT_EQ(plugin.jpegRestartInterval, intervalBefore);  // YUY2 leaves it alone

    Bytes encoded;
    ASSERT_TRUE(Encode(decoded, encoded, FRAME_TYPE_YUY2, 0));
    ASSERT_EQ(encoded.size, 640u * 480u * 2u);
    // Packing the unpacked frame again gives back nearly the camera's bytes.
    const cv::Mat again(480, 640, CV_8UC2, encoded.ptr);
    const cv::Mat source(480, 640, CV_8UC2, const_cast<std::uint8_t*>(frame.data()));
    // Both conversions round, so the bytes cannot be expected to match exactly; no single one may
    // be off by more than 3.
    EXPECT_LE(cv::norm(again, source, cv::NORM_INF), 3.0);
    EXPECT_TRUE(Log().empty());
}

// The packer's working memory is kept from one frame to the next: every
// frame of a run of sizes packs exactly as it would on a fresh object, and
// nothing of an earlier (larger or smaller) frame shows. The bytes are
// libyuv's ARGBToYUY2 of the BGRA form.
TEST_F(FrameCodecTest, Yuy2PackingIsTheSameWhateverCameBefore) {
    // The run shrinks, grows and returns to a size seen before. 1280x240 has as many pixels as
    // 640x480 but rows twice as long, so a row length kept from an earlier frame would show even
    // where the amount of memory is the same.
    const std::pair<int, int> sizes[] = {{640, 480}, {320, 240}, {640, 480}, {2, 1}, {1280, 240}, {640, 480}};
    for (const auto& [width, height] : sizes) {
        const cv::Mat picture = TestPicture(width, height);
        Bytes kept;
        ASSERT_TRUE(Encode(picture, kept, FRAME_TYPE_YUY2, 0)) << width << "x" << height;
        // A new object for each size has no earlier frame behind it, which makes its output the
        // measure for the long-lived one.
        SmartCameraPlugin fresh;
        Bytes alone;
        ASSERT_TRUE(fresh.EncodeFrame(picture.data, &alone.ptr, FRAME_TYPE_YUY2, width, height, 0, &alone.size));
        ASSERT_EQ(kept.size, alone.size);
        EXPECT_EQ(std::memcmp(kept.ptr, alone.ptr, kept.size), 0) << width << "x" << height;
        cv::Mat bgra;
        cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA);
        std::vector<std::uint8_t> reference(static_cast<std::size_t>(width) * height * 2);
        // libyuv names the format by its little-endian word, so its ARGB lies in memory as B, G,
        // R, A, the order COLOR_BGR2BGRA produces. The strides are 4 bytes per pixel going in and
        // 2 coming out.
        ASSERT_EQ(libyuv::ARGBToYUY2(bgra.data, width * 4, reference.data(), width * 2, width, height), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(kept.ptr, kept.ptr + kept.size), reference) << width << "x" << height;
    }
    EXPECT_TRUE(Log().empty());
}

TEST_F(FrameCodecTest, Yuy2PacksPlainColoursToLimitedRange) {
    struct Case {
        cv::Scalar bgr;
        std::uint8_t expected[4];
    };
    // Grey colours carry neutral chroma, 128, and limited range puts black at 16 and white at 235.
    // The four bytes are Y, U, Y, V.
    const Case cases[] = {
        {cv::Scalar(255, 255, 255), {235, 128, 235, 128}},
        {cv::Scalar(0, 0, 0), {16, 128, 16, 128}},
    };
    for (const Case& c : cases) {
        const cv::Mat plain(48, 64, CV_8UC3, c.bgr);
        Bytes frame;
        ASSERT_TRUE(Encode(plain, frame, FRAME_TYPE_YUY2, 0));
        ASSERT_EQ(frame.size, 64u * 48u * 2u);
        for (std::uint32_t i = 0; i < frame.size; ++i) {
            // A wrong packing would be wrong in thousands of places, so the first bad byte ends
            // the test.
            ASSERT_EQ(frame.ptr[i], c.expected[i % 4]) << "byte " << i;
        }
    }
}

TEST_F(FrameCodecTest, ShortYuy2FrameDecodesWithTheMissingRowsFromZeroBytes) {
    const std::vector<std::uint8_t> full = Yuy2Of(TestPicture(64, 48));
    // Keeps 30 full rows of 128 bytes and 10 bytes of the next, 3850 of 6144. The cut lies inside
    // a row and inside a group of four bytes, so filling up by whole rows or whole pixel pairs
    // would not give the expected picture.
    const std::vector<std::uint8_t> shortFrame(full.begin(), full.begin() + 64 * 2 * 30 + 10);
    std::vector<std::uint8_t> padded = shortFrame;
    // The reference is the same short frame filled up with zeros. Zero bytes are not black in
    // YUY2, where neutral chroma is 128, so a decoder that left the missing rows black would fail
    // the comparison.
    padded.resize(full.size(), 0);

    Bytes picture;
    ASSERT_TRUE(Decode(shortFrame, picture, FRAME_TYPE_YUY2, 64, 48));
    EXPECT_EQ(cv::norm(cv::Mat(48, 64, CV_8UC3, picture.ptr), Yuy2ToBgr(padded, 64, 48), cv::NORM_INF), 0.0);
    EXPECT_TRUE(Log().empty());
}

TEST_F(FrameCodecTest, Yuy2FrameLargerThanItsSizeIsRefused) {
    std::vector<std::uint8_t> frame = Yuy2Of(TestPicture(64, 48));
    // One byte too many, 6145 for a 64x48 frame of 6144, is enough for a refusal, while a frame
    // that is too short is accepted.
    frame.push_back(0);
    Bytes picture;
    EXPECT_FALSE(Decode(frame, picture, FRAME_TYPE_YUY2, 64, 48));
    EXPECT_EQ(picture.ptr, nullptr);
    EXPECT_EQ(Log(), std::vector<std::string>{DecodeLine("failed to memcpy when decoding")});
}

// The interval of the decoded frame is what the encoder of the same frame
// writes: 40 stays 40, none stays none (not the 80 the object starts with).
TEST_F(FrameCodecTest, MjpegRestartIntervalTravelsFromDecodeToEncode) {
    const cv::Mat original = TestPicture(640, 480);
    // Pins the starting value, so that the 40 and the 0 seen below are known to come from the
    // decoded frames.
    ASSERT_EQ(plugin.jpegRestartInterval, 80u);
    // 40 comes first, so the frame without restart markers has to overwrite an interval left by
    // its predecessor.
    for (const int interval : {40, 0}) {
        SCOPED_TRACE(interval);
        Bytes picture;
        ASSERT_TRUE(Decode(OpenCvJpeg(original, interval), picture, FRAME_TYPE_MJPG, 640, 480));
        EXPECT_EQ(plugin.jpegRestartInterval, static_cast<std::uint32_t>(interval));
        const cv::Mat decoded(480, 640, CV_8UC3, picture.ptr);
        // JPEG loses detail, so the picture is compared by its signal-to-noise ratio in decibels
        // instead of by bytes.
        EXPECT_GT(cv::PSNR(decoded, original), 30.0);

        Bytes frame;
        ASSERT_TRUE(Encode(decoded, frame, FRAME_TYPE_MJPG, plugin.jpegRestartInterval));
        const JpegStream s = ReadJpegStream(frame.ptr, frame.size);
        ASSERT_TRUE(s.valid);
        EXPECT_EQ(s.length, frame.size);
        EXPECT_EQ(s.frameMarker, 0xC0);
        // Without an interval the stream must carry no DRI segment at all, which the reader
        // reports as -1, not as 0.
        EXPECT_EQ(s.restartInterval, interval == 0 ? -1 : interval);
        // A 640x480 picture has 40 * 30 = 1200 blocks of 16x16 pixels. An interval of 40 cuts them
        // into 30 pieces, with 29 markers between them and none after the last.
        EXPECT_EQ(s.restartMarkers, interval == 0 ? 0 : 1200 / interval - 1);
    }
    EXPECT_TRUE(Log().empty());
}

TEST_F(FrameCodecTest, MjpegThatCannotBeUsedIsNotDecoded) {
    const std::vector<std::uint8_t> jpeg = OpenCvJpeg(TestPicture(320, 240), 16);
    const std::string text = "not a picture";
    // The same stream declaring 30000x30000 in its frame header: refused
    // before the decoder would allocate gigabytes for it.
    std::vector<std::uint8_t> huge = jpeg;
    // Looks for the baseline frame header, FF C0, after the SOI. Its height is at offsets 5 and 6
    // and its width at 7 and 8, high byte first; 30000 becomes 0x75 0x30. The bound keeps these
    // writes inside the stream.
    for (std::size_t i = 2; i + 9 < huge.size(); ++i) {
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = 30000 >> 8, huge[i + 6] = 30000 & 0xFF;
            huge[i + 7] = 30000 >> 8, huge[i + 8] = 30000 & 0xFF;
            break;
        }
    }
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::int32_t width, height;
        std::string line;
    };
    // The first three streams have a readable header with the wrong size, and the line names the
    // size found there; in the other three no size can be read.
    const std::vector<Case> cases = {
        {"smaller than the frame", jpeg, 640, 480, "jpeg size differs from frame size: 320x240"},
        {"larger than the frame", jpeg, 320, 120, "jpeg size differs from frame size: 320x240"},
        {"declaring a huge picture", huge, 320, 240, "jpeg size differs from frame size: 30000x30000"},
        {"not JPEG", std::vector<std::uint8_t>(text.begin(), text.end()), 320, 240, "failed to decode jpeg"},
        {"cut inside the header", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 30), 320, 240,
         "failed to decode jpeg"},
        {"empty", {}, 320, 240, "failed to decode jpeg"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The good stream was written with interval 16, so if a refused frame stored its interval
        // before the size check, the field would no longer read 80.
        plugin.jpegRestartInterval = 80;
        Bytes picture;
        EXPECT_FALSE(Decode(c.bytes, picture, FRAME_TYPE_MJPG, c.width, c.height));
        EXPECT_EQ(picture.ptr, nullptr);
        EXPECT_EQ(plugin.jpegRestartInterval, 80u);
        expected.push_back(DecodeLine(c.line));
    }
    // One comparison covers the texts, their order and that each refused frame logs exactly one
    // line.
    EXPECT_EQ(Log(), expected);
}

// Junk between two header segments is skipped by the library with a
// warning; a frame that carries it decodes exactly like the clean stream.
TEST_F(FrameCodecTest, MjpegWithJunkBetweenSegmentsDecodesLikeTheCleanFrame) {
    const testjpeg::JpegSpec specs[] = {
        {.width = 640, .height = 480},
        {.width = 640, .height = 480, .restartInterval = 40},
        {.width = 640, .height = 480, .progressive = true},
    };
    for (const testjpeg::JpegSpec& spec : specs) {
        const std::vector<std::uint8_t> clean = testjpeg::Jpeg(spec);
        // The clean frame goes through the same decoder, so the comparison below can ask for
        // identical bytes although JPEG is lossy.
        Bytes reference;
        ASSERT_TRUE(Decode(clean, reference, FRAME_TYPE_MJPG, 640, 480));
        for (const auto& [name, junk] : jpegedit::JunkKinds()) {
            SCOPED_TRACE(testing::Message() << name << (spec.progressive ? ", progressive" : "")
                                            << ", restart " << spec.restartInterval);
            for (const auto& frame : {jpegedit::WithJunkBeforeFrameHeader(clean, junk),
                                      jpegedit::WithJunkBeforeEverySegment(clean, junk)}) {
                // The edit helpers return an empty stream when they cannot follow the header, and
                // this check stops such a frame from being tested as if it carried junk.
                ASSERT_GT(frame.size(), clean.size());
                // Set back before each frame, so the interval checked below must have been read
                // from this frame, past the junk, and is not left over from the one before.
                plugin.jpegRestartInterval = 80;
                Bytes picture;
                ASSERT_TRUE(Decode(frame, picture, FRAME_TYPE_MJPG, 640, 480));
                EXPECT_EQ(std::memcmp(picture.ptr, reference.ptr, 640 * 480 * 3), 0);
                EXPECT_EQ(plugin.jpegRestartInterval, spec.restartInterval);
            }
        }
    }
    EXPECT_TRUE(Log().empty());
}

// Small frames whose frame header declares 20000x20000, behind junk that a
// reader of the header markers stops at while the library reads on: a
// gigabyte of picture if anything were decoded. Baseline, progressive (the
// library keeps every coefficient of the picture) and one scan per
// component (the same).
std::vector<std::vector<std::uint8_t>> LyingFrames() {
    std::vector<std::vector<std::uint8_t>> frames;
    const testjpeg::JpegSpec specs[] = {{}, {.progressive = true}, {.scanPerComponent = true}};
    for (const testjpeg::JpegSpec& spec : specs) {
        const std::vector<std::uint8_t> lying = jpegedit::WithDeclaredSize(testjpeg::Jpeg(spec), 20000, 20000);
        for (const auto& kind : jpegedit::JunkKinds())
            frames.push_back(jpegedit::WithJunkBeforeFrameHeader(lying, kind.second));
    }
    return frames;
}

#ifndef CODEC_TEST_SANITIZED
// The virtual memory this process may still grow by from now on.
bool LimitAddressSpaceGrowth(std::uint64_t bytes) {
    // The first number in statm is the total virtual size of the process in pages, the same
    // quantity that RLIMIT_AS bounds.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return false;
    // The limit is absolute, so what is already mapped is added to the allowance. With 4096-byte
    // pages, 25000 pages mapped and 256 MB allowed it comes to 102400000 + 268435456 bytes.
    const rlim_t limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + bytes;
    // Lowers the hard limit along with the soft one, which an ordinary process cannot undo. Call
    // it in a process that is about to end, not in the test process itself.
    const rlimit r{limit, limit};
    return ::setrlimit(RLIMIT_AS, &r) == 0;
}
#endif

constexpr const char* LYING_LINE = "jpeg size differs from frame size: 20000x20000";

// A lying frame takes the size-mismatch path with the size the library
// read, as a frame of another size always did.
TEST_F(FrameCodecTest, MjpegDeclaringAnotherSizeBehindJunkIsRefusedWithItsSize) {
    std::vector<std::string> expected;
    for (const auto& frame : LyingFrames()) {
        // Guards the test data: each frame has under 2 kB, so a refusal cannot be put down to a
        // large input.
        ASSERT_LT(frame.size(), 2000u);
        plugin.jpegRestartInterval = 80;
        Bytes picture;
        EXPECT_FALSE(Decode(frame, picture, FRAME_TYPE_MJPG, 640, 480));
        EXPECT_EQ(picture.ptr, nullptr);
        EXPECT_EQ(plugin.jpegRestartInterval, 80u);
        expected.push_back(DecodeLine(LYING_LINE));
    }
    EXPECT_EQ(Log(), expected);
}

// The same frames with the process allowed to grow by 256 MB only: the
// refusal comes before the picture is allocated or decoded, so it is still
// the size-mismatch line and not a failed allocation, while an honest frame
// still decodes within the limit.
TEST_F(FrameCodecTest, MjpegDeclaringAnotherSizeIsRefusedBeforeAnythingIsAllocated) {
#ifdef CODEC_TEST_SANITIZED
    GTEST_SKIP() << "address space limits do not hold under a sanitizer";
#else
    // In this style the child process starts the test program afresh and runs this test up to the
    // EXPECT_EXIT, instead of carrying on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations in the child would not reach the parent, so the checks return the first
    // fault as text, empty when all is well, and the parent reads it from stderr.
    const auto run = [this]() -> std::string {
        // All frames are built before the limit is set, so making the test data cannot fail
        // because of it.
        const std::vector<std::vector<std::uint8_t>> frames = LyingFrames();
        const std::vector<std::uint8_t> honest =
            jpegedit::WithJunkBeforeFrameHeader(testjpeg::Jpeg({.width = 640, .height = 480}), {0x5A});
        if (!LimitAddressSpaceGrowth(std::uint64_t{256} << 20)) return "cannot limit the address space";
        // Proves that the limit works: the 1.2 GB a 20000x20000 picture needs must not be
        // available. Without this check the test could pass on a system that ignores the limit.
        std::uint8_t* probe = nullptr;
        if (AllocBytes(&probe, std::size_t{20000} * 20000 * 3)) {
            FreeBytes(&probe);
            return "the limit does not hold";
        }
        for (const auto& frame : frames) {
            Bytes picture;
            if (Decode(frame, picture, FRAME_TYPE_MJPG, 640, 480)) return "a lying frame decoded";
        }
        // An ordinary frame needs under 1 MB for its picture and has to decode, which shows that
        // the refusals above do not come from a process out of memory.
        Bytes picture;
        if (!Decode(honest, picture, FRAME_TYPE_MJPG, 640, 480)) return "an honest frame failed under the limit";
        const std::vector<std::string> log = Log();
        // The honest frame logs nothing, so there must be exactly as many lines as lying frames.
        if (log.size() != frames.size()) return "expected one line per lying frame";
        for (const std::string& line : log)
            if (line != DecodeLine(LYING_LINE)) return "line: " + line;
        return "";
    };
    // The child has to end with code 0 and print "fault: none"; any other text appears in the
    // failure message. _Exit leaves without running destructors or exit handlers, so the output is
    // flushed by hand before it.
    EXPECT_EXIT(
        {
            const std::string fault = run();
            std::fprintf(stderr, "fault: %s\n", fault.empty() ? "none" : fault.c_str());
            std::fflush(stderr);
            std::_Exit(fault.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "fault: none");
#endif
}

TEST_F(FrameCodecTest, OtherFrameTypesAreRefused) {
    const cv::Mat picture = TestPicture(64, 48);
    // The frame is a proper YUY2 frame of the right size, so the type alone can be the reason for
    // the refusal.
    const std::vector<std::uint8_t> frame = Yuy2Of(picture);
    std::vector<std::string> expected;
    for (const std::int32_t type : {2, 0, 4, -1}) {
        SCOPED_TRACE(type);
        Bytes decoded, encoded;
        EXPECT_FALSE(Decode(frame, decoded, type, 64, 48));
        EXPECT_EQ(decoded.ptr, nullptr);
        EXPECT_FALSE(Encode(picture, encoded, type, 0));
        EXPECT_EQ(encoded.ptr, nullptr);
        EXPECT_EQ(encoded.size, 0u);
        expected.push_back(DecodeLine("Wrong type for decode"));  // and no line from EncodeFrame
    }
    EXPECT_EQ(Log(), expected);
}

TEST_F(FrameCodecTest, SizesThatCannotBeAPictureAreRefused) {
    const std::vector<std::uint8_t> frame(64, 0x80);
    const std::vector<std::uint8_t> picture(64 * 3, 0x80);
    struct Case {
        std::int32_t type, width, height;
    };
    // The large sizes aim at 32-bit arithmetic: 65536 * 65536 wraps to 0, and 2147483646 * 2 is -4
    // as a signed number, so a check made on the wrapped product could let them through.
    const Case cases[] = {
        {FRAME_TYPE_YUY2, 0, 48},          {FRAME_TYPE_MJPG, 64, 0},
        {FRAME_TYPE_YUY2, -64, 48},        {FRAME_TYPE_MJPG, 64, -1},
        {FRAME_TYPE_YUY2, 65536, 65536},   {FRAME_TYPE_MJPG, 2147483646, 2},
        {FRAME_TYPE_YUY2, 63, 48},  // YUY2 pixels come in pairs
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.width << "x" << c.height);
        Bytes decoded, encoded;
        // The buffer holds just 64 bytes, so the size has to be refused before any pixel is read.
        // Unlike a wrong type, a wrong size is logged by both decoding and encoding.
        EXPECT_FALSE(plugin.DecodeFrame(frame.data(), &decoded.ptr, c.type, c.width, c.height, 64,
                                        &plugin.jpegRestartInterval));
        EXPECT_EQ(decoded.ptr, nullptr);
        EXPECT_FALSE(plugin.EncodeFrame(picture.data(), &encoded.ptr, c.type, c.width, c.height, 0, &encoded.size));
        EXPECT_EQ(encoded.ptr, nullptr);
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        expected.push_back(DecodeLine("invalid frame size for decode: " + size));
        expected.push_back(EncodeLine("invalid frame size for encode: " + size));
    }
    EXPECT_EQ(Log(), expected);
}

TEST_F(FrameCodecTest, MissingBuffersAreRefusedWithTheirLine) {
    const cv::Mat picture = TestPicture(64, 48);
    const std::vector<std::uint8_t> frame = Yuy2Of(picture);
    Bytes out;
    std::uint32_t size = 7;
    // Both decoding calls also pass null for the restart interval, yet the line names the missing
    // buffer or picture.
    EXPECT_FALSE(plugin.DecodeFrame(nullptr, &out.ptr, FRAME_TYPE_YUY2, 64, 48, 64 * 48 * 2, nullptr));
    EXPECT_FALSE(plugin.DecodeFrame(frame.data(), nullptr, FRAME_TYPE_YUY2, 64, 48, 64 * 48 * 2, nullptr));
    EXPECT_FALSE(plugin.EncodeFrame(nullptr, &out.ptr, FRAME_TYPE_MJPG, 64, 48, 0, &size));
    EXPECT_FALSE(plugin.EncodeFrame(picture.data, nullptr, FRAME_TYPE_MJPG, 64, 48, 0, &size));
    // A missing place for the size counts as missing output, with the same line as a missing place
    // for the frame.
    EXPECT_FALSE(plugin.EncodeFrame(picture.data, &out.ptr, FRAME_TYPE_YUY2, 64, 48, 0, nullptr));
    EXPECT_EQ(out.ptr, nullptr);
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         DecodeLine("buffer for decode is null"),
                         DecodeLine("picture for decode is null"),
                         EncodeLine("EncodeFrame Input is NULL"),
                         EncodeLine("EncodeFrame Output is NULL"),
                         EncodeLine("EncodeFrame Output is NULL"),
                     }));
}

// A camera frame whose picture is too detailed to go back at quality 90: a
// noise picture that the camera (like the driver stand-in) compressed harder.
cv::Mat NoisePicture(int width, int height, unsigned seed) {
    cv::Mat noise(height, width, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    return noise;
}

std::vector<std::uint8_t> CameraJpeg(const cv::Mat& bgr, int quality) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(cv::imencode(".jpg", bgr, out, {cv::IMWRITE_JPEG_QUALITY, quality}));
    return out;
}

// Calls the encoder directly at one fixed quality and without restart markers, past the quality
// steps of EncodeFrame. This gives the size and the exact bytes a frame has at that quality. The
// stream is copied before its buffer is freed.
std::vector<std::uint8_t> JpegAt(const cv::Mat& bgr, int quality) {
    std::uint8_t* buffer = nullptr;
    std::uint32_t size = 0;
    EXPECT_TRUE(EncodeJpeg(bgr.data, bgr.cols, bgr.rows, 3, JPEG_COLOR_SPACE_BGR, quality, 0, &buffer, &size));
    std::vector<std::uint8_t> out(buffer, buffer + size);
    FreeBytes(&buffer);
    return out;
}

TEST_F(FrameCodecTest, MjpegOverTheBufferIsReencodedAtALowerQualityAndLoggedOncePerRun) {
    constexpr int W = 1920, H = 1080;
    const std::string reencoded = "INFO Frame over the buffer at quality 90, re-encoded at quality ";
    // Picks out the re-encoding lines from the whole log, so their count is a running total over
    // all frames so far.
    auto overLines = [&] {
        std::vector<std::string> lines;
        for (const auto& line : Log())
            if (line.rfind(reencoded, 0) == 0) lines.push_back(line);
        return lines;
    };
    // The plain picture goes back exactly as quality 90 makes it.
    const cv::Mat plain = TestPicture(W, H);
    const std::vector<std::uint8_t> plainAt90 = JpegAt(plain, 90);
    // The test needs a picture that fits at quality 90 and, further down, noise that does not;
    // both are checked because the outcome depends on the encoder.
    ASSERT_LE(plainAt90.size(), FRAME_DATA_CAPACITY);

    struct Step {
        bool noisy;
        std::size_t linesAfter;  // lines about re-encoding so far
    };
    // Two runs of noisy frames, each logged once, with plain frames between.
    const Step steps[] = {{true, 1}, {true, 1}, {true, 1}, {false, 1}, {true, 2}, {true, 2}, {false, 2}};
    // Goes up with every frame, so each noisy frame is a different picture and the failure message
    // can name the frame.
    unsigned seed = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "frame " << seed << (step.noisy ? " noisy" : " plain"));
        const cv::Mat original = step.noisy ? NoisePicture(W, H, seed) : plain;
        ++seed;
        // Quality 15 brings the noise under the buffer size, while its decoded picture is still
        // too detailed for quality 90.
        const std::vector<std::uint8_t> camera = CameraJpeg(original, 15);
        ASSERT_LE(camera.size(), FRAME_DATA_CAPACITY) << "the camera's frame itself must fit";
        Bytes picture;
        ASSERT_TRUE(Decode(camera, picture, FRAME_TYPE_MJPG, W, H));
        const cv::Mat decoded(H, W, CV_8UC3, picture.ptr);
        if (step.noisy) {
            ASSERT_GT(JpegAt(decoded, 90).size(), FRAME_DATA_CAPACITY) << "the frame would fit at quality 90";
        }

        Bytes frame;
        // The plain picture is encoded from the original, not from its decoded copy, so the result
        // can be compared with plainAt90. Decoding the camera frame, which has no restart markers,
        // has set the interval to 0, the value JpegAt uses as well.
        ASSERT_TRUE(Encode(step.noisy ? decoded : plain, frame, FRAME_TYPE_MJPG, plugin.jpegRestartInterval));
        if (!step.noisy) {
            // Back at quality 90 within the retry period, and staying there.
            std::uint32_t plainFrames = 1;
            // Compares the complete stream, as the size alone would not prove the quality.
            auto at90 = [&] { return std::vector<std::uint8_t>(frame.ptr, frame.ptr + frame.size) == plainAt90; };
            // The frame encoded above counts as the first. If quality 90 never returns, the loop
            // stops with the count at JPEG_FULL_QUALITY_RETRY + 1 and the check after it fails.
            while (!at90() && plainFrames <= JPEG_FULL_QUALITY_RETRY) {
                EXPECT_LE(frame.size, FRAME_DATA_CAPACITY);
                FreeBytes(&frame.ptr);
                ASSERT_TRUE(Encode(plain, frame, FRAME_TYPE_MJPG, plugin.jpegRestartInterval));
                ++plainFrames;
            }
            EXPECT_LE(plainFrames, JPEG_FULL_QUALITY_RETRY) << "a frame that fits is not back at quality 90";
            // One more frame after the return to quality 90 shows that the encoder stays there and
            // does not drop back.
            FreeBytes(&frame.ptr);
            ASSERT_TRUE(Encode(plain, frame, FRAME_TYPE_MJPG, plugin.jpegRestartInterval));
        }
        EXPECT_LE(frame.size, FRAME_DATA_CAPACITY);
        const JpegStream s = ReadJpegStream(frame.ptr, frame.size);
        EXPECT_TRUE(s.valid);
        EXPECT_EQ(s.length, frame.size);
        // It decodes again to the frame's size.
        Bytes again;
        ASSERT_TRUE(Decode(std::vector<std::uint8_t>(frame.ptr, frame.ptr + frame.size), again, FRAME_TYPE_MJPG, W, H));
        if (!step.noisy) {
            // EXPECT_TRUE on the comparison keeps a failure from printing both streams byte by
            // byte.
            EXPECT_TRUE(std::vector<std::uint8_t>(frame.ptr, frame.ptr + frame.size) == plainAt90)
                << "a frame that fits did not stay at quality 90";
        }
        EXPECT_EQ(overLines().size(), step.linesAfter);
    }
    const std::vector<std::string> lines = overLines();
    for (const auto& line : lines) {
        const std::string rest = line.substr(reencoded.size());
        const std::string suffix = "(SmartCameraPlugin::EncodeFrame)";
        // Makes sure there is something in front of the suffix, so the subtraction below cannot
        // wrap.
        ASSERT_GT(rest.size(), suffix.size()) << line;
        EXPECT_EQ(rest.substr(rest.size() - suffix.size()), suffix) << line;
        // atoi stops at the bracket, so "75(SmartCameraPlugin::EncodeFrame)" gives 75.
        const int quality = std::atoi(rest.c_str());
        EXPECT_TRUE(quality == 75 || quality == 60 || quality == 45 || quality == 30 || quality == 15) << line;
    }
    // Nothing else was logged: no failure, no line per frame.
    EXPECT_EQ(Log().size(), lines.size()) << ::testing::PrintToString(Log());
}

TEST_F(FrameCodecTest, MjpegOverTheBufferAtEveryQualityComesOutWholeForTheExchangeToRefuse) {
    // So many noisy pixels that even the lowest step is over the buffer.
    const cv::Mat noise = NoisePicture(4096, 4096, 7);
    // Confirms that the noise is really too large at the lowest step; otherwise the test would
    // just repeat the one above.
    ASSERT_GT(JpegAt(noise, 15).size(), FRAME_DATA_CAPACITY);
    Bytes frame;
    // Encoding still succeeds: the size limit is not enforced here, and the caller has to compare
    // frame.size with the capacity itself.
    ASSERT_TRUE(Encode(noise, frame, FRAME_TYPE_MJPG, 0));
    EXPECT_GT(frame.size, FRAME_DATA_CAPACITY);
    // The stream handed out is the complete quality 15 result, not one cut to the buffer.
    EXPECT_TRUE(std::vector<std::uint8_t>(frame.ptr, frame.ptr + frame.size) == JpegAt(noise, 15));
    const std::vector<std::string> log = Log();
    // This outcome has its own ERROR line, and the INFO line about re-encoding does not appear
    // beside it.
    ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0].rfind("ERROR Frame over the buffer at every quality, " + std::to_string(frame.size) +
                               " bytes at quality 15(SmartCameraPlugin::EncodeFrame)",
                           0),
              0u)
        << log[0];
}

}  // namespace
