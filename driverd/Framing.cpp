/*
 * Reads requests and writes completions and event signals on a stream socket. Every read goes
 * through one loop that polls before each recv, so each wait has its own time limit. A request's
 * header is read first; its input then has to be read or discarded in full, or the next header
 * would start in the middle of it. Outgoing messages are built in local buffers and handed over in
 * a single gather call.
 */
#include "Framing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "local_sockets.h"

namespace driverd {

namespace wire = compat::wire;

bool WaitReadable(int fd, int timeoutMs) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, timeoutMs);
        // poll also reports hang-ups and errors this way; in ReadFull the recv that follows tells
        // them apart.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool MessageStream::ReadFull(std::uint8_t* p, std::size_t n, bool firstWaitsForever) {
    bool first = true;
    while (n > 0) {
        if (!WaitReadable(fd_, first && firstWaitsForever ? -1 : kMidMessageTimeoutMs)) return false;
        first = false;
        // Non-blocking, because a readable report may prove empty; EAGAIN then goes back to the
        // timed wait instead of blocking without limit.
        const ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
        } else if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool MessageStream::ReadRequest(IoctlHeader& header) {
    std::uint8_t bytes[wire::IOCTL_HEADER_BYTES];
    if (!ReadFull(bytes, sizeof bytes, true)) return false;
    if (wire::GetU32(bytes) != wire::KIND_IOCTL) return false;
    header.code = wire::GetU32(bytes + 4);
    header.inLen = wire::GetU32(bytes + 8);
    header.outCap = wire::GetU32(bytes + 12);
    return true;
}

bool MessageStream::Discard(std::span<std::uint8_t> scratch, std::size_t n) {
    while (n > 0) {
        // scratch must hold at least one byte, or n would not shrink. With 4096 bytes, n = 10000
        // is read as 4096, 4096 and 1808.
        const std::size_t chunk = std::min(n, scratch.size());
        if (!ReadFull(scratch.data(), chunk, false)) return false;
        n -= chunk;
    }
    return true;
}

bool MessageStream::Complete(bool success, std::uint32_t error, const std::uint8_t* a, std::uint32_t aLen,
                             const std::uint8_t* b, std::uint32_t bLen) {
    std::uint8_t header[wire::COMPLETE_HEADER_BYTES];
    const std::uint32_t outLen = aLen + bLen;
    wire::PutU32(header, wire::KIND_COMPLETE);
    wire::PutU32(header + 4, success ? 1 : 0);
    wire::PutU32(header + 8, success ? 0 : error);
    wire::PutU32(header + 12, outLen);
    wire::PutU32(header + 16, outLen);
    iovec iov[3] = {{header, sizeof header},
                    {const_cast<std::uint8_t*>(a), aLen},
                    {const_cast<std::uint8_t*>(b), bLen}};
    return compat::SendAll(fd_, iov, 3);
}

bool MessageStream::Signal(std::uint64_t eventHandle) {
    std::uint8_t signal[wire::SIGNAL_BYTES];
    wire::PutU32(signal, wire::KIND_SIGNAL);
    wire::PutU32(signal + 4, 0);
    wire::PutU64(signal + 8, eventHandle);
    iovec iov{signal, sizeof signal};
    return compat::SendAll(fd_, &iov, 1);
}

}  // namespace driverd
