/*
 * Decides which requests, replies and sent frames become deliberate faults, and produces the
 * damaged frames. The predicates count as they answer, so asking twice about one event shifts the
 * whole schedule.
 */
#include "Faults.h"

#include <algorithm>
#include <cstring>

#include "DriverProtocol.h"
#include "FrameEncoder.h"

namespace driverd {

bool FaultPlan::RequestTimesOut() {
    const std::uint64_t request = frameRequests_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (timeoutEvery_ == 0) return false;
    const std::uint64_t run = std::min<std::uint64_t>(std::max<std::uint64_t>(timeoutRun_, 1), timeoutEvery_);
    // The clamp keeps run within 1 to timeoutEvery_, so this subtraction cannot wrap. With
    // timeoutEvery_ 10 and run 3, requests 8, 9 and 10 leave 7, 8 and 9, reach the limit of 7 and
    // time out.
    return (request - 1) % timeoutEvery_ >= timeoutEvery_ - run;
}

bool FaultPlan::RequestFails(Clock::time_point now, std::uint32_t& error) {
    if (failFor_ == Clock::duration::zero()) return false;
    std::lock_guard<std::mutex> lock(failMutex_);
    if (++failRequests_ <= failAfter_) return false;
    // The count passes this value once, so the failure window opens once and is not extended by
    // later requests.
    if (failRequests_ == failAfter_ + 1) failUntil_ = now + failFor_;
    if (now >= failUntil_) return false;
    error = failWith_;
    return true;
}

bool FaultPlan::ReplyCarriesNoFrame() {
    const std::uint64_t reply = replies_.fetch_add(1, std::memory_order_relaxed) + 1;
    return noFrameEvery_ > 0 && reply % noFrameEvery_ == 0;
}

bool FaultPlan::FrameIsDamaged(std::uint64_t& frameNumber) {
    frameNumber = framesSent_.fetch_add(1, std::memory_order_relaxed) + 1;
    return corruptEvery_ > 0 && frameNumber % corruptEvery_ == 0;
}

bool FaultPlan::RemovalDue() {
    if (removeAfter_ == 0) return false;
    return sinceListen_.fetch_add(1, std::memory_order_relaxed) + 1 == removeAfter_;
}

FrameView DamagedFrame(std::int32_t frameType, FrameView frame, std::uint8_t* scratch, std::vector<std::uint8_t>& spare,
                       std::uint64_t seed) {
    // DamageFrame reads the source while filling scratch, and its memcpy must not overlap.
    if (frame.data == scratch) {
        spare.resize(FRAME_DATA_CAPACITY);
        std::memcpy(spare.data(), frame.data, frame.size);
        frame.data = spare.data();
    }
    return FrameView{scratch, DamageFrame(frameType, frame.data, frame.size, scratch, seed)};
}

}  // namespace driverd
