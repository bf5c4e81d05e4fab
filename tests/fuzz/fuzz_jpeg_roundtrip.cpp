// The JPEG wrapper on arbitrary bytes: a decode at another size than the
// one the header declares is refused before anything is allocated, with the
// declared size reported; at the declared size, whatever decodes must encode
// again (as the frame path does, with the restart interval found) and decode
// back to the same size, interval and a 3-component YCbCr picture.
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "pipeline/JpegCodec.h"
#include "base/ByteBuffer.h"

namespace {

struct Owned {
    std::uint8_t* ptr = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { FreeBytes(&ptr); }
};

struct Decoded {
    Owned pixels;
    std::uint32_t size = 0;
    std::int32_t width = 0, height = 0, components = 0, colorSpace = 0;
    std::uint32_t restartInterval = 0;
};

bool Decode(const std::uint8_t* data, std::size_t size, std::int32_t width, std::int32_t height, Decoded& out) {
    return DecodeJpeg(data, static_cast<std::uint32_t>(size), width, height, &out.pixels.ptr, &out.size, &out.width,
                      &out.height, &out.components, &out.colorSpace, &out.restartInterval);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > UINT32_MAX) return 0;
    std::int32_t declaredWidth = 0, declaredHeight = 0;
    const bool headerRead =
        ReadJpegHeaderSize(data, static_cast<std::uint32_t>(size), &declaredWidth, &declaredHeight);
    if (headerRead && (declaredWidth <= 0 || declaredHeight <= 0)) fuzz::Fail("header read with an empty size");

    // Another size than the declared one, however large the declared one is:
    // refused as the header is read (decoding first would be a finding of the
    // allocation limit), the declared size reported.
    const std::int32_t otherWidth = declaredWidth == 16 ? 17 : 16;
    Decoded refused;
    if (Decode(data, size, otherWidth, 16, refused)) fuzz::Fail("decoded at another size than the declared one");
    if (refused.pixels.ptr != nullptr) fuzz::Fail("refused DecodeJpeg left a buffer behind");
    if (refused.width != (headerRead ? declaredWidth : 0) || refused.height != (headerRead ? declaredHeight : 0)) {
        fuzz::Fail("refused DecodeJpeg reports another size than the header's");
    }
    if (!headerRead || !fuzz::FitsLimit(static_cast<std::uint32_t>(declaredWidth),
                                        static_cast<std::uint32_t>(declaredHeight))) {
        return 0;
    }

    Decoded first;
    if (!Decode(data, size, declaredWidth, declaredHeight, first)) {
        if (first.pixels.ptr != nullptr) fuzz::Fail("failed DecodeJpeg left a buffer behind");
        return 0;
    }
    if (first.width != declaredWidth || first.height != declaredHeight) fuzz::Fail("decoded another size");
    if (first.pixels.ptr == nullptr || first.width <= 0 || first.height <= 0) fuzz::Fail("empty decoded picture");
    const std::uint64_t bytes = std::uint64_t{static_cast<std::uint32_t>(first.width)} *
                                static_cast<std::uint32_t>(first.height) * 3u;
    if (first.size != bytes) fuzz::Fail("decoded size is not width x height x 3");
    if (first.components < 1 || first.components > 4) fuzz::Fail("implausible component count");

    Owned encoded;
    std::uint32_t encodedSize = 0;
    if (!EncodeJpeg(first.pixels.ptr, first.width, first.height, 3, JCS_EXT_BGR, 90, first.restartInterval,
                    &encoded.ptr, &encodedSize)) {
        fuzz::Fail("a decoded picture does not encode");
    }
    if (encoded.ptr == nullptr || encodedSize == 0) fuzz::Fail("EncodeJpeg succeeded without a stream");

    Decoded second;
    if (!Decode(encoded.ptr, encodedSize, first.width, first.height, second)) {
        fuzz::Fail("re-encoded picture does not decode");
    }
    if (second.width != first.width || second.height != first.height || second.size != first.size) {
        fuzz::Fail("re-encoded picture decodes to another size");
    }
    if (second.restartInterval != first.restartInterval) fuzz::Fail("restart interval lost in the round trip");
    if (second.components != 3 || second.colorSpace != JCS_YCbCr) fuzz::Fail("re-encoded picture is not YCbCr");
    return 0;
}
