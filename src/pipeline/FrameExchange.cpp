#include "pipeline/FrameExchange.h"

#include <atomic>
#include <cstring>

#include "base/ByteBuffer.h"
#include "base/FrameSize.h"

namespace {

// The fewest pixels per byte of any picture the encoder writes: 4:2:0 with
// the standard tables spends at least 4 bytes on every 16 x 16 block (a zero
// DC difference and an end of block per 8 x 8 block). A larger MJPEG frame
// can never be returned in the request buffer, however plain its content.
constexpr std::uint64_t MAX_MJPEG_PIXELS_PER_BYTE = 64;

std::uint8_t frameInBuffer[FRAME_BUFFER_SIZE];
std::uint8_t frameOutBuffer[FRAME_BUFFER_SIZE];
// Whether frameInBuffer may hold a camera picture (one processed with the
// switch on, or whatever an earlier run left). Static like the buffer, so it
// describes it from one run to the next.
bool frameInBufferLive = true;

// The switch-off frame behind the header, while nothing else has been
// written there since it was copied; generation 0 is never handed out.
struct HeldSwitchOff {
    std::uint64_t generation = 0;
    const std::uint8_t* frame = nullptr;
    std::uint32_t size = 0;
};
HeldSwitchOff heldSwitchOff;

std::atomic<std::uint64_t> lastGeneration{0};

void ForgetSwitchOff() { heldSwitchOff = HeldSwitchOff{}; }

}  // namespace

bool IsUsableHeader(const FrameProps& header) {
    if (header.dataUsed > FRAME_DATA_CAPACITY) return false;
    std::size_t pictureBytes = 0;
    if (!BgrFrameBytes(header.width, header.height, pictureBytes)) return false;
    const std::uint64_t pixels = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
    // A YUY2 frame that could never be returned in the request buffer is as
    // impossible as one that does not fit the reply.
    if (header.type == FRAME_TYPE_YUY2 && pixels * YUY2_BYTES_PER_PIXEL > FRAME_DATA_CAPACITY) return false;
    // The same for MJPEG, where a few hundred bytes may declare a picture of
    // a gigabyte: refused before the decoder allocates and fills it.
    if (header.type == FRAME_TYPE_MJPG && pixels > MAX_MJPEG_PIXELS_PER_BYTE * FRAME_DATA_CAPACITY) return false;
    return true;
}

std::uint8_t* FrameExchange::Request() { return frameInBuffer; }

std::uint8_t* FrameExchange::Reply() { return frameOutBuffer; }

FrameProps FrameExchange::TakeReplyHeader() {
    FrameProps header{};
    std::memcpy(&header, frameOutBuffer, FRAME_PROPS_SIZE);
    std::memcpy(frameInBuffer, &header, FRAME_PROPS_SIZE);
    return header;
}

void FrameExchange::Clear() {
    std::memset(frameInBuffer, 0, sizeof frameInBuffer);
    frameInBufferLive = false;
    ForgetSwitchOff();
}

void FrameExchange::WithholdLivePicture(bool switchOn, std::uint32_t inputLength) {
    // A header alone carries no picture.
    if (switchOn || !frameInBufferLive || inputLength <= FRAME_PROPS_SIZE) return;
    Clear();
}

bool FrameExchange::PutCameraFrame(const std::uint8_t* frame, std::uint32_t size) {
    ForgetSwitchOff();
    if (!BoundedCopy(frameInBuffer + FRAME_PROPS_SIZE, FRAME_DATA_CAPACITY, frame, size)) return false;
    frameInBufferLive = true;
    return true;
}

bool FrameExchange::PutSwitchOffFrame(const std::uint8_t* frame, std::uint32_t size, std::uint64_t generation) {
    if (generation != 0 && heldSwitchOff.generation == generation && heldSwitchOff.frame == frame &&
        heldSwitchOff.size == size)
        return true;
    ForgetSwitchOff();
    if (!BoundedCopy(frameInBuffer + FRAME_PROPS_SIZE, FRAME_DATA_CAPACITY, frame, size)) return false;
    frameInBufferLive = false;
    heldSwitchOff = HeldSwitchOff{generation, frame, size};
    return true;
}

std::uint64_t FrameExchange::NewSwitchOffGeneration() { return ++lastGeneration; }
