// The IPC library over a real Windows named pipe: the JSON lines of the
// Linux stand-in, the router's delivery rules, and a client that reconnects.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IPCMessage.h"
#include "wine/support/WinTestSupport.h"

namespace {

using namespace std::chrono_literals;

// The JSON lines in the tests show these codes in decimal: 0xCE0000 is 13500416, 0xCD0000 is
// 13434880 and 0x123 is 291.
constexpr std::int32_t kHost = 0xCE0000;
constexpr std::int32_t kPlugin = 0xCD0000;
constexpr std::int32_t kTool = 0x123;

// A new name for each test keeps one test's router from colliding with another's. The prefix is
// nine characters long, and RawClient counts on that length.
std::wstring NewPipeName() { return L"\\\\.\\Pipe\\" + wintest::UniqueName(L"smartcam-test"); }

// Records what one receiver got.
struct Inbox {
    // Guards lines: callbacks can run on a thread other than the test's, which reads them through
    // Count and Take.
    std::mutex mutex;
    std::vector<std::string> lines;  // each as the canonical JSON line
    IPCMessageCallback Callback() {
        return [this](TagIPCMessageItem& item) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(IPCMessageToJson(item));
        };
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Moves the lines out and so empties the inbox, which lets a later Count start from zero,
        // as the faulty-client test needs.
        return std::move(lines);
    }
};

// Sets four fields and leaves the rest at the record's defaults. The parameter becomes 0 here,
// while a message that omits it reads as -1.
TagIPCMessageItem Message(std::int32_t target, std::int32_t msgId, const char* data) {
    TagIPCMessageItem item;
    item.targetModule = target;
    item.msgId = msgId;
    item.msgParam = 0;
    item.data = data;
    return item;
}

// A raw client of the pipe, for what the library would never send.
class RawClient {
public:
    // Waits up to `busyWait` while every instance of the pipe is busy.
    explicit RawClient(const std::wstring& name, std::chrono::milliseconds busyWait = 0ms) {
        std::wstring path = L"\\\\.\\pipe\\" + name.substr(9);
        const auto deadline = std::chrono::steady_clock::now() + busyWait;
        for (;;) {
            handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (IsOpen() || GetLastError() != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= deadline) return;
            WaitNamedPipeW(path.c_str(), 50);
        }
    }
    ~RawClient() {
        if (IsOpen()) CloseHandle(handle_);
    }
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool Send(const std::string& bytes) {
        DWORD n = 0;
        return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
    }
    // One line from the router ('\n' stripped); empty when the pipe ended.
    std::string ReadLine() {
        std::string line;
        char c = 0;
        DWORD n = 0;
        while (ReadFile(handle_, &c, 1, &n, nullptr) && n == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        }
        return std::string();
    }
    // True once the router has ended the connection, within `timeout`.
    bool WaitEnded(std::chrono::milliseconds timeout) {
        return wintest::WaitFor([&] { return !PeekNamedPipe(handle_, nullptr, 0, nullptr, nullptr, nullptr); },
                                timeout);
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST(NamedPipeIpc, RoutesToEveryClientOfTheTargetModuleAndToLocalReceivers) {
    const std::wstring name = NewPipeName();
    IPCMessageRouter router(name);
    Inbox host;
    router.RegisterLocal(kHost, host.Callback());
    ASSERT_TRUE(router.Start());

    // Declared before the clients, so the clients are destroyed first, while the inboxes their
    // callbacks write to still exist.
    Inbox first, second, other;
    IPCMessageClient a(kPlugin, false, false, name);
    IPCMessageClient b(kPlugin, false, false, name);
    IPCMessageClient c(kTool, false, false, name);
    // The constructor waits for the router's answer to its hello.
    ASSERT_TRUE(a.IsConnected());
    ASSERT_TRUE(b.IsConnected());
    ASSERT_TRUE(c.IsConnected());
    a.RegisterMessageCallback(0x4B273B, first.Callback());
    b.RegisterMessageCallback(0x4B273B, second.Callback());
    // Same message id but another module: an empty inbox here shows that the target module decides
    // the delivery, not the id.
    c.RegisterMessageCallback(0x4B273B, other.Callback());

    ASSERT_TRUE(c.PostIPCMessage(Message(kPlugin, 0x4B273B, "1")));
    ASSERT_TRUE(a.PostIPCMessage(Message(kHost, 0x4B273E, "0")));
    // Delivery to the clients is asynchronous, so wait for both copies before looking at them.
    ASSERT_TRUE(wintest::WaitFor([&] { return first.Count() == 1 && second.Count() == 1; }, 5s));
    router.Drain();
    // The message id 4925243 is 0x4B273B. The source module stays at -1 although the tool sent it:
    // neither the client nor the router fills it in.
    const std::string expected =
        R"({"text":"","targetModule":13434880,"sourceModule":-1,"msgId":4925243,"msgParam":0,"auxA":-1,"auxB":0,"auxC":0,"data":"1","auxFlag":false,"auxD":0})";
    EXPECT_EQ(first.Take(), std::vector<std::string>{expected});
    EXPECT_EQ(second.Take(), std::vector<std::string>{expected});
    EXPECT_EQ(other.Count(), 0u);
    const auto notices = host.Take();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("\"msgId\":4925246"), std::string::npos);
}

TEST(NamedPipeIpc, DrainDeliversEverythingAlreadyWritten) {
    const std::wstring name = NewPipeName();
    IPCMessageRouter router(name);
    Inbox host;
    router.RegisterLocal(kHost, host.Callback());
    ASSERT_TRUE(router.Start());
    {
        IPCMessageClient client(kPlugin, false, false, name);
        ASSERT_TRUE(client.IsConnected());
        // Each post may return before the host has its message. The client is then destroyed at
        // the end of the block, so the count of 50 depends on the drain.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.PostIPCMessage(Message(kHost, 0x4B273C, "0")));
    }
    // The client is gone; what it wrote before is still routed by the drain.
    router.Drain();
    EXPECT_EQ(host.Count(), 50u);
}

TEST(NamedPipeIpc, ASecondRouterOfTheSameNameIsRefused) {
    const std::wstring name = NewPipeName();
    IPCMessageRouter first(name);
    ASSERT_TRUE(first.Start());
    IPCMessageRouter second(name);
    EXPECT_FALSE(second.Start());
    first.Stop();
    // The name is free again once the first router is gone.
    EXPECT_TRUE(second.Start());
}

TEST(NamedPipeIpc, NamesThatAreNoPipeAreRefused) {
    // In turn: an empty name, a wrong prefix, a prefix with nothing after it, a backslash inside
    // the name, and a bare name without a prefix.
    for (const wchar_t* bad : {L"", L"\\\\.\\NotAPipe\\x", L"\\\\.\\Pipe\\", L"\\\\.\\Pipe\\a\\b", L"iTravioAssistant"}) {
        SCOPED_TRACE(wintest::Narrow(bad));
        IPCMessageRouter router(bad);
        EXPECT_FALSE(router.Start());
        IPCMessageClient client(kPlugin, false, false, bad);
        EXPECT_FALSE(client.IsConnected());
        EXPECT_FALSE(client.PostIPCMessage(Message(kHost, 1, "0")));
    }
}

TEST(NamedPipeIpc, ClientReconnectsWhenTheRouterComesBack) {
    const std::wstring name = NewPipeName();
    Inbox host;
    // Held by pointer so that the router can be destroyed and made again while the same client
    // object lives on.
    auto router = std::make_unique<IPCMessageRouter>(name);
    router->RegisterLocal(kHost, host.Callback());
    ASSERT_TRUE(router->Start());
    IPCMessageClient client(kPlugin, false, false, name);
    ASSERT_TRUE(client.IsConnected());

    router.reset();
    ASSERT_TRUE(wintest::WaitFor([&] { return !client.IsConnected(); }, 5s));
    // A post without a connection fails and is not queued: the final count is 1, not 2.
    EXPECT_FALSE(client.PostIPCMessage(Message(kHost, 0x4B273C, "0")));

    router = std::make_unique<IPCMessageRouter>(name);
    // The new router knows nothing of the old one's receivers, so the host has to be registered
    // again.
    router->RegisterLocal(kHost, host.Callback());
    ASSERT_TRUE(router->Start());
    ASSERT_TRUE(wintest::WaitFor([&] { return client.IsConnected(); }, 5s));
    ASSERT_TRUE(client.PostIPCMessage(Message(kHost, 0x4B273C, "0")));
    router->Drain();
    EXPECT_EQ(host.Count(), 1u);
}

TEST(NamedPipeIpc, FaultyClientsAreDroppedAndTheRouterGoesOn) {
    const std::wstring name = NewPipeName();
    IPCMessageRouter router(name);
    Inbox host;
    router.RegisterLocal(kHost, host.Callback());
    ASSERT_TRUE(router.Start());

    RawClient raw(name);
    ASSERT_TRUE(raw.IsOpen());
    // Nothing counts before the hello; then the router confirms it.
    ASSERT_TRUE(raw.Send(R"({"targetModule":13500416,"msgId":1})" "\n"));
    // The hello carries the module code, 291 for the tool. Waiting for the answer makes sure the
    // registration is done before the next lines are sent.
    ASSERT_TRUE(raw.Send(R"({"hello":291})" "\n"));
    EXPECT_EQ(raw.ReadLine(), R"({"registered":291})");
    // Malformed lines and fields of the wrong type are dropped; missing
    // fields take the record's defaults.
    ASSERT_TRUE(raw.Send("not json\n" R"({"targetModule":13500416,"msgId":"x"})" "\n"
                         R"({"targetModule":13500416,"msgId":2})" "\n"));
    router.Drain();
    auto notices = host.Take();
    // Four lines besides the hello were sent, and one arrives. Its id is 2, so the message with id
    // 1, sent before the hello, was not kept for later.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              R"({"text":"","targetModule":13500416,"sourceModule":-1,"msgId":2,"msgParam":-1,"auxA":-1,"auxB":0,"auxC":0,"data":null,"auxFlag":false,"auxD":0})");
    // A line over 64 KiB ends that client alone.
    raw.Send(std::string(70 * 1024, 'x'));  // the router may hang up before the last byte
    // The 71680 bytes hold no newline and exceed the limit of 65536. The empty answer here means
    // that the router closed the pipe.
    EXPECT_EQ(raw.ReadLine(), std::string());

    IPCMessageClient healthy(kPlugin, false, false, name);
    ASSERT_TRUE(healthy.IsConnected());
    ASSERT_TRUE(healthy.PostIPCMessage(Message(kHost, 3, "0")));
    router.Drain();
    EXPECT_EQ(host.Count(), 1u);
}

// The router's hello time-out (ipc::kHelloTimeout) and its 31 client slots
// on Windows.
constexpr auto kHelloTimeout = 3s;
constexpr int kRouterSlots = 31;

TEST(NamedPipeIpc, SilentClientsDoNotLockOutOneThatSaysHello) {
    const std::wstring name = NewPipeName();
    IPCMessageRouter router(name);
    Inbox host;
    router.RegisterLocal(kHost, host.Callback());
    ASSERT_TRUE(router.Start());

    // More connections that never say hello than the router has slots.
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < kRouterSlots + 9; ++i) {
        silent.push_back(std::make_unique<RawClient>(name, 500ms));
        if (!silent.back()->IsOpen()) silent.pop_back();
    }
    EXPECT_GE(silent.size(), static_cast<std::size_t>(kRouterSlots));

    // A client that comes after them is registered, and its messages
    // routed, while they are all still connected: before any of them could
    // have been closed for its missing hello.
    const auto start = std::chrono::steady_clock::now();
    IPCMessageClient ui(kPlugin, false, false, name);
    ASSERT_TRUE(wintest::WaitFor([&] { return ui.IsConnected(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHelloTimeout);
    ASSERT_TRUE(ui.PostIPCMessage(Message(kHost, 0x4B273C, "0")));
    router.Drain();
    EXPECT_EQ(host.Count(), 1u);

    // Every silent one is closed by the router by the time-out at the latest,
    // and the client that said hello is still served.
    for (const auto& raw : silent) EXPECT_TRUE(raw->WaitEnded(kHelloTimeout + 5s));
    EXPECT_TRUE(ui.IsConnected());
    ASSERT_TRUE(ui.PostIPCMessage(Message(kHost, 0x4B273C, "0")));
    router.Drain();
    EXPECT_EQ(host.Count(), 2u);
}

TEST(NamedPipeIpc, ClientWithoutHelloIsClosedAfterTheTimeOut) {
    const std::wstring name = NewPipeName();
    IPCMessageRouter router(name);
    ASSERT_TRUE(router.Start());
    const auto start = std::chrono::steady_clock::now();
    RawClient silent(name, 2s);
    RawClient slow(name, 2s);  // an unfinished hello counts for nothing
    RawClient prompt(name, 2s);
    ASSERT_TRUE(silent.IsOpen() && slow.IsOpen() && prompt.IsOpen());
    ASSERT_TRUE(slow.Send(R"({"hello":)"));
    ASSERT_TRUE(prompt.Send(R"({"hello":291})" "\n"));
    EXPECT_EQ(prompt.ReadLine(), R"({"registered":291})");

    EXPECT_FALSE(silent.WaitEnded(kHelloTimeout - 500ms));
    EXPECT_TRUE(silent.WaitEnded(5s));
    EXPECT_TRUE(slow.WaitEnded(5s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, kHelloTimeout - 100ms);
    EXPECT_LT(elapsed, kHelloTimeout + 2s);

    // The client that said hello stays, and is served.
    IPCMessageClient tool(kTool, false, false, name);
    ASSERT_TRUE(tool.IsConnected());
    ASSERT_TRUE(tool.PostIPCMessage(Message(291, 5, "0")));
    EXPECT_NE(prompt.ReadLine().find("\"msgId\":5"), std::string::npos);
}

TEST(NamedPipeIpc, UnregisterWaitsForARunningCallback) {
    const std::wstring name = NewPipeName();
    IPCMessageRouter router(name);
    ASSERT_TRUE(router.Start());
    IPCMessageClient receiver(kPlugin, false, false, name);
    IPCMessageClient sender(kTool, false, false, name);
    ASSERT_TRUE(receiver.IsConnected());
    ASSERT_TRUE(sender.IsConnected());
    std::atomic<bool> inside{false}, finished{false};
    // The callback refers to locals that are destroyed before the receiver, so no call may be
    // running or still to come once the unregister returns.
    receiver.RegisterMessageCallback(7, [&](TagIPCMessageItem&) {
        inside = true;
        // Holds the callback open long enough for the unregister to arrive in the middle of it.
        Sleep(300);
        finished = true;
    });
    ASSERT_TRUE(sender.PostIPCMessage(Message(kPlugin, 7, "0")));
    // Without this wait the unregister could come before the callback starts, and finished would
    // stay false.
    ASSERT_TRUE(wintest::WaitFor([&] { return inside.load(); }, 5s));
    receiver.UnRegisterMessageCallbackAll();
    EXPECT_TRUE(finished);
    // Nothing runs after the unregister.
    finished = false;
    inside = false;
    ASSERT_TRUE(sender.PostIPCMessage(Message(kPlugin, 7, "0")));
    router.Drain();
    // The drain covers the router's side; the pause gives the receiver time for a call that must
    // not come.
    Sleep(200);
    EXPECT_FALSE(inside);
}

}  // namespace
