// Who is at the other end of a local socket, and the one line that says a
// folder or a peer was refused.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "local_sockets.h"

namespace compat {

namespace {

// Distinct refusals written per process; past this a flood of peers of
// ever-new accounts writes nothing more.
constexpr std::size_t kMaxReportedRefusals = 32;

}  // namespace

bool CheckPeer(int fd, std::string& reason) noexcept {
    try {
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            reason = std::string("cannot tell who the peer is: ") + std::strerror(errno);
            return false;
        }
        // Root can reach every socket anyway; anyone else must be us.
        if (cred.uid == ::geteuid() || cred.uid == 0) return true;
        reason = "the peer runs as uid " + std::to_string(cred.uid) + ", not as this user (uid " +
                 std::to_string(::geteuid()) + ") or root";
        return false;
    } catch (...) {
        return false;  // no memory for the reason: still refused
    }
}

void ReportRefusal(const char* context, const std::string& reason) noexcept {
    static std::mutex mutex;
    // Never destroyed: a thread may still report while the process exits.
    static auto* const reported = new std::set<std::string>();
    try {
        std::lock_guard<std::mutex> lock(mutex);
        std::string line = (context != nullptr ? std::string(context) : std::string()) + reason;
        if (reported->size() >= kMaxReportedRefusals || !reported->insert(line).second) return;
        // One line, whatever a path in it holds.
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20) c = '?';
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
    } catch (...) {
        // Nothing to write with: the refusal itself still holds.
    }
}

}  // namespace compat
