// One frame through the process thread's per-frame path: the header check,
// DecodeFrame, EncodeFrame with the restart interval the decoder found, the
// bounded copy into the request buffer and the release of both pictures.
//
// Input: a 16-byte FrameProps header {type, dataUsed, width, height} in the
// host's byte order, then the frame data. The data is handed over in a
// buffer of exactly dataUsed bytes (what the input lacks reads as zero), so a
// read past dataUsed shows even where the driver's buffer would hide it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "pipeline/JpegCodec.h"
#include "driver/FrameExchange.h"
#include "pipeline/FrameFormats.h"
#include "base/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"

namespace {

std::uint32_t initialRestartInterval = 0;
// The request buffer's data part, as large as the loop's.
std::uint8_t requestData[FRAME_DATA_CAPACITY];

// Owns one of the pass's pictures and releases it like the loop does.
struct PassBuffer {
    std::uint8_t* ptr = nullptr;
    PassBuffer() = default;
    PassBuffer(const PassBuffer&) = delete;
    PassBuffer& operator=(const PassBuffer&) = delete;
    ~PassBuffer() { FreeBytes(&ptr); }
};

// What the driver receives must itself be a frame of the header's size.
void CheckEncoded(const FrameProps& header, const std::uint8_t* frame, std::uint32_t size) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
    if (header.type == FRAME_TYPE_YUY2) {
        if (size != pixels * 2) fuzz::Fail("YUY2 frame of the wrong size");
        return;
    }
    if (size < 4 || frame[0] != 0xFF || frame[1] != 0xD8 || frame[size - 2] != 0xFF || frame[size - 1] != 0xD9) {
        fuzz::Fail("encoded MJPEG frame is not one complete JPEG stream");
    }
    PassBuffer again;
    std::uint32_t againSize = 0;
    std::int32_t width = 0, height = 0, components = 0, colorSpace = 0;
    std::uint32_t restart = 0;
    if (!DecodeJpeg(frame, size, header.width, header.height, &again.ptr, &againSize, &width, &height, &components,
                    &colorSpace, &restart)) {
        fuzz::Fail("encoded MJPEG frame does not decode");
    }
    if (width != header.width || height != header.height || againSize != pixels * 3) {
        fuzz::Fail("encoded MJPEG frame decodes to another size");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    initialRestartInterval = fuzz::Plugin().jpegRestartInterval;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < FRAME_PROPS_SIZE) return 0;
    FrameProps header;
    std::memcpy(&header, data, FRAME_PROPS_SIZE);
    // No data: the loop answers with the header alone and decodes nothing.
    if (header.dataUsed == 0) return 0;
    if (!IsUsableHeader(header)) return 0;
    if (!fuzz::FitsLimit(static_cast<std::uint64_t>(header.width), static_cast<std::uint64_t>(header.height))) {
        return 0;
    }

    const std::uint8_t* const body = data + FRAME_PROPS_SIZE;
    const std::size_t bodySize = size - FRAME_PROPS_SIZE;
    std::vector<std::uint8_t> frame(header.dataUsed, 0);
    std::memcpy(frame.data(), body, bodySize < frame.size() ? bodySize : frame.size());
    // Whatever size the stream itself declares is the plug-in's to refuse:
    // decoding more than the header's picture is a finding of the run's
    // allocation limit.

    SmartCameraPlugin& plugin = fuzz::Plugin();
    // Each input starts like the first frame of a run.
    std::uint32_t restartInterval = initialRestartInterval;
    PassBuffer picture;
    if (!plugin.DecodeFrame(frame.data(), &picture.ptr, header.type, header.width, header.height, header.dataUsed,
                            &restartInterval)) {
        if (picture.ptr != nullptr) fuzz::Fail("failed DecodeFrame left a picture behind");
        return 0;
    }
    if (picture.ptr == nullptr) fuzz::Fail("DecodeFrame succeeded without a picture");
    if (header.type == FRAME_TYPE_YUY2 && restartInterval != initialRestartInterval) {
        fuzz::Fail("a YUY2 frame changed the restart interval");
    }

    // A frame that decoded must encode again: a failure here ends the thread.
    PassBuffer encoded;
    std::uint32_t encodedSize = 0;
    if (!plugin.EncodeFrame(picture.ptr, &encoded.ptr, header.type, header.width, header.height, restartInterval,
                            &encodedSize)) {
        fuzz::Fail("a decoded frame does not encode");
    }
    if (encoded.ptr == nullptr || encodedSize == 0) fuzz::Fail("EncodeFrame succeeded without a frame");
    CheckEncoded(header, encoded.ptr, encodedSize);
    // Too large for the request buffer is a refused copy, never an overrun.
    const bool copied = BoundedCopy(requestData, sizeof requestData, encoded.ptr, encodedSize);
    if (copied != (encodedSize <= sizeof requestData)) fuzz::Fail("bounded copy disagrees with the capacity");
    return 0;
}
