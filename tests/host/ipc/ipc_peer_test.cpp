// Who may be at the other end of the pipe: the router serves only clients
// of its own user (or root) and the client talks only to such a router;
// neither uses a run folder another user can write to.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "ipc_test_util.h"
#include "linux_paths.h"
#include "support/OtherUser.h"
#include "win32compat.h"

namespace ipctest {
namespace {

constexpr std::int32_t kModuleA = 0x111111;

std::string HelloLine(std::int32_t module) { return "{\"hello\":" + std::to_string(module) + "}\n"; }

std::string NoticeLine() {
    TagIPCMessageItem item;
    item.targetModule = kHostModule;
    item.msgId = kSettingsChanged;
    item.data = "1";
    return IPCMessageToJson(item) + "\n";
}

using PeerTest = IpcTest;

TEST_F(PeerTest, RouterClosesAClientOfAnotherUserUnanswered) {
    if (!otheruser::IsRoot()) GTEST_SKIP() << "only root can play another user";
    Inbox host;
    IPCMessageRouter router(kPipe);
    router.RegisterLocal(kHostModule, host.Callback());
    ASSERT_TRUE(router.Start());
    // Let nobody reach the socket at all: only the peer check stands in its way.
    const std::string root = RunDir().substr(0, RunDir().rfind('/'));
    for (const std::string& folder : {root, RunDir(), RunDir() + "/pipes"})
        ASSERT_EQ(::chmod(folder.c_str(), 0711), 0) << folder;
    ASSERT_EQ(::chmod(SocketPath().c_str(), 0666), 0);

    const otheruser::Answer answer = otheruser::AskAsNobody(SocketPath(), HelloLine(kModuleA) + NoticeLine(), 2s);
    EXPECT_EQ(answer, otheruser::Answer::ClosedUnanswered) << otheruser::Name(answer);
    router.Drain();
    EXPECT_EQ(host.Count(), 0u) << "a message of another user was routed";

    // Our own clients are served as before.
    RawPeer own(SocketPath());
    ASSERT_TRUE(own.IsOpen());
    EXPECT_TRUE(own.Register(kModuleA));
    ASSERT_TRUE(own.Send(NoticeLine()));
    EXPECT_TRUE(host.WaitCount(1));
}

TEST_F(PeerTest, ClientSendsNothingToARouterOfAnotherUser) {
    if (!otheruser::IsRoot()) GTEST_SKIP() << "only root can play another user";
    ASSERT_TRUE(compat::MakeDirs(RunDir() + "/pipes", 0700));
    otheruser::ForeignListener impostor(SocketPath());
    ASSERT_TRUE(impostor.Ready());
    {
        IPCMessageClient client(kModuleA, false, false, kPipe);
        EXPECT_FALSE(client.IsConnected());
        TagIPCMessageItem item;
        item.targetModule = kHostModule;
        item.msgId = kSettingsChanged;
        EXPECT_FALSE(client.PostIPCMessage(item));
        // A few of its reconnection attempts: none may send either.
        std::this_thread::sleep_for(400ms);
        EXPECT_FALSE(client.IsConnected());
    }
    const otheruser::ForeignListener::Seen seen = impostor.Finish();
    EXPECT_GE(seen.connections, 1) << "the folder is fine: the client connects, then refuses";
    EXPECT_EQ(seen.bytes, 0) << "the client sent its hello to another user's router";
}

TEST_F(PeerTest, NeitherEndUsesAPipesFolderOthersCanWrite) {
    ASSERT_TRUE(compat::MakeDirs(RunDir() + "/pipes", 0700));
    ASSERT_EQ(::chmod((RunDir() + "/pipes").c_str(), 0777), 0);
    IPCMessageRouter router(kPipe);
    EXPECT_FALSE(router.Start());
    EXPECT_TRUE(std::filesystem::is_empty(RunDir() + "/pipes"));

    // A socket planted there by whoever could write to it is not reached.
    IPCMessageRouter planted(kPipe);
    ASSERT_EQ(::chmod((RunDir() + "/pipes").c_str(), 0700), 0);
    ASSERT_TRUE(planted.Start());
    ASSERT_EQ(::chmod((RunDir() + "/pipes").c_str(), 0777), 0);
    IPCMessageClient client(kModuleA, false, false, kPipe);
    EXPECT_FALSE(client.IsConnected());
    planted.Stop();
}

}  // namespace
}  // namespace ipctest
