// Which driver headers the frame loop may process: anything else is refused
// before its data is read, and answered as a frame without data.
#include <gtest/gtest.h>

#include "pipeline/FormatCodecs.h"
#include "pipeline/FrameFormats.h"

namespace {

TEST(FrameHeaderTest, OnlyHeadersOfPossibleFramesAreUsable) {
    struct Case {
        const char* name;
        FrameProps header;
        bool usable;
    };
    const Case cases[] = {
        {"mjpeg 1280x720", {FRAME_TYPE_MJPG, 200000, 1280, 720}, true},
        {"yuy2 640x480", {FRAME_TYPE_YUY2, 614400, 640, 480}, true},
        {"data filling the buffer", {FRAME_TYPE_MJPG, 614434, 1280, 720}, true},
        {"data beyond the buffer", {FRAME_TYPE_MJPG, 614435, 1280, 720}, false},
        {"zero width", {FRAME_TYPE_MJPG, 1000, 0, 720}, false},
        {"negative height", {FRAME_TYPE_MJPG, 1000, 1280, -720}, false},
        {"picture beyond 32 bits", {FRAME_TYPE_MJPG, 1000, 40000, 40000}, false},
        {"yuy2 too large to return", {FRAME_TYPE_YUY2, 100, 1280, 720}, false},
        {"yuy2 huge", {FRAME_TYPE_YUY2, 100, 23170, 23170}, false},
        // 64 pixels per byte is the encoder's best; beyond it no MJPEG frame
        // fits the request buffer, and a small stream declaring such a size
        // would only cost a giant decode.
        {"mjpeg 1920x1080", {FRAME_TYPE_MJPG, 300000, 1920, 1080}, true},
        {"mjpeg at the most the buffer can return", {FRAME_TYPE_MJPG, 600, 614434, 64}, true},
        {"mjpeg one row more", {FRAME_TYPE_MJPG, 600, 614434, 65}, false},
        {"mjpeg 23000x23000 on small data", {FRAME_TYPE_MJPG, 600, 23000, 23000}, false},
        // Decoding refuses unknown types with its own line.
        {"unknown type", {2, 1000, 640, 480}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsUsableHeader(c.header), c.usable) << c.name;
}

// The table's size rules, as the driver stand-ins use them too.
TEST(FrameFormatsTest, EachFormatHasItsSizeRulesAndItsCodec) {
    for (const FrameFormat& format : FRAME_FORMATS) {
        ASSERT_EQ(FindFrameFormat(format.type), &format);
        const FormatCodec* codec = FindFormatCodec(format.type);
        ASSERT_NE(codec, nullptr) << format.type;
        EXPECT_NE(codec->decode, nullptr);
        EXPECT_NE(codec->encode, nullptr);
    }
    EXPECT_EQ(FindFrameFormat(2), nullptr);
    EXPECT_EQ(FindFormatCodec(2), nullptr);
    EXPECT_TRUE(IsFrameType(FRAME_TYPE_YUY2));
    EXPECT_FALSE(IsFrameType(0));

    const FrameFormat& yuy2 = *FindFrameFormat(FRAME_TYPE_YUY2);
    std::uint64_t bytes = 0;
    ASSERT_TRUE(FixedFrameBytes(yuy2, 640, 480, bytes));
    EXPECT_EQ(bytes, 614400u);
    EXPECT_FALSE(FixedFrameBytes(yuy2, 0, 480, bytes));
    EXPECT_TRUE(IsServableFrameSize(yuy2, 640, 480));
    EXPECT_FALSE(IsServableFrameSize(yuy2, 641, 480));   // pixels come in pairs
    EXPECT_FALSE(IsServableFrameSize(yuy2, 640, 481));   // one row beyond the buffer
    EXPECT_FALSE(IsServableFrameSize(yuy2, -640, 480));

    const FrameFormat& mjpeg = *FindFrameFormat(FRAME_TYPE_MJPG);
    EXPECT_FALSE(FixedFrameBytes(mjpeg, 1280, 720, bytes));  // as long as the encoder makes it
    EXPECT_TRUE(IsServableFrameSize(mjpeg, 1281, 720));
    EXPECT_EQ(MaxFramePixels(mjpeg), 64u * FRAME_DATA_CAPACITY);
}

}  // namespace
