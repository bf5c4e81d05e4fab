// The router in two halves: its rules (router.cpp: the client table, hello,
// admission and the hello time-out, routing, output limits, start, stop and
// drain) and the system's part (router_posix.cpp over Unix sockets,
// router_win.cpp over named pipes: listening, waiting, and moving each
// client's bytes).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipc_wire.h"

namespace ipc {

// Output a client may leave unread before it is dropped; well above any
// burst of notices, small enough that a stuck reader costs little.
inline constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

using Clock = std::chrono::steady_clock;

// A connection that has not said hello this long after it was taken is
// closed. Our clients send their hello as soon as they connect (and give up
// on a router that has not answered it within 2 s).
inline constexpr auto kHelloTimeout = std::chrono::seconds(3);

// Connections without a hello hold at most this many of the system's client
// slots; a new connection takes the place of the oldest of them when they
// are at this number, or when every slot is taken. Registered clients may
// hold every slot.
inline constexpr std::size_t kMaxUnregistered = 16;

// One client as the rules see it; the system's side derives its connection
// from it. Router thread only.
struct RouterPeer {
    virtual ~RouterPeer() = default;
    // Output queued and not yet taken by the system.
    virtual std::size_t Pending() const = 0;
    // Queues bytes behind the pending ones and starts sending them.
    virtual void Queue(const std::string& bytes) = 0;

    LineBuffer in;
    Clock::time_point helloDeadline{};  // set by Admit
    bool registered = false;
    std::int32_t moduleCode = 0;
    bool dead = false;
};

// In the order they were taken.
using PeerList = std::vector<std::unique_ptr<RouterPeer>>;

// Admission (router.cpp), for a system that serves `slots` clients at once.
// Whether a new connection may be taken: while registered clients leave a
// slot free, whatever the connections without a hello hold.
bool MayAdmit(const PeerList& clients, std::size_t slots);
// Adds a new connection at the end of `clients` with its hello deadline.
// Before it, drops dead clients and closes the oldest connections without a
// hello as far as needed to keep them within kMaxUnregistered and everybody
// within `slots`. Destroys `peer` and returns false when MayAdmit is false.
// Never call it while holding an index into `clients`.
bool Admit(PeerList& clients, std::unique_ptr<RouterPeer> peer, std::size_t slots);

// What the system's side hands each client's bytes to.
class RouterRules {
public:
    // Handles the complete lines among `n` new bytes of `c`.
    virtual void Received(RouterPeer& c, const char* bytes, std::size_t n) = 0;

protected:
    ~RouterRules() = default;
};

// The system's side of one router. Listen and Unlisten run with the router
// thread stopped; Turn and DrainPass on it; Wake anywhere.
class RouterSystem {
public:
    RouterSystem();
    ~RouterSystem();
    RouterSystem(const RouterSystem&) = delete;
    RouterSystem& operator=(const RouterSystem&) = delete;

    // Whether what it was made with (wake-up, security) is there.
    bool Ready() const;
    // Claims the pipe's name and listens; false when it is taken or refused.
    bool Listen(const std::wstring& pipeName);
    // Gives the name up.
    void Unlisten();
    // Ends the router thread's wait.
    void Wake();
    // Waits for anything to do, or until `wakeBy` (Clock::time_point::max()
    // for no limit), then moves bytes and takes new clients (through Admit).
    // Nothing is done past the wait once `stopping` is set.
    void Turn(PeerList& clients, RouterRules& rules, const std::atomic<bool>& stopping, Clock::time_point wakeBy);
    // Everything clients wrote before now: waiting connections first (each
    // one's bytes handled as it is taken, so that a later one cannot push it
    // out unread), then every byte already sent, bounded so a client that
    // keeps writing or connecting cannot hold it forever.
    void DrainPass(PeerList& clients, RouterRules& rules);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Reads of at most what was queued when a drain began; `read` returns the
// bytes it took, 0 to stop.
template <class Read>
void ReadQueued(std::size_t queued, const RouterPeer& c, Read read) {
    std::size_t left = queued;
    while (left > 0 && !c.dead) {
        const std::size_t n = read();
        if (n == 0) break;
        left = n >= left ? 0 : left - n;
    }
}

}  // namespace ipc
