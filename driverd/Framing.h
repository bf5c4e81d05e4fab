// The device protocol on one connection, the driver's side: the frame
// header's byte layout, reading a request with bounded stalls, and writing
// COMPLETE and SIGNAL messages each in one send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "DriverProtocol.h"
#include "device_wire.h"

namespace driverd {

// FrameProps as it travels: four little-endian words (type, dataUsed, width, height).
inline void PutProps(std::uint8_t* p, const FrameProps& props) {
    compat::wire::PutU32(p, static_cast<std::uint32_t>(props.type));
    compat::wire::PutU32(p + 4, props.dataUsed);
    compat::wire::PutU32(p + 8, static_cast<std::uint32_t>(props.width));
    compat::wire::PutU32(p + 12, static_cast<std::uint32_t>(props.height));
}

inline FrameProps GetProps(const std::uint8_t* p) {
    return FrameProps{static_cast<std::int32_t>(compat::wire::GetU32(p)), compat::wire::GetU32(p + 4),
                      static_cast<std::int32_t>(compat::wire::GetU32(p + 8)),
                      static_cast<std::int32_t>(compat::wire::GetU32(p + 12))};
}

// A request's header: what is asked, how much input follows and how much
// output the caller can take.
struct IoctlHeader {
    std::uint32_t code = 0;
    std::uint32_t inLen = 0;
    std::uint32_t outCap = 0;
};

// Waits until fd is readable; false on time-out or error. timeoutMs -1: no limit.
bool WaitReadable(int fd, int timeoutMs);

// Messages on a connected stream socket the caller owns. Between messages
// the client may stay silent for as long as it likes; halfway through one,
// a stall ends the connection (every read returns false).
class MessageStream {
public:
    // A client that stalls halfway through a message is dropped after this long.
    static constexpr int kMidMessageTimeoutMs = 5000;

    explicit MessageStream(int fd) : fd_(fd) {}

    int Fd() const { return fd_; }

    // The next request's header, waited for without limit. False when the
    // connection ends or the message is not a request: nothing after an
    // unknown kind can be framed.
    bool ReadRequest(IoctlHeader& header);
    // Exactly n bytes of the message under way.
    bool Read(std::uint8_t* p, std::size_t n) { return ReadFull(p, n, false); }
    // Reads n bytes of input nobody can use, through scratch.
    bool Discard(std::span<std::uint8_t> scratch, std::size_t n);

    // One COMPLETE in one send: header, then up to two pieces of output
    // (their lengths together bounded by the frame buffer).
    bool Complete(bool success, std::uint32_t error, const std::uint8_t* a, std::uint32_t aLen,
                  const std::uint8_t* b, std::uint32_t bLen);
    bool Fail(std::uint32_t error) { return Complete(false, error, nullptr, 0, nullptr, 0); }
    // The SIGNAL for the client's event handle.
    bool Signal(std::uint64_t eventHandle);

private:
    // The first byte may be waited for without limit when firstWaitsForever;
    // every later stall is bounded.
    bool ReadFull(std::uint8_t* p, std::size_t n, bool firstWaitsForever);

    const int fd_;
};

}  // namespace driverd
