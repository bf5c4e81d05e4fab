// The client: reconnection, callback life cycle, destruction, and how it
// treats a peer that does not follow the protocol.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ipc_test_util.h"
#include "linux_paths.h"
#include "win32compat.h"

namespace ipctest {
namespace {

// Tests IPCMessageClient against a real IPCMessageRouter and against FakeRouter, a socket whose
// answers the test chooses. A client opens with a hello line holding its module number, counts as
// connected once the registered line comes back, and then exchanges messages as lines of JSON.
// Callbacks are chosen by message id and do not run on the posting thread, so the tests wait on an
// Inbox, a promise or WaitUntil before they check. Where later checks rest on earlier messages,
// they rely on messages being handled in the order they were sent.
constexpr std::int32_t kModuleA = 0x111111;
constexpr std::int32_t kModuleB = 0x222222;

// Fields not set here keep their defaults. The callback order test relies on msgParam then being
// -1.
TagIPCMessageItem To(std::int32_t target, std::int32_t msgId) {
    TagIPCMessageItem item;
    item.targetModule = target;
    item.msgId = msgId;
    item.data = "1";
    return item;
}

// Runs `work` on another thread; false if it has not finished in time.
bool FinishesInTime(std::function<void()> work, std::chrono::milliseconds timeout = kEventually) {
    // The async policy forces a separate thread. A deferred task would never start during
    // wait_for, and the result would always be false.
    auto done = std::async(std::launch::async, std::move(work));
    return done.wait_for(timeout) == std::future_status::ready;
}

// A listening socket on the pipe that the test drives by hand.
class FakeRouter {
public:
    // On failure the descriptor ends up as -1, which the test must check through IsOpen, since a
    // constructor has no return value.
    explicit FakeRouter(const std::string& path) {
        // Drops the last part of the path, so "/tmp/a/pipe" gives the folder "/tmp/a", which bind
        // needs to exist.
        const std::string dir = path.substr(0, path.rfind('/'));
        compat::MakeDirs(dir, 0700);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The copy brings no terminator; the zeros already in addr provide it.
        std::memcpy(addr.sun_path, path.data(), path.size());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FakeRouter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool IsOpen() const { return fd_ >= 0; }
    // The next connection, as a peer whose lines the test reads and writes.
    int Accept(std::chrono::milliseconds timeout = kEventually) {
        // Polling first turns a client that never connects into -1 after the timeout, where accept
        // alone would block for good. The caller owns the returned descriptor.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
};

// One accepted connection of the fake router.
class Conn {
public:
    // Takes over the descriptor and closes it at the end. The -1 of a timed-out Accept is allowed
    // and shows through IsValid.
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Send(const std::string& bytes) {
        // MSG_NOSIGNAL makes a closed peer an ordinary error; without it SIGPIPE would end the
        // whole test program. A partial send counts as a failure.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads one byte at a time, so nothing after the line break is consumed and the next call
    // starts at the next line. Five seconds without a byte, a closed connection or an error gives
    // nullopt, and an unfinished line is dropped.
    std::optional<std::string> ReadLine() {
        std::string line;
        char c = 0;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::recv(fd_, &c, 1, 0) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return std::nullopt;
    }
    bool IsValid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

using ClientTest = IpcTest;

TEST_F(ClientTest, ReconnectsAfterTheRouterRestartsAndFailsPostsWhileAway) {
    // Declared before the clients, so it is destroyed after them and outlives the callbacks they
    // hold.
    Inbox inbox;
    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    IPCMessageClient sender(kModuleA, false, false, kPipe);
    IPCMessageClient receiver(kModuleB, false, false, kPipe);
    receiver.RegisterMessageCallback(1, inbox.Callback());
    ASSERT_TRUE(sender.PostIPCMessage(To(kModuleB, 1)));
    ASSERT_TRUE(inbox.WaitCount(1));

    router.Stop();
    // The clients notice the loss on their own threads, so the refused posts below can only be
    // expected after this wait.
    ASSERT_TRUE(WaitUntil([&] { return !sender.IsConnected() && !receiver.IsConnected(); }));
    EXPECT_FALSE(sender.PostIPCMessage(To(kModuleB, 1)));
    std::this_thread::sleep_for(300ms);  // a few failed reconnection attempts
    EXPECT_FALSE(sender.PostIPCMessage(To(kModuleB, 1)));

    ASSERT_TRUE(router.Start());
    ASSERT_TRUE(WaitUntil([&] { return sender.IsConnected() && receiver.IsConnected(); }));
    ASSERT_TRUE(sender.PostIPCMessage(To(kModuleB, 1)));
    ASSERT_TRUE(inbox.WaitCount(2));
    // One post succeeded before the stop and one after the restart. The two refused in between
    // must not have been kept and sent later.
    EXPECT_EQ(inbox.Count(), 2u);
}

TEST_F(ClientTest, ConnectsWhenTheRouterAppearsLater) {
    Inbox inbox;
    IPCMessageClient client(kModuleA, false, false, kPipe);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.PostIPCMessage(To(kModuleA, 1)));
    // Registered while there is no connection, and expected to work once there is one. The client
    // posts to its own module, so one client is both sender and receiver.
    client.RegisterMessageCallback(1, inbox.Callback());

    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));
    ASSERT_TRUE(client.PostIPCMessage(To(kModuleA, 1)));
    EXPECT_TRUE(inbox.WaitCount(1));
}

TEST_F(ClientTest, CallbacksOfTheMessageIdRunInOrderAndSurviveAThrowingOne) {
    Inbox first, second, other;
    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    IPCMessageClient client(kModuleA, false, false, kPipe);
    client.RegisterMessageCallback(1, first.Callback());
    client.RegisterMessageCallback(1, [](TagIPCMessageItem& item) {
        item.msgParam = 12345;  // must not leak into the next callback's record
        throw std::runtime_error("faulty receiver");
    });
    client.RegisterMessageCallback(1, second.Callback());
    client.RegisterMessageCallback(2, other.Callback());

    ASSERT_TRUE(client.PostIPCMessage(To(kModuleA, 1)));
    ASSERT_TRUE(client.PostIPCMessage(To(kModuleA, 3)));  // no callback: ignored
    ASSERT_TRUE(client.PostIPCMessage(To(kModuleA, 2)));
    // This message was sent last, so its arrival means the two before it have been dealt with and
    // the counts below can be read without waiting.
    ASSERT_TRUE(other.WaitCount(1));
    ASSERT_EQ(first.Count(), 1u);
    ASSERT_EQ(second.Count(), 1u);
    // The callback before this one set 12345 and threw. Seeing -1 shows that each callback gets a
    // fresh copy of the message.
    EXPECT_EQ(second.Snapshot()[0].item.msgParam, -1);
    EXPECT_EQ(second.Snapshot()[0].data, std::optional<std::string>("1"));

    TagIPCMessageItem huge = To(kModuleA, 2);
    // The text alone is 65,536 characters, and the JSON around it makes the line longer still.
    huge.text.assign(64 * 1024, 'x');
    EXPECT_FALSE(client.PostIPCMessage(huge));  // over the line limit: never sent
    EXPECT_TRUE(client.IsConnected());
}

TEST_F(ClientTest, UnregisterWaitsForARunningCallback) {
    Inbox inbox;
    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    IPCMessageClient client(kModuleA, false, false, kPipe);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> callbackDone{false};
    std::atomic<int> calls{0};
    client.RegisterMessageCallback(1, [&](TagIPCMessageItem&) {
        // A promise can be set only once and a second set_value throws, so only the first call
        // signals.
        if (calls++ == 0) entered.set_value();
        released.wait();
        callbackDone = true;
    });
    ASSERT_TRUE(client.PostIPCMessage(To(kModuleA, 1)));
    // Waits until the callback is really running; otherwise the unregistering thread could get in
    // before it and have nothing to wait for.
    entered.get_future().wait();
    ASSERT_TRUE(client.PostIPCMessage(To(kModuleA, 1)));  // queued behind the running one

    std::atomic<bool> unregistered{false};
    std::thread unregister([&] {
        client.UnRegisterMessageCallbackAll();
        unregistered = true;
    });
    // Gives the other thread time to return too early. The callback is still blocked, so the flag
    // must still be false.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(unregistered.load());
    // Must come before the join. The other thread waits for the callback and the callback waits
    // for this promise, so joining first would never end.
    release.set_value();
    unregister.join();
    EXPECT_TRUE(callbackDone.load());

    // The queued message finds no callback any more; a new one is served.
    client.RegisterMessageCallback(2, inbox.Callback());
    ASSERT_TRUE(client.PostIPCMessage(To(kModuleA, 2)));
    ASSERT_TRUE(inbox.WaitCount(1));
    // Message 2 was sent after the queued message 1, so once it has arrived the count can no
    // longer grow: 1 means the queued one was ignored.
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ClientTest, CallbackMayUnregisterAndPostFromInside) {
    Inbox echoes;
    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    IPCMessageClient client(kModuleA, false, false, kPipe);
    std::atomic<int> calls{0};
    std::atomic<bool> posted{false};
    client.RegisterMessageCallback(1, [&](TagIPCMessageItem&) {
        ++calls;
        posted = client.PostIPCMessage(To(kModuleA, 2));
        client.UnRegisterMessageCallbackAll();  // must return at once here
        // The echo was posted before this callback existed. It still arrives, because the client
        // handles it only after the running callback has returned.
        client.RegisterMessageCallback(2, echoes.Callback());
    });
    ASSERT_TRUE(client.PostIPCMessage(To(kModuleA, 1)));
    ASSERT_TRUE(echoes.WaitCount(1));
    EXPECT_TRUE(posted.load());
    ASSERT_TRUE(client.PostIPCMessage(To(kModuleA, 1)));
    ASSERT_TRUE(client.PostIPCMessage(To(kModuleA, 2)));
    // The message 1 posted just before is handled first and finds no callback, so calls can be
    // checked after this wait.
    ASSERT_TRUE(echoes.WaitCount(2));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ClientTest, DestructionDoesNotHang) {
    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    // Connected and idle.
    auto connected = std::make_unique<IPCMessageClient>(kModuleA, false, false, kPipe);
    // No wait is needed: the constructor itself gives the router a short time to answer before it
    // returns.
    ASSERT_TRUE(connected->IsConnected());
    EXPECT_TRUE(FinishesInTime([&] { connected.reset(); }));

    // Away from the router, between reconnection attempts.
    auto away = std::make_unique<IPCMessageClient>(kModuleA, false, false, kPipe);
    router.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !away->IsConnected(); }));
    EXPECT_TRUE(FinishesInTime([&] { away.reset(); }));

    // Destroyed by its own callback.
    ASSERT_TRUE(router.Start());
    auto* self = new IPCMessageClient(kModuleA, false, false, kPipe);
    std::promise<void> gone;
    // self is captured by value, because the pointer must stay usable inside the callback; the
    // rest is by reference.
    self->RegisterMessageCallback(1, [&, self](TagIPCMessageItem&) {
        delete self;
        // Uses a captured reference after the client is gone, so the running callback must stay
        // alive through the deletion of its own client.
        gone.set_value();
    });
    ASSERT_TRUE(self->PostIPCMessage(To(kModuleA, 1)));
    // Waits on the promise and not on the client, which may no longer exist by now.
    EXPECT_EQ(gone.get_future().wait_for(kEventually), std::future_status::ready);
}

TEST_F(ClientTest, ToleratesARouterThatBreaksTheProtocol) {
    Inbox inbox;
    FakeRouter fake(SocketPath());
    ASSERT_TRUE(fake.IsOpen());

    // The constructor waits only briefly for an answer that never comes.
    std::unique_ptr<IPCMessageClient> client;
    ASSERT_TRUE(FinishesInTime([&] { client = std::make_unique<IPCMessageClient>(kModuleA, false, false, kPipe); }));
    Conn first(fake.Accept());
    ASSERT_TRUE(first.IsValid());
    // 1118481 is 0x111111, the number of kModuleA, in decimal.
    EXPECT_EQ(first.ReadLine(), std::optional<std::string>("{\"hello\":1118481}"));
    // The socket is open and the hello has been read, but without the registered line the client
    // does not count as connected and refuses posts.
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->PostIPCMessage(To(kModuleB, 1)));

    client->RegisterMessageCallback(1, inbox.Callback());
    ASSERT_TRUE(first.Send("{\"registered\":1118481}\n"));
    ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
    // Four lines in one send: an object without a message id, text that is not JSON, data of the
    // wrong type, and a good message. Only the last may reach the callback, and the connection
    // must survive the others.
    ASSERT_TRUE(first.Send("{\"noise\":true}\n"
                           "garbage\n"
                           "{\"msgId\":1,\"data\":7}\n"
                           "{\"msgId\":1,\"text\":\"kept\"}\n"));
    ASSERT_TRUE(inbox.WaitCount(1));
    EXPECT_EQ(inbox.Snapshot()[0].item.text, "kept");
    // A message without data arrives with no value, which is different from an empty text.
    EXPECT_EQ(inbox.Snapshot()[0].data, std::nullopt);

    // Its posts arrive as lines.
    ASSERT_TRUE(client->PostIPCMessage(To(kModuleB, 1)));
    EXPECT_EQ(first.ReadLine(), IPCMessageToJson(To(kModuleB, 1)));

    // A line over the limit ends that connection; the client comes back
    // with a fresh hello.
    ASSERT_TRUE(first.Send(std::string(64 * 1024 + 10, 'z')));
    Conn second(fake.Accept());
    ASSERT_TRUE(second.IsValid());
    EXPECT_EQ(second.ReadLine(), std::optional<std::string>("{\"hello\":1118481}"));
    // Both lines may arrive in a single read, so the client must go on to the message after
    // handling the registration. The callback from the first connection still serves it.
    ASSERT_TRUE(second.Send("{\"registered\":1118481}\n{\"msgId\":1,\"text\":\"again\"}\n"));
    ASSERT_TRUE(inbox.WaitCount(2));
    EXPECT_EQ(inbox.Snapshot()[1].item.text, "again");
    EXPECT_EQ(inbox.Count(), 2u);
}

}  // namespace
}  // namespace ipctest
