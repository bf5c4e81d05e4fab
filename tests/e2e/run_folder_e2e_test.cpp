// The run folder through the real programs: the host, the control tool and
// the driver stand-in refuse one that is not this user's alone (exit 2, one
// line, nothing created), and the driver closes a client of another user
// without answering it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/OtherUser.h"
#include "support/TempEnv.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string STAGE = SMARTCAM_STAGE_DIR;
// Only a hang runs into this, even under the sanitizers.
constexpr auto kPatience = 60s;

struct Program {
    const char* name;
    std::vector<std::string> args;  // after the stage folder's executable
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

// Each would run (and create its sockets) for about a second if it used the folder.
const Program kPrograms[] = {
    {"Host", {"smartcam-host", "--home", STAGE, "--plugin", STAGE + "/SmartCamera.so", "--run-for", "1"}},
    {"Driver", {"smartcam-driverd", "--seconds", "1"}},
    {"CtlSet", {"smartcamctl", "set", "switch=1"}},
    {"CtlMonitor", {"smartcamctl", "monitor", "--seconds", "1"}},
};

struct Layout {
    const char* name;
    bool needsRoot;
    void (*make)(const TempEnv& env);  // makes <run>
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

const Layout kLayouts[] = {
    {"OfAnotherUser", true,
     [](const TempEnv& env) {
         const std::string run = env.Path("run");
         ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
         ASSERT_EQ(::chown(run.c_str(), otheruser::kNobody, otheruser::kNoGroup), 0);
     }},
    {"WorldWritable", false,
     [](const TempEnv& env) {
         const std::string run = env.Path("run");
         ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
     }},
    {"SymbolicLink", false,
     [](const TempEnv& env) {
         ASSERT_EQ(::mkdir(env.Path("elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink(env.Path("elsewhere").c_str(), env.Path("run").c_str()), 0);
     }},
};

// Every path under a folder, sorted, symbolic links not followed.
std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path().string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

class RefusedRunFolderTest : public ::testing::TestWithParam<std::tuple<Program, Layout>> {};

TEST_P(RefusedRunFolderTest, ExitsTwoWithOneLineAndCreatesNothing) {
    const auto& [program, layout] = GetParam();
    if (layout.needsRoot && !otheruser::IsRoot()) GTEST_SKIP() << "only root can make another user's folder";
    TempEnv env;
    layout.make(env);
    if (HasFatalFailure()) return;
    const std::vector<std::string> before = Tree(env.Path(""));

    std::vector<std::string> args = program.args;
    args[0] = STAGE + "/" + args[0];
    ChildProcess child(args);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitExit(kPatience));
    EXPECT_EQ(child.ExitCode(), 2) << Joined(child.Err());
    const std::vector<std::string> err = child.Err();
    ASSERT_EQ(err.size(), 1u) << Joined(err);
    EXPECT_NE(err[0].find("run folder"), std::string::npos) << err[0];
    EXPECT_NE(err[0].find(env.Path("run")), std::string::npos) << err[0];
    EXPECT_TRUE(child.Out().empty()) << Joined(child.Out());
    // No socket, no sub-folder, no settings written: nothing at all.
    EXPECT_EQ(Tree(env.Path("")), before);
}

INSTANTIATE_TEST_SUITE_P(ProgramsAndFolders, RefusedRunFolderTest,
                         ::testing::Combine(::testing::ValuesIn(kPrograms), ::testing::ValuesIn(kLayouts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// ---- the driver's peers ---------------------------------------------------

// One request the driver answers whatever its state: an unknown control code.
std::string UnknownRequest() {
    std::string bytes;
    for (const std::uint32_t word : {1u, 0x00229999u, 0u, 0u})
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(word >> (8 * i)));
    return bytes;
}

// Sends the request as this process and tells whether any reply came.
bool AnsweredForUs(const std::string& path) {
    sockaddr_un addr{};
    if (!otheruser::FillAddress(path, addr)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = UnknownRequest();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            answered = ::poll(&p, 1, 10000) > 0 && ::recv(fd, &byte, 1, 0) == 1;
        }
    }
    ::close(fd);
    return answered;
}

TEST(DriverPeerTest, ClientOfAnotherUserIsClosedUnanswered) {
    if (!otheruser::IsRoot()) GTEST_SKIP() << "only root can play another user";
    TempEnv env;
    ChildProcess driver({STAGE + "/smartcam-driverd", "--fps", "30"});
    ASSERT_TRUE(driver.Started());
    const std::string socket = env.Path("run/devices/AICamerFilter.sock");
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!fs::exists(socket)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "driver never listened";
        ASSERT_FALSE(driver.WaitExit(20ms)) << "driver ended: " << Joined(driver.Err());
    }
    ASSERT_TRUE(AnsweredForUs(socket));

    // Let nobody reach the socket at all: only the peer check stands in its way.
    for (const std::string& folder : {env.Path(""), env.Path("run"), env.Path("run/devices")})
        ASSERT_EQ(::chmod(folder.c_str(), 0711), 0) << folder;
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    const otheruser::Answer answer = otheruser::AskAsNobody(socket, UnknownRequest(), 5s);
    EXPECT_EQ(answer, otheruser::Answer::ClosedUnanswered) << otheruser::Name(answer);

    // It goes on serving its own user.
    EXPECT_TRUE(AnsweredForUs(socket));
    driver.Signal(SIGTERM);
    ASSERT_TRUE(driver.WaitExit(kPatience));
    EXPECT_EQ(driver.ExitCode(), 0) << Joined(driver.Err());
}

}  // namespace
