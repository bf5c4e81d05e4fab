// The router over real sockets: wire format, routing, faulty clients, drain
// and the ownership of the socket file.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "ipc_test_util.h"

namespace ipctest {
namespace {

constexpr std::int32_t kModuleA = 0x111111;
constexpr std::int32_t kModuleB = 0x222222;
// No test here registers a peer under this code, so a message addressed to it has no receiver.
constexpr std::int32_t kNobody = 0x777777;

// Target 13500416 is kHostModule (0xCE0000) and msgId 4925243 is kSettingsChanged (0x4B273B), both
// in decimal. The -1 in sourceModule and auxA comes from defaults that DocumentedNotice leaves
// alone, so changing a default breaks this line too.
const std::string kDocumentedLine =
    R"({"text":"","targetModule":13500416,"sourceModule":-1,"msgId":4925243,"msgParam":0,"auxA":-1,"auxB":0,"auxC":0,"data":"0","auxFlag":false,"auxD":0})";

TagIPCMessageItem DocumentedNotice() {
    TagIPCMessageItem item;
    item.targetModule = kHostModule;
    item.msgId = kSettingsChanged;
    // Set explicitly, because an unset msgParam goes out as -1 and would no longer match
    // kDocumentedLine.
    item.msgParam = 0;
    item.data = "0";
    return item;
}

// A message as the router sends it on, without and with its '\n'.
std::string MessageJson(std::int32_t target, std::int32_t msgId, const std::string& text = "") {
    TagIPCMessageItem item;
    item.text = text;
    item.targetModule = target;
    item.msgId = msgId;
    return IPCMessageToJson(item);
}

std::string MessageLine(std::int32_t target, std::int32_t msgId, const std::string& text = "") {
    return MessageJson(target, msgId, text) + "\n";
}

// The router's hello time-out (ipc::kHelloTimeout) and its client slots on
// Linux: what a connection without a hello is allowed.
constexpr auto kHelloTimeout = 3s;
constexpr int kRouterSlots = 256;

// Raises this process's descriptor limit for one test, and puts it back.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t wanted) {
        if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
        rlimit raised = old_;
        if (raised.rlim_cur >= wanted) {
            available_ = raised.rlim_cur;
            return;
        }
        raised.rlim_cur = wanted;
        if (raised.rlim_max < wanted) raised.rlim_max = wanted;  // root may raise the hard limit too
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised.rlim_max = old_.rlim_max;
            raised.rlim_cur = old_.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) raised = old_;
        }
        changed_ = raised.rlim_cur != old_.rlim_cur || raised.rlim_max != old_.rlim_max;
        available_ = raised.rlim_cur;
    }
    ~DescriptorLimit() {
        if (changed_) ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    rlim_t Available() const { return available_; }

private:
    rlimit old_{};
    rlim_t available_ = 0;
    bool changed_ = false;
};

// Connections that never send a byte. Non-blocking, so that connecting
// never waits on a full backlog.
class SilentConnections {
public:
    SilentConnections(const std::string& path, int count) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, path.data(), path.size());
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                return;
            }
            fds_.push_back(fd);
        }
    }
    ~SilentConnections() {
        for (int fd : fds_) ::close(fd);
    }
    SilentConnections(const SilentConnections&) = delete;
    SilentConnections& operator=(const SilentConnections&) = delete;

    std::size_t Count() const { return fds_.size(); }
    std::size_t ClosedCount() const {
        return static_cast<std::size_t>(std::count(closed_.begin(), closed_.end(), true));
    }

    // True once the router has closed every one of them (each sees EOF).
    bool WaitAllClosed(std::chrono::milliseconds timeout) {
        closed_.resize(fds_.size(), false);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<pollfd> polled;
        std::vector<std::size_t> which;
        for (;;) {
            polled.clear();
            which.clear();
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (closed_[i]) continue;
                polled.push_back({fds_[i], POLLIN, 0});
                which.push_back(i);
            }
            if (polled.empty()) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) continue;
            for (std::size_t k = 0; k < polled.size(); ++k) {
                if (polled[k].revents == 0) continue;
                char buf[256];
                const ssize_t n = ::recv(polled[k].fd, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed_[which[k]] = true;
            }
        }
    }

private:
    std::vector<int> fds_;
    std::vector<bool> closed_;
};

using RouterTest = IpcTest;

// Posts through one real client and receives through another, so each field passes the sender's
// encoding, the router and the receiver's decoding. Posting order is kept on the way, which lets
// result i be compared with case i.
TEST_F(RouterTest, RoundTripsEveryFieldBetweenTwoClients) {
    Inbox inbox;
    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    IPCMessageClient sender(kModuleA, false, false, kPipe);
    IPCMessageClient receiver(kModuleB, false, false, kPipe);
    ASSERT_TRUE(sender.IsConnected());
    ASSERT_TRUE(receiver.IsConnected());
    receiver.RegisterMessageCallback(100, inbox.Callback());

    // Null and empty data must stay different: the first comes back as nullopt, the second as an
    // empty string. The payload with quotes and a raw newline would be cut in two if it were sent
    // unescaped. The last case carries default values, which must survive as well as the unusual
    // ones from MakeItem.
    const std::vector<std::pair<TagIPCMessageItem, std::optional<std::string>>> cases = {
        {MakeItem(kModuleB, 100, "payload \"with\" \xe2\x82\xac and\nnewline"), "payload \"with\" \xe2\x82\xac and\nnewline"},
        {MakeItem(kModuleB, 100, nullptr), std::nullopt},
        {MakeItem(kModuleB, 100, ""), std::string()},
        {TagIPCMessageItem{"", kModuleB, -1, 100, -1, -1, 0, 0, nullptr, false, 0}, std::nullopt},
    };
    for (const auto& [item, data] : cases) ASSERT_TRUE(sender.PostIPCMessage(item));
    ASSERT_TRUE(inbox.WaitCount(cases.size()));

    const auto got = inbox.Snapshot();
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const TagIPCMessageItem& want = cases[i].first;
        const TagIPCMessageItem& have = got[i].item;
        EXPECT_EQ(have.text, want.text);
        EXPECT_EQ(have.targetModule, want.targetModule);
        EXPECT_EQ(have.sourceModule, want.sourceModule);
        EXPECT_EQ(have.msgId, want.msgId);
        EXPECT_EQ(have.msgParam, want.msgParam);
        EXPECT_EQ(have.auxA, want.auxA);
        EXPECT_EQ(have.auxB, want.auxB);
        EXPECT_EQ(have.auxC, want.auxC);
        EXPECT_EQ(have.auxFlag, want.auxFlag);
        EXPECT_EQ(have.auxD, want.auxD);
        EXPECT_EQ(got[i].data, cases[i].second);
    }
}

TEST_F(RouterTest, SpeaksTheDocumentedLinesByteForByte) {
    EXPECT_EQ(IPCMessageToJson(DocumentedNotice()), kDocumentedLine);

    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    RawPeer host(SocketPath());
    ASSERT_TRUE(host.IsOpen());
    ASSERT_TRUE(host.Send("{\"hello\":13500416}\n"));
    EXPECT_EQ(host.ReadLine(), std::optional<std::string>("{\"registered\":13500416}"));

    IPCMessageClient plugin(kPluginModule, false, false, kPipe);
    ASSERT_TRUE(plugin.PostIPCMessage(DocumentedNotice()));
    EXPECT_EQ(host.ReadLine(), kDocumentedLine);

    // A sender may order fields as it likes and leave some out; receivers
    // always get the record in full, in the documented order.
    RawPeer tool(SocketPath());
    ASSERT_TRUE(tool.Register(kModuleA));
    ASSERT_TRUE(tool.Send(R"({"data":"0","msgParam":0,"msgId":4925243,"targetModule":13500416})"
                          "\n"));
    EXPECT_EQ(host.ReadLine(), kDocumentedLine);
    ASSERT_TRUE(tool.Send(R"({"msgId":5,"targetModule":13500416,"data":null})"
                          "\n"));
    // The omitted msgParam and auxA come back as -1 while auxB, auxC and auxD come back as 0, so
    // leaving out a field is not always the same as sending 0.
    EXPECT_EQ(host.ReadLine(),
              std::optional<std::string>(R"({"text":"","targetModule":13500416,"sourceModule":-1,"msgId":5,"msgParam":-1,)"
                                         R"("auxA":-1,"auxB":0,"auxC":0,"data":null,"auxFlag":false,"auxD":0})"));
}

TEST_F(RouterTest, DeliversOnlyToClientsOfTheTargetModule) {
    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    RawPeer a(SocketPath()), b1(SocketPath()), b2(SocketPath());
    // Register waits for the router's answer, so all three peers are known to it before the first
    // message is sent and none can miss one by joining late.
    ASSERT_TRUE(a.Register(kModuleA));
    ASSERT_TRUE(b1.Register(kModuleB));
    ASSERT_TRUE(b2.Register(kModuleB));

    ASSERT_TRUE(a.Send(MessageLine(kModuleB, 1)));  // to both clients of B
    ASSERT_TRUE(a.Send(MessageLine(kNobody, 2)));   // nobody there: dropped
    ASSERT_TRUE(a.Send(MessageLine(kModuleA, 3)));  // a client may address its own module
    ASSERT_TRUE(b1.Send(MessageLine(kModuleB, 4)));

    // Each socket carries its messages in routing order, so the first line
    // each peer reads shows whether anything else reached it before.
    EXPECT_EQ(a.ReadLine(), MessageJson(kModuleA, 3));
    // Message 4 reaches b1 too, although b1 sent it: delivery goes by module and does not leave
    // out the sender.
    for (RawPeer* b : {&b1, &b2}) {
        EXPECT_EQ(b->ReadLine(), MessageJson(kModuleB, 1));
        EXPECT_EQ(b->ReadLine(), MessageJson(kModuleB, 4));
    }
    EXPECT_EQ(a.ReadLine(200ms), std::nullopt);
}

TEST_F(RouterTest, DropsMalformedLinesAndKeepsServingTheSender) {
    Inbox inbox;
    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    IPCMessageClient receiver(kModuleB, false, false, kPipe);
    receiver.RegisterMessageCallback(9, inbox.Callback());
    RawPeer sender(SocketPath());
    ASSERT_TRUE(sender.Send(MessageLine(kModuleB, 9, "before hello")));  // not registered yet: dropped
    ASSERT_TRUE(sender.Register(kModuleA));

    // Put in plain braces, t is a valid message to the receiver, so each line built from it is
    // refused for what is added or changed around it.
    const std::string t = "\"targetModule\":" + std::to_string(kModuleB) + ",\"msgId\":9";
    // 2147483648 is one above the largest 32-bit value and -2147483649 one below the smallest. The
    // 20000 nested brackets test deep nesting; at about 40000 bytes that line is still under the
    // 64 KiB limit, so length is not what rejects it. The second hello must not move the sender
    // from kModuleA to module 1.
    const std::vector<std::string> malformed = {
        "",
        "not json",
        "[" + t + "]",
        "{" + t + ",}",
        "{\"targetModule\":" + std::to_string(kModuleB) + ",\"msgId\":\"9\"}",
        "{" + t + ",\"auxA\":1.5}",
        "{" + t + ",\"auxB\":2147483648}",
        "{" + t + ",\"auxC\":-2147483649}",
        "{" + t + ",\"text\":null}",
        "{" + t + ",\"data\":5}",
        "{" + t + ",\"data\":{\"x\":1}}",
        "{" + t + ",\"auxFlag\":1}",
        "{" + t + ",\"text\":\"\xff\xfe\"}",
        "{" + t + ",\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
        "{" + t + "} trailing",
        "{\"hello\":1}",
    };
    for (const auto& line : malformed) ASSERT_TRUE(sender.Send(line + "\n"));
    // Sent last on the same connection, so a malformed line that got through would reach the inbox
    // first and got[0] would not hold this text.
    ASSERT_TRUE(sender.Send(MessageLine(kModuleB, 9, "valid")));
    ASSERT_TRUE(inbox.WaitCount(1));
    router.Drain();
    const auto got = inbox.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].item.text, "valid");

    // The sender is still registered and served.
    IPCMessageClient other(kModuleB, false, false, kPipe);
    TagIPCMessageItem reply;
    reply.targetModule = kModuleA;
    reply.msgId = 10;
    ASSERT_TRUE(other.PostIPCMessage(reply));
    EXPECT_EQ(sender.ReadLine(), IPCMessageToJson(reply));
}

TEST_F(RouterTest, LineOverTheLimitClosesOnlyThatClient) {
    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    RawPeer receiver(SocketPath());
    ASSERT_TRUE(receiver.Register(kModuleB));

    // A line of exactly 64 KiB, its '\n' included, is accepted; one byte
    // more closes the sender, whether or not the line is ever finished.
    const std::string empty = MessageLine(kModuleB, 1);
    // The size of empty already counts the '\n', and an 'x' needs no escaping, so each one adds
    // exactly one byte: pad of them bring the line to 65536 bytes, one more to 65537.
    const std::size_t pad = 64 * 1024 - empty.size();
    struct Case {
        const char* name;
        std::string bytes;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"at the limit", MessageLine(kModuleB, 1, std::string(pad, 'x')), false},
        {"one byte over", MessageLine(kModuleB, 1, std::string(pad + 1, 'x')), true},
        {"unfinished", std::string(64 * 1024 + 1, ' '), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bytes.size() > 64 * 1024, c.closes);
        RawPeer sender(SocketPath());
        ASSERT_TRUE(sender.Register(kModuleA));
        ASSERT_TRUE(sender.Send(c.bytes));
        if (c.closes) {
            EXPECT_TRUE(sender.WaitClosed());
        } else {
            EXPECT_EQ(receiver.ReadLine(), c.bytes.substr(0, c.bytes.size() - 1));
        }
        // Everybody else is still served.
        RawPeer probe(SocketPath());
        ASSERT_TRUE(probe.Register(kModuleA));
        ASSERT_TRUE(probe.Send(MessageLine(kModuleB, 2)));
        // The receiver is shared by all cases and its next line must be message 2, which also
        // shows that nothing of an oversized line was passed on.
        EXPECT_EQ(receiver.ReadLine(), MessageJson(kModuleB, 2));
    }
}

// The flood goes to kModuleA, where stalled is the one peer and reads nothing after its
// registration. The pings go to kModuleB, so a router that waited for stalled would hold them up
// and WaitCount would time out.
TEST_F(RouterTest, ClientThatNeverReadsIsDroppedWithoutBlockingOthers) {
    Inbox inbox;
    IPCMessageRouter router(kPipe);
    ASSERT_TRUE(router.Start());
    RawPeer stalled(SocketPath());
    ASSERT_TRUE(stalled.Register(kModuleA));
    IPCMessageClient flooder(kModuleB, false, false, kPipe);
    IPCMessageClient sender(kModuleB, false, false, kPipe);
    IPCMessageClient receiver(kModuleB, false, false, kPipe);
    receiver.RegisterMessageCallback(2, inbox.Callback());

    // Far more than the stalled client's queue and socket buffer can hold.
    TagIPCMessageItem flood;
    flood.targetModule = kModuleA;
    flood.msgId = 1;
    flood.text.assign(4000, 'f');
    // 1500 messages with 4000 bytes of text come to 6,000,000 bytes, before the other fields are
    // counted.
    constexpr int kFloodCount = 1500;
    std::atomic<int> accepted{0};
    // Runs beside the pings so that they have to get through while the router is busy with the
    // flood. The join comes before accepted is checked, so the count is final by then.
    std::thread floodThread([&] {
        for (int i = 0; i < kFloodCount; ++i)
            if (flooder.PostIPCMessage(flood)) ++accepted;
    });
    TagIPCMessageItem ping;
    ping.targetModule = kModuleB;
    ping.msgId = 2;
    constexpr int kPingCount = 50;
    for (int i = 0; i < kPingCount; ++i) {
        ping.msgParam = i;
        ASSERT_TRUE(sender.PostIPCMessage(ping));
    }
    floodThread.join();
    EXPECT_EQ(accepted.load(), kFloodCount);  // the router kept reading the flooder
    ASSERT_TRUE(inbox.WaitCount(kPingCount));
    const auto got = inbox.Snapshot();
    for (int i = 0; i < kPingCount; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)].item.msgParam, i);
    EXPECT_TRUE(stalled.WaitClosed());
}

TEST_F(RouterTest, SilentConnectionsDoNotLockOutAClientThatSaysHello) {
    // Four times the router's slots, or as many as the descriptor limit
    // allows (both ends are in this process), but always more than the slots.
    constexpr int kWanted = 1000;
    const DescriptorLimit limit(2 * kWanted + 512);
    const rlim_t spare = limit.Available() > 512 ? limit.Available() - kRouterSlots - 256 : 0;
    const int silentCount = static_cast<int>(std::min<rlim_t>(kWanted, spare));
    if (silentCount <= kRouterSlots + 32) GTEST_SKIP() << "descriptor limit " << limit.Available() << " too low";

    Inbox host;
    IPCMessageRouter router(kPipe);
    router.RegisterLocal(kHostModule, host.Callback());
    ASSERT_TRUE(router.Start());
    SilentConnections silent(SocketPath(), silentCount);
    ASSERT_EQ(silent.Count(), static_cast<std::size_t>(silentCount));

    // A client that connects after them is answered, and its lines are
    // routed, while they are all still connected: before any of them could
    // have been closed for its missing hello.
    const auto start = std::chrono::steady_clock::now();
    RawPeer ui(SocketPath());
    ASSERT_TRUE(ui.IsOpen());
    ASSERT_TRUE(ui.Register(kModuleA));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHelloTimeout);
    ASSERT_TRUE(ui.Send(MessageLine(kHostModule, 42)));
    ASSERT_TRUE(host.WaitCount(1));
    EXPECT_EQ(host.Snapshot()[0].item.msgId, 42);

    // So is a library client, and messages reach the first one.
    IPCMessageClient tool(kModuleB, false, false, kPipe);
    ASSERT_TRUE(WaitUntil([&] { return tool.IsConnected(); }));
    TagIPCMessageItem item;
    item.targetModule = kModuleA;
    item.msgId = 43;
    ASSERT_TRUE(tool.PostIPCMessage(item));
    EXPECT_EQ(ui.ReadLine(), IPCMessageToJson(item));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHelloTimeout);

    // Every silent connection is closed by the router, those that never got
    // a slot and those that did, by the time-out at the latest.
    EXPECT_TRUE(silent.WaitAllClosed(kHelloTimeout + kEventually))
        << silent.ClosedCount() << " of " << silent.Count() << " closed";
    item.msgId = 44;
    ASSERT_TRUE(tool.PostIPCMessage(item));
    EXPECT_EQ(ui.ReadLine(), IPCMessageToJson(item));
}

TEST_F(RouterTest, ClientRegistersWhileSilentConnectionsKeepArriving) {
    constexpr int kWanted = 1000;
    const DescriptorLimit limit(2 * kWanted + 512);
    const rlim_t spare = limit.Available() > 512 ? limit.Available() - kRouterSlots - 256 : 0;
    const int silentCount = static_cast<int>(std::min<rlim_t>(kWanted, spare));
    if (silentCount <= kRouterSlots + 32) GTEST_SKIP() << "descriptor limit " << limit.Available() << " too low";

    Inbox host;
    IPCMessageRouter router(kPipe);
    router.RegisterLocal(kHostModule, host.Callback());
    ASSERT_TRUE(router.Start());
    // Silent connections, one every few hundred microseconds for a while,
    // all kept open; a library client connects in the middle of them.
    std::atomic<bool> halfway{false};
    std::vector<std::unique_ptr<SilentConnections>> silent;
    std::thread flood([&] {
        for (int i = 0; i < silentCount; ++i) {
            silent.push_back(std::make_unique<SilentConnections>(SocketPath(), 1));
            if (i == silentCount / 2) halfway = true;
            std::this_thread::sleep_for(300us);
        }
        halfway = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return halfway.load(); }));
    const auto start = std::chrono::steady_clock::now();
    IPCMessageClient ui(kModuleA, false, false, kPipe);
    const bool registered = WaitUntil([&] { return ui.IsConnected(); });
    const auto took = std::chrono::steady_clock::now() - start;
    flood.join();
    ASSERT_TRUE(registered);
    EXPECT_LT(took, kHelloTimeout);
    TagIPCMessageItem item;
    item.targetModule = kHostModule;
    item.msgId = 45;
    ASSERT_TRUE(ui.PostIPCMessage(item));
    ASSERT_TRUE(host.WaitCount(1));
    std::size_t opened = 0;
    for (const auto& c : silent) opened += c->Count();
    EXPECT_EQ(opened, static_cast<std::size_t>(silentCount));
}

TEST_F(RouterTest, ConnectionWithoutHelloIsClosedAfterTheTimeOut) {
    Inbox host;
    IPCMessageRouter router(kPipe);
    router.RegisterLocal(kHostModule, host.Callback());
    ASSERT_TRUE(router.Start());
    const auto start = std::chrono::steady_clock::now();
    RawPeer silent(SocketPath());  // sends nothing
    RawPeer slow(SocketPath());    // dribbles a hello it never finishes in time
    RawPeer late(SocketPath());    // finishes its hello well within the time-out
    RawPeer prompt(SocketPath());
    ASSERT_TRUE(silent.IsOpen() && slow.IsOpen() && late.IsOpen());
    ASSERT_TRUE(prompt.Register(kModuleA));
    ASSERT_TRUE(slow.Send("{\"hel"));
    ASSERT_TRUE(late.Send("{\"hello\":"));
    std::this_thread::sleep_for(1s);

    // Unfinished lines of other clients hold up nobody.
    ASSERT_TRUE(prompt.Send(MessageLine(kHostModule, 1)));
    ASSERT_TRUE(host.WaitCount(1));
    ASSERT_TRUE(slow.Send("lo\""));
    ASSERT_TRUE(late.Send(std::to_string(kModuleB) + "}\n"));
    EXPECT_EQ(late.ReadLine(), "{\"registered\":" + std::to_string(kModuleB) + "}");

    // Not closed before the time-out, whatever was sent...
    const auto beforeTimeOut = std::chrono::duration_cast<std::chrono::milliseconds>(
        kHelloTimeout - 300ms - (std::chrono::steady_clock::now() - start));
    EXPECT_FALSE(silent.WaitClosed(beforeTimeOut));
    ASSERT_TRUE(slow.Send(":"));
    // ...and closed soon after it.
    EXPECT_TRUE(silent.WaitClosed(kEventually));
    EXPECT_TRUE(slow.WaitClosed(kEventually));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, kHelloTimeout);
    EXPECT_LT(elapsed, kHelloTimeout + 2s);

    // Those that said hello stay, and are served.
    ASSERT_TRUE(prompt.Send(MessageLine(kModuleB, 2)));
    EXPECT_EQ(late.ReadLine(), MessageJson(kModuleB, 2));
    ASSERT_TRUE(late.Send(MessageLine(kModuleA, 3)));
    EXPECT_EQ(prompt.ReadLine(), MessageJson(kModuleA, 3));
}

TEST_F(RouterTest, DrainRoutesEverythingWrittenBeforeIt) {
    Inbox host;
    IPCMessageRouter router(kPipe);
    router.RegisterLocal(kHostModule, host.Callback());
    router.Drain();  // not started: returns at once
    ASSERT_TRUE(router.Start());

    IPCMessageClient plugin(kPluginModule, false, false, kPipe);
    ASSERT_TRUE(plugin.IsConnected());
    // A peer that never waits for its answer: hello and message in one write,
    // possibly still in the backlog when Drain is called.
    RawPeer quick(SocketPath());
    ASSERT_TRUE(quick.Send("{\"hello\":1}\n" + MessageLine(kHostModule, 77)));

    constexpr int kCount = 200;
    TagIPCMessageItem notice = DocumentedNotice();
    for (int i = 0; i < kCount; ++i) {
        notice.msgParam = i;
        ASSERT_TRUE(plugin.PostIPCMessage(notice));
    }
    router.Drain();
    const auto got = host.Snapshot();
    // There is no WaitCount before this: the local callbacks must have run by the time Drain
    // returns. The total is 200 notices plus the one message from quick, 201.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount) + 1);
    int next = 0;
    for (const auto& r : got) {
        // Message 77 comes over another connection and may land anywhere among the notices, so it
        // is skipped. The notices share one connection and must keep their order.
        if (r.item.msgId == 77) continue;
        EXPECT_EQ(r.item.msgParam, next++);
        EXPECT_EQ(r.data, std::optional<std::string>("0"));
    }

    router.Stop();
    router.Drain();  // stopped: returns at once
}

TEST_F(RouterTest, LocalReceiverMayDrainAndPostWithoutDeadlock) {
    Inbox echoes;
    IPCMessageRouter router(kPipe);
    // The callback is registered before the client exists and runs on the router's thread, so it
    // loads the pointer atomically and posts nothing while it is null.
    std::atomic<IPCMessageClient*> echoClient{nullptr};
    router.RegisterLocal(kHostModule, [&](TagIPCMessageItem& item) {
        router.Drain();  // from the router's own thread: nothing to wait for
        TagIPCMessageItem echo;
        echo.targetModule = kModuleA;
        echo.msgId = item.msgId;
        if (IPCMessageClient* c = echoClient.load()) c->PostIPCMessage(echo);
    });
    ASSERT_TRUE(router.Start());
    IPCMessageClient client(kModuleA, false, false, kPipe);
    echoClient = &client;
    client.RegisterMessageCallback(5, echoes.Callback());
    TagIPCMessageItem item;
    item.targetModule = kHostModule;
    item.msgId = 5;
    ASSERT_TRUE(client.PostIPCMessage(item));
    EXPECT_TRUE(echoes.WaitCount(1));
    // Stopping comes first so that no callback is still using the client when the pointer is
    // cleared and when client, declared after router, is destroyed.
    router.Stop();
    echoClient = nullptr;
}

TEST_F(RouterTest, OwnsItsSocketFileAndFolders) {
    IPCMessageRouter first(kPipe);
    ASSERT_TRUE(first.Start());
    struct stat st {};
    ASSERT_EQ(::stat(RunDir().c_str(), &st), 0);
    // The mask drops the file type bits. SetUp does not create the run folder, so the modes
    // checked here are the router's own doing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((RunDir() + "/pipes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second router on the same pipe refuses and leaves the first alone.
    IPCMessageRouter second(kPipe);
    EXPECT_FALSE(second.Start());
    // Stop on a router that failed to start must not remove the socket file, which belongs to
    // first; the client that connects next proves it.
    second.Stop();
    IPCMessageClient client(kModuleA, false, false, kPipe);
    EXPECT_TRUE(client.IsConnected());

    first.Stop();
    EXPECT_NE(::stat(SocketPath().c_str(), &st), 0);
    EXPECT_TRUE(second.Start());  // the pipe is free again
}

TEST_F(RouterTest, ReplacesAStaleSocketButNothingElse) {
    IPCMessageRouter router(kPipe);
    // One start and stop creates the folders and leaves the socket path free, and the bind below
    // needs both.
    ASSERT_TRUE(router.Start());
    router.Stop();
    const std::string path = SocketPath();

    {  // a socket file left behind by a router that died
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        // Bind creates the file and closing the descriptor does not remove it, which leaves a
        // socket file with nobody listening.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_TRUE(router.Start());
    IPCMessageClient client(kModuleA, false, false, kPipe);
    EXPECT_TRUE(client.IsConnected());
    router.Stop();

    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before Start looks at the path.
    std::ofstream(path) << "not a socket";
    EXPECT_FALSE(router.Start());
    std::ifstream in(path);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "not a socket");
}

}  // namespace
}  // namespace ipctest
