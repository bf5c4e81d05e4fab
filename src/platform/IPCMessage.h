// Interface of the host's IPC library (IPCMessage): a client of the host's
// message router, and the router itself (used by the host process).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct TagIPCMessageItem {
    std::string text;
    std::int32_t targetModule = -1;
    std::int32_t sourceModule = -1;
    std::int32_t msgId = -1;
    std::int32_t msgParam = -1;
    std::int32_t auxA = -1;
    std::int32_t auxB = 0;
    std::int32_t auxC = 0;
    // Null or a text that outlives the call it is passed to.
    const char* data = nullptr;
    bool auxFlag = false;
    std::int32_t auxD = 0;
};

using IPCMessageCallback = std::function<void(TagIPCMessageItem&)>;

class IPCMessageClient {
public:
    // Connects at once and keeps reconnecting (re-sending its hello) while
    // the router is away. The two flags are accepted for the host's ABI and
    // change nothing here.
    IPCMessageClient(std::int32_t moduleCode, bool flagA, bool flagB, const std::wstring& pipeName);
    ~IPCMessageClient();
    IPCMessageClient(const IPCMessageClient&) = delete;
    IPCMessageClient& operator=(const IPCMessageClient&) = delete;

    // Callbacks run on the client's one callback thread.
    void RegisterMessageCallback(std::int32_t msgId, IPCMessageCallback callback);
    // False while not connected to the router.
    bool PostIPCMessage(const TagIPCMessageItem& item) const;
    // Removes every callback; returns once none is running (unless called
    // from the callback thread itself).
    bool UnRegisterMessageCallbackAll();
    bool IsConnected() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The router of the host process: listens on the pipe and delivers each
// message to every client registered under its target module.
class IPCMessageRouter {
public:
    explicit IPCMessageRouter(const std::wstring& pipeName);
    ~IPCMessageRouter();
    IPCMessageRouter(const IPCMessageRouter&) = delete;
    IPCMessageRouter& operator=(const IPCMessageRouter&) = delete;

    // False when the socket cannot be made or another router already listens.
    bool Start();
    void Stop();
    // A receiver inside the host process under a module code; it is called
    // on the router's thread. Register before Start.
    void RegisterLocal(std::int32_t moduleCode, IPCMessageCallback callback);
    // Reads and routes everything clients have already written, then returns.
    void Drain();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// JSON line form of a message record (used by the library and tools).
std::string IPCMessageToJson(const TagIPCMessageItem& item);
