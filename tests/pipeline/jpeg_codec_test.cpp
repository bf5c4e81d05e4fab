// The JPEG wrapper against real libjpeg-turbo: what it reports on decoding,
// what the encoded stream carries, and that no bad input ends the process or
// leaves anything allocated.
#include <gtest/gtest.h>

#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "pipeline/JpegCodec.h"
#include "JpegEdits.h"
#include "JpegStream.h"
#include "base/ByteBuffer.h"
#include "support/JpegWriter.h"

namespace {

struct Decoded {
    bool ok = false;
    std::uint8_t* buffer = nullptr;
    std::uint32_t size = 0;
    std::int32_t width = -1, height = -1, components = -1, colorSpace = -1;
    std::uint32_t restartInterval = 12345;

    Decoded() = default;
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
    ~Decoded() { FreeBytes(&buffer); }
    cv::Mat Picture() const { return cv::Mat(height, width, CV_8UC3, buffer); }
};

// width x height: the size the caller expects.
void Decode(const std::uint8_t* data, std::size_t size, std::int32_t width, std::int32_t height, Decoded& out) {
    out.ok = DecodeJpeg(data, static_cast<std::uint32_t>(size), width, height, &out.buffer, &out.size, &out.width,
                        &out.height, &out.components, &out.colorSpace, &out.restartInterval);
}

struct Encoded {
    bool ok = false;
    std::uint8_t* buffer = nullptr;
    std::uint32_t size = 12345;

    Encoded() = default;
    Encoded(const Encoded&) = delete;
    Encoded& operator=(const Encoded&) = delete;
    ~Encoded() { FreeBytes(&buffer); }
    JpegStream Stream() const { return ReadJpegStream(buffer, size); }
};

void Encode(const cv::Mat& bgr, std::int32_t quality, std::uint32_t restartInterval, Encoded& out) {
    out.ok = EncodeJpeg(bgr.data, bgr.cols, bgr.rows, 3, JCS_EXT_BGR, quality, restartInterval, &out.buffer,
                        &out.size);
}

double MaxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(DecodeJpeg, ColourPictureReportsItsHeaderAndMatchesAReferenceDecoder) {
    const cv::Mat original = TestPicture(1280, 720);
    for (const int interval : {40, 0}) {
        SCOPED_TRACE(interval);
        const std::vector<std::uint8_t> jpeg = OpenCvJpeg(original, interval);
        ASSERT_EQ(ReadJpegStream(jpeg).restartInterval, interval == 0 ? -1 : interval);

        Decoded d;
        Decode(jpeg.data(), jpeg.size(), 1280, 720, d);
        ASSERT_TRUE(d.ok);
        ASSERT_NE(d.buffer, nullptr);
        EXPECT_EQ(d.size, 2764800u);
        EXPECT_EQ(d.width, 1280);
        EXPECT_EQ(d.height, 720);
        EXPECT_EQ(d.components, 3);
        EXPECT_EQ(d.colorSpace, JCS_YCbCr);
        EXPECT_EQ(d.restartInterval, static_cast<std::uint32_t>(interval));
        // Blue, green, red, rows without gaps: the same picture another
        // decoder makes of the stream.
        EXPECT_LE(MaxDifference(d.Picture(), cv::imdecode(jpeg, cv::IMREAD_COLOR)), 2.0);
    }
}

TEST(DecodeJpeg, GrayscalePictureStillGivesThreeEqualChannels) {
    cv::Mat gray;
    cv::cvtColor(TestPicture(320, 240), gray, cv::COLOR_BGR2GRAY);
    std::vector<std::uint8_t> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", gray, jpeg));

    Decoded d;
    Decode(jpeg.data(), jpeg.size(), 320, 240, d);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.size, 320u * 240u * 3u);
    EXPECT_EQ(d.components, 1);
    EXPECT_EQ(d.colorSpace, JCS_GRAYSCALE);
    std::vector<cv::Mat> channels;
    cv::split(d.Picture(), channels);
    EXPECT_EQ(cv::countNonZero(channels[0] != channels[1]), 0);
    EXPECT_EQ(cv::countNonZero(channels[0] != channels[2]), 0);
    EXPECT_LE(MaxDifference(channels[0], cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE)), 2.0);
}

// Fatal input of every kind: false, the out-pointer untouched, nothing
// allocated (the sanitizer build reports a leak), and no end of the process.
TEST(DecodeJpeg, FatalInputIsRefusedWithoutLeavingAnything) {
    const std::vector<std::uint8_t> good = OpenCvJpeg(TestPicture(64, 48), 0);
    const JpegStream stream = ReadJpegStream(good);
    ASSERT_TRUE(stream.valid);

    std::vector<std::uint8_t> zeroHeight = good;
    // Height field of the frame header: SOF0 marker, length, precision, height.
    for (std::size_t i = 2; i + 6 < zeroHeight.size(); ++i) {
        if (zeroHeight[i] == 0xFF && zeroHeight[i + 1] == 0xC0) {
            zeroHeight[i + 5] = 0;
            zeroHeight[i + 6] = 0;
            break;
        }
    }
    std::vector<std::uint8_t> noImage(good.begin(), good.begin() + 2);  // SOI, then EOI at once
    noImage.insert(noImage.end(), {0xFF, 0xD9});
    // Four-component CMYK has no conversion to BGR.
    std::vector<std::uint8_t> cmyk;
    {
        const cv::Mat inks(16, 16, CV_8UC4, cv::Scalar(10, 20, 30, 40));
        Encoded e;
        e.ok = EncodeJpeg(inks.data, 16, 16, 4, JCS_CMYK, 90, 0, &e.buffer, &e.size);
        ASSERT_TRUE(e.ok);
        cmyk.assign(e.buffer, e.buffer + e.size);
    }
    // A broken table behind the scan is only read once the picture buffer
    // has been allocated and filled.
    std::vector<std::uint8_t> tableAfterScan = good;
    {
        std::vector<std::uint8_t> dqt = {0xFF, 0xDB, 0x00, 0x43, 0x07};  // table slot 7 does not exist
        dqt.resize(dqt.size() + 64, 1);
        tableAfterScan.insert(tableAfterScan.end() - 2, dqt.begin(), dqt.end());
    }
    const std::string text = "this is certainly not a picture";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::int32_t width = 64, height = 48;
    };
    const std::vector<Case> cases = {
        {"one byte", {0xFF}},
        {"text", std::vector<std::uint8_t>(text.begin(), text.end())},
        {"cut inside the header", std::vector<std::uint8_t>(good.begin(), good.begin() + 40)},
        {"SOI alone", std::vector<std::uint8_t>(good.begin(), good.begin() + 2)},
        {"no image before EOI", noImage},
        {"zero height", zeroHeight},
        {"CMYK", cmyk, 16, 16},
        {"broken table after the scan", tableAfterScan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        std::uint8_t sentinel = 0;
        d.buffer = &sentinel;
        Decode(c.bytes.data(), c.bytes.size(), c.width, c.height, d);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.buffer, &sentinel);
        if (d.buffer == &sentinel) d.buffer = nullptr;
    }

    Decoded empty;
    Decode(good.data(), 0, 64, 48, empty);
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.buffer, nullptr);
    Decoded null;
    Decode(nullptr, 100, 64, 48, null);
    EXPECT_FALSE(null.ok);
    EXPECT_EQ(null.buffer, nullptr);
}

// A progressive stream is decoded scan by scan over the whole picture; a
// frame full of empty scans would take seconds. Up to 500 scans decode, more
// are refused before the picture is delivered.
TEST(DecodeJpeg, ProgressiveStreamWithTooManyScansIsRefused) {
    const cv::Mat picture = TestPicture(640, 480);
    std::vector<std::uint8_t> progressive;
    cv::imencode(".jpg", picture, progressive, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    ASSERT_EQ(ReadJpegStream(progressive).frameMarker, 0xC2);
    int scans = 0;
    for (std::size_t i = 0; i + 1 < progressive.size(); ++i) scans += progressive[i] == 0xFF && progressive[i + 1] == 0xDA;
    // Empty AC scans of the first component, repeated until the count is reached.
    auto padded = [&](int total) {
        std::vector<std::uint8_t> bytes(progressive.begin(), progressive.end() - 2);
        const std::uint8_t emptyScan[] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x00, 0x00};
        for (int n = scans; n < total; ++n) bytes.insert(bytes.end(), std::begin(emptyScan), std::end(emptyScan));
        bytes.insert(bytes.end(), {0xFF, 0xD9});
        return bytes;
    };
    for (const auto& [total, decodes] : {std::pair{500, true}, std::pair{501, false}, std::pair{50000, false}}) {
        SCOPED_TRACE(total);
        const std::vector<std::uint8_t> bytes = padded(total);
        Decoded d;
        Decode(bytes.data(), bytes.size(), 640, 480, d);
        EXPECT_EQ(d.ok, decodes);
        EXPECT_EQ(d.buffer != nullptr, decodes);
    }
}

// Damaged entropy data is something the library recovers from: the picture
// still decodes, at its full size, and nothing is printed per frame.
TEST(DecodeJpeg, RecoverableDamageDecodesQuietly) {
    const std::vector<std::uint8_t> good = OpenCvJpeg(TestPicture(640, 480), 0);
    std::vector<std::uint8_t> cutInScan(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    std::vector<std::uint8_t> garbled = good;
    // No 0xFF among the damage: a stray marker would be a different story.
    for (std::size_t i = garbled.size() / 2; i < garbled.size() / 2 + 64; ++i) garbled[i] = 0x00;

    for (const auto* bytes : {&cutInScan, &garbled}) {
        SCOPED_TRACE(bytes == &garbled ? "garbled" : "cut");
        testing::internal::CaptureStderr();
        Decoded d;
        Decode(bytes->data(), bytes->size(), 640, 480, d);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.size, 640u * 480u * 3u);
        EXPECT_EQ(printed, "");
    }
}

// The size the frame header declares decides before anything is decoded:
// another size than the expected one is refused with the declared size
// reported, whatever junk the library skipped on the way to the header.
TEST(DecodeJpeg, OnlyTheExpectedSizeIsDecodedAndADifferentOneIsReported) {
    const std::vector<std::uint8_t> clean = testjpeg::Jpeg({});
    const std::vector<std::uint8_t> progressive = testjpeg::Jpeg({.progressive = true});
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::int32_t expectedWidth, expectedHeight;
        bool decodes;
        std::int32_t reportedWidth, reportedHeight;
    };
    std::vector<Case> cases = {
        {"clean", clean, 64, 48, true, 64, 48},
        {"smaller than expected", clean, 640, 480, false, 64, 48},
        {"larger than expected", clean, 32, 48, false, 64, 48},
        {"expected width 0", clean, 0, 48, false, 0, 0},
        {"expected height negative", clean, 64, -48, false, 0, 0},
        {"no header", {0xFF, 0xD8, 0xFF, 0xD9}, 64, 48, false, 0, 0},
    };
    for (const auto& [junkName, junk] : jpegedit::JunkKinds()) {
        const std::string name(junkName);
        cases.push_back({name + ", honest", jpegedit::WithJunkBeforeFrameHeader(clean, junk), 64, 48, true, 64, 48});
        cases.push_back({name + ", every segment", jpegedit::WithJunkBeforeEverySegment(progressive, junk), 64, 48,
                         true, 64, 48});
        for (const auto* base : {&clean, &progressive})
            cases.push_back({name + (base == &clean ? ", lying" : ", lying progressive"),
                             jpegedit::WithJunkBeforeFrameHeader(jpegedit::WithDeclaredSize(*base, 20000, 20000), junk),
                             64, 48, false, 20000, 20000});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d;
        std::uint8_t sentinel = 0;
        if (!c.decodes) d.buffer = &sentinel;
        d.size = 777;
        d.ok = DecodeJpeg(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), c.expectedWidth,
                          c.expectedHeight, &d.buffer, &d.size, &d.width, &d.height, &d.components, &d.colorSpace,
                          &d.restartInterval);
        EXPECT_EQ(d.ok, c.decodes);
        EXPECT_EQ(d.width, c.reportedWidth);
        EXPECT_EQ(d.height, c.reportedHeight);
        if (c.decodes) {
            EXPECT_EQ(d.size, 64u * 48u * 3u);
        } else {
            // Nothing else of a picture is reported, nothing allocated.
            EXPECT_EQ(d.buffer, &sentinel);
            EXPECT_EQ(d.size, 777u);
            EXPECT_EQ(d.components, -1);
            EXPECT_EQ(d.restartInterval, 12345u);
            d.buffer = nullptr;
        }
    }
}

// Streams of several scans keep every coefficient of the picture while they
// are decoded; the bound on the library's memory leaves room for all of them
// at full resolution, at the widest shape and the smallest, and the picture
// is the one another decoder makes of the stream.
TEST(DecodeJpeg, PicturesOfManyScansDecodeWithinTheLibrarysMemoryBound) {
    const testjpeg::JpegSpec specs[] = {
        {.width = 1920, .height = 1080, .progressive = true, .lumaH = 1, .lumaV = 1},
        {.width = 1920, .height = 1080, .lumaH = 1, .lumaV = 1, .scanPerComponent = true},
        {.width = 1280, .height = 720, .restartInterval = 7, .progressive = true},
        {.width = 8000, .height = 8, .progressive = true, .lumaH = 1, .lumaV = 1},
        {.width = 1, .height = 1, .progressive = true},
        {.width = 320, .height = 240, .space = JCS_GRAYSCALE, .progressive = true},
    };
    for (const testjpeg::JpegSpec& spec : specs) {
        SCOPED_TRACE(testing::Message() << spec.width << "x" << spec.height
                                        << (spec.progressive ? " progressive" : " one scan per component"));
        const std::vector<std::uint8_t> jpeg = testjpeg::Jpeg(spec);
        Decoded d;
        Decode(jpeg.data(), jpeg.size(), spec.width, spec.height, d);
        ASSERT_TRUE(d.ok);
        EXPECT_LE(MaxDifference(d.Picture(), cv::imdecode(jpeg, cv::IMREAD_COLOR)), 2.0);
    }
}

// The header as the library reads it: past the junk it skips, to the size
// the frame header declares, without decoding the picture.
TEST(ReadJpegHeaderSize, GivesTheDeclaredSizeAsTheLibraryReadsIt) {
    const std::vector<std::uint8_t> clean = testjpeg::Jpeg({.width = 33, .height = 17});
    const std::vector<std::uint8_t> lying = jpegedit::WithDeclaredSize(clean, 65500, 40000);
    std::int32_t width = -1, height = -1;
    ASSERT_TRUE(ReadJpegHeaderSize(clean.data(), static_cast<std::uint32_t>(clean.size()), &width, &height));
    EXPECT_EQ(width, 33);
    EXPECT_EQ(height, 17);
    for (const auto& [name, junk] : jpegedit::JunkKinds()) {
        SCOPED_TRACE(name);
        for (const auto& bytes : {jpegedit::WithJunkBeforeFrameHeader(lying, junk),
                                  jpegedit::WithJunkBeforeEverySegment(lying, junk)}) {
            width = height = -1;
            ASSERT_TRUE(ReadJpegHeaderSize(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &width, &height));
            EXPECT_EQ(width, 65500);
            EXPECT_EQ(height, 40000);
        }
    }

    const auto sof = jpegedit::FindSegment(clean, 0, true);
    ASSERT_TRUE(sof.has_value());
    const std::size_t sofAt = sof->at;
    const std::string text = "not a picture";
    const std::vector<std::vector<std::uint8_t>> refused = {
        std::vector<std::uint8_t>(text.begin(), text.end()),
        {0xFF, 0xD8},
        {0xFF, 0xD8, 0xFF, 0xD9},
        std::vector<std::uint8_t>(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(sofAt + 4)),
        jpegedit::WithDeclaredSize(clean, 33, 0),
        jpegedit::WithSegmentsRepeated(clean, 0, 1, true),  // a second frame header
    };
    for (const auto& bytes : refused) {
        SCOPED_TRACE(bytes.size());
        width = height = -1;
        EXPECT_FALSE(ReadJpegHeaderSize(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &width, &height));
        EXPECT_EQ(width, -1);
        EXPECT_EQ(height, -1);
    }
    EXPECT_FALSE(ReadJpegHeaderSize(nullptr, 10, &width, &height));
    EXPECT_FALSE(ReadJpegHeaderSize(clean.data(), 0, &width, &height));
    EXPECT_FALSE(ReadJpegHeaderSize(clean.data(), static_cast<std::uint32_t>(clean.size()), nullptr, &height));
}

TEST(EncodeJpeg, BaselineJfifWithTheRequestedRestartInterval) {
    const cv::Mat picture = TestPicture(640, 480);
    for (const std::uint32_t interval : {40u, 0u}) {
        SCOPED_TRACE(interval);
        Encoded e;
        Encode(picture, 90, interval, e);
        ASSERT_TRUE(e.ok);
        ASSERT_NE(e.buffer, nullptr);
        const JpegStream s = e.Stream();
        ASSERT_TRUE(s.valid);
        // The stored length is exactly SOI..EOI: nothing missing, nothing behind.
        EXPECT_EQ(s.length, e.size);
        EXPECT_TRUE(s.jfif);
        EXPECT_EQ(s.frameMarker, 0xC0);
        EXPECT_EQ(s.width, 640);
        EXPECT_EQ(s.height, 480);
        EXPECT_EQ(s.sampling, (std::vector<int>{0x22, 0x11, 0x11}));
        EXPECT_EQ(s.quantTables, 2);
        EXPECT_FALSE(s.quant16Bit);
        EXPECT_GE(s.huffmanTables, 1);
        if (interval == 0) {
            EXPECT_EQ(s.restartInterval, -1);
            EXPECT_EQ(s.restartMarkers, 0);
        } else {
            // 40 x 30 MCUs of 16 x 16 pixels: a marker after every 40 but the last.
            EXPECT_EQ(s.restartInterval, 40);
            EXPECT_EQ(s.restartMarkers, 1200 / 40 - 1);
        }

        Decoded back;
        Decode(e.buffer, e.size, 640, 480, back);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.restartInterval, interval);
        // Quality 90 keeps the picture close (a channel-order mix-up would not be).
        EXPECT_GT(cv::PSNR(back.Picture(), picture), 30.0);
    }
}

// An incompressible picture at top quality outgrows any first guess of the
// output size; the stream must still come out whole.
TEST(EncodeJpeg, NoisePictureAtTopQualityStaysWhole) {
    cv::Mat noise(480, 640, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
    Encoded e;
    Encode(noise, 100, 8, e);
    ASSERT_TRUE(e.ok);
    const JpegStream s = e.Stream();
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.length, e.size);
    EXPECT_GT(e.size, 640u * 480u);
    Decoded back;
    Decode(e.buffer, e.size, 640, 480, back);
    ASSERT_TRUE(back.ok);
    // Chroma is subsampled; full-resolution luma shows whether every byte
    // written before a growth survived it.
    cv::Mat lumaBack, lumaNoise;
    cv::cvtColor(back.Picture(), lumaBack, cv::COLOR_BGR2GRAY);
    cv::cvtColor(noise, lumaNoise, cv::COLOR_BGR2GRAY);
    EXPECT_GT(cv::PSNR(lumaBack, lumaNoise), 30.0);
}

TEST(EncodeJpeg, BadArgumentsAndLibraryErrorsLeaveNothing) {
    const cv::Mat picture = TestPicture(64, 48);
    const std::vector<std::uint8_t> wide(70000 * 3, 128);
    struct Case {
        const char* name;
        const std::uint8_t* pixels;
        std::int32_t width, height, components, colorSpace, quality;
        std::uint32_t restartInterval;
    };
    const Case cases[] = {
        {"null pixels", nullptr, 64, 48, 3, JCS_EXT_BGR, 90, 0},
        {"zero width", picture.data, 0, 48, 3, JCS_EXT_BGR, 90, 0},
        {"negative height", picture.data, 64, -48, 3, JCS_EXT_BGR, 90, 0},
        {"quality 0", picture.data, 64, 48, 3, JCS_EXT_BGR, 0, 0},
        {"quality 101", picture.data, 64, 48, 3, JCS_EXT_BGR, 101, 0},
        {"interval beyond 16 bits", picture.data, 64, 48, 3, JCS_EXT_BGR, 90, 65536},
        // Refused by the library itself, after the object exists.
        {"unknown colour space", picture.data, 64, 48, 3, 9999, 90, 0},
        {"components do not match", picture.data, 64, 48, 4, JCS_EXT_BGR, 90, 0},
        // Refused only once the output buffer has been allocated.
        {"wider than JPEG allows", wide.data(), 70000, 1, 3, JCS_EXT_BGR, 90, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoded e;
        e.ok = EncodeJpeg(c.pixels, c.width, c.height, c.components, c.colorSpace, c.quality, c.restartInterval,
                          &e.buffer, &e.size);
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.buffer, nullptr);
        EXPECT_EQ(e.size, 0u);
    }

    // A buffer already behind the out-pointer is neither used nor replaced.
    Encoded busy;
    std::uint8_t sentinel = 0;
    busy.buffer = &sentinel;
    Encode(picture, 90, 0, busy);
    EXPECT_FALSE(busy.ok);
    EXPECT_EQ(busy.buffer, &sentinel);
    busy.buffer = nullptr;
    EXPECT_FALSE(EncodeJpeg(picture.data, 64, 48, 3, JCS_EXT_BGR, 90, 0, nullptr, &busy.size));
}

// The caller's buffer as the destination: the same stream as EncodeJpeg when
// it fits, a clean "too large" (nothing written past the buffer) when it
// does not, and the library's refusals as failures.
TEST(EncodeJpegWithin, FitsLikeEncodeJpegOrStopsAtTheBuffersEnd) {
    cv::Mat noise(480, 640, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
    Encoded whole;
    Encode(noise, 90, 8, whole);
    ASSERT_TRUE(whole.ok);
    constexpr std::size_t kGuard = 64;
    struct Case {
        const char* name;
        std::size_t capacity;
        std::int32_t colorSpace;
        JpegFit expected;
    };
    const Case cases[] = {
        {"ample", whole.size + 4096, JCS_EXT_BGR, JpegFit::Encoded},
        // The library asks for room as soon as the buffer is full.
        {"one byte more", whole.size + 1, JCS_EXT_BGR, JpegFit::Encoded},
        {"exactly", whole.size, JCS_EXT_BGR, JpegFit::TooLarge},
        {"one byte short", whole.size - 1, JCS_EXT_BGR, JpegFit::TooLarge},
        {"half", whole.size / 2, JCS_EXT_BGR, JpegFit::TooLarge},
        {"smaller than the headers", 100, JCS_EXT_BGR, JpegFit::TooLarge},
        {"unknown colour space", whole.size + 4096, 9999, JpegFit::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> buffer(c.capacity + kGuard, 0xA5);
        std::uint32_t size = 777;
        const JpegFit fit = EncodeJpegWithin(noise.data, 640, 480, 3, c.colorSpace, 90, 8, buffer.data(),
                                             c.capacity, &size);
        EXPECT_EQ(fit, c.expected);
        EXPECT_EQ(size, fit == JpegFit::Encoded ? whole.size : 0u);
        if (fit == JpegFit::Encoded) {
            EXPECT_EQ(std::memcmp(buffer.data(), whole.buffer, whole.size), 0);
        }
        for (std::size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "written past the buffer";
    }
    std::uint8_t one = 0;
    std::uint32_t size = 5;
    EXPECT_EQ(EncodeJpegWithin(noise.data, 640, 480, 3, JCS_EXT_BGR, 90, 0, nullptr, 1000, &size), JpegFit::Failed);
    EXPECT_EQ(EncodeJpegWithin(noise.data, 640, 480, 3, JCS_EXT_BGR, 0, 0, &one, 1, &size), JpegFit::Failed);
    EXPECT_EQ(size, 0u);
}

}  // namespace
