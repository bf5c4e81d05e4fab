#include "driver/FrameExchange.h"

#include <atomic>
#include <cstring>

#include "base/ByteBuffer.h"

namespace {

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

FrameRequestResult FrameRequester::Exchange(HANDLE device, std::uint32_t inputLength) {
    DWORD returned = 0;
    if (DeviceIoControl(device, IoctlSmartCameraFrame, frameInBuffer, inputLength, frameOutBuffer, FRAME_BUFFER_SIZE,
                        &returned, nullptr)) {
        End();
        return {FrameRequestStatus::Frame, 0};
    }
    const DWORD error = GetLastError();
    Failed(error);
    if (error == ERROR_DEVICE_REMOVED) return {FrameRequestStatus::DeviceRemoved, error};
    if (error == ERROR_SEM_TIMEOUT) return {FrameRequestStatus::TimedOut, error};
    return {FrameRequestStatus::Failed, error};
}

void FrameRequester::Failed(DWORD error) {
    if (count_ != 0 && error == error_) {
        ++count_;
        return;
    }
    End();
    error_ = error;
    count_ = 1;
    log_.Error("FrameRequest Error", static_cast<std::int32_t>(error));
}

void FrameRequester::End() {
    if (count_ == 0) return;
    log_.Info("FrameRequest Error", static_cast<std::int32_t>(error_), " ended after ", count_, " requests");
    count_ = 0;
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
