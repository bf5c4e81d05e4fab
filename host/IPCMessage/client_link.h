// The client in two halves: its rules (client.cpp: line assembly, dispatch,
// registration, reconnection, unregistering) and the system's part
// (client_posix.cpp over a Unix socket, client_win.cpp over the named pipe:
// one connection, its reads and writes, and the thread's wake-up).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ipc_wire.h"

namespace ipc {

using Clock = std::chrono::steady_clock;

// A router that reads nothing for this long breaks the connection.
inline constexpr auto kPostTimeout = std::chrono::milliseconds(1000);
// Pause between attempts while the router is away (or all its instances are busy).
inline constexpr auto kReconnectInterval = std::chrono::milliseconds(150);

// The callback thread's view of one connection to the router. Open, Adopt,
// Close, Wait and Read run on the callback thread (or in the constructor
// before it starts); Adopt, Close and Post with the client's I/O lock held;
// Wake anywhere.
class ClientLink {
public:
    enum class Event {
        Readable,  // Read has something to take
        TimedOut,  // the deadline passed
        Ended,     // the connection is finished
        Again,     // woken, interrupted or failed (after a pause): look again
    };
    enum class ReadResult { Bytes, Nothing, Ended };

    explicit ClientLink(const std::wstring& pipeName);
    ~ClientLink();
    ClientLink(const ClientLink&) = delete;
    ClientLink& operator=(const ClientLink&) = delete;

    // Whether the system objects it cannot work without were made.
    bool Usable() const;
    // Whether the name is a pipe's at all.
    bool Named() const;
    // Connects to a router served by this user (or the system) and sends
    // `hello`; the connection waits for Adopt. False when there is none.
    bool Open(const std::string& hello);
    // Puts the opened connection in place of the current one.
    void Adopt();
    void Close();
    bool IsOpen() const;
    // Waits for the connection (and the wake-up when `withWake`) until
    // `deadline` (Clock::time_point::max() for none).
    Event Wait(Clock::time_point deadline, bool withWake);
    // Appends what arrived to `in`.
    ReadResult Read(LineBuffer& in);
    // Sends a whole line; on failure the stream is unusable and the callback
    // thread's next wait ends it.
    bool Post(const std::string& line);
    void Wake();
    // The pause while no router answers; a wake-up cuts it short.
    void PauseBeforeRetry();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace ipc
