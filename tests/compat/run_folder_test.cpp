// The run folder as the layer's device client and the programs' start-up
// check see it: a folder that is not this user's alone is not used (no
// connect to a socket planted in it, nothing created in it), a missing one
// is made private, and a device served by another user is never sent a byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "local_sockets.h"
#include "support/OtherUser.h"
#include "win32compat.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kIoctlOpen = 0x00222040;

HANDLE OpenDevice() {
    return CreateFileW(L"\\\\.\\AICamerFilter", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A listening socket of the test process itself: whatever refuses a
// connection to it, it is not its peer.
class PlantedSocket {
public:
    explicit PlantedSocket(const std::string& path) : path_(path) {
        sockaddr_un addr{};
        if (!otheruser::FillAddress(path, addr)) return;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~PlantedSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    PlantedSocket(const PlantedSocket&) = delete;
    PlantedSocket& operator=(const PlantedSocket&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // A connection made to it waits in its backlog.
    bool HasPendingConnection() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    std::string path_;
    int fd_ = -1;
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

void MakeFolder(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void GiveToNobody(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), otheruser::kNobody, otheruser::kNoGroup), 0) << path;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class RunFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/smartcam-runfolder-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("SMARTCAM_RUN_DIR", Run().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SMARTCAM_RUN_DIR");
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    std::string Root() const { return root_; }
    std::string Run() const { return root_ + "/run"; }

private:
    std::string root_;
};

// ---- folders that must be refused ---------------------------------------

struct UnsafeLayout {
    const char* name;
    bool needsRoot;  // another user's folder can only be made by root
    // Makes <run> and <run>/devices (through the link where there is one).
    void (*make)(const std::string& root, const std::string& run);
};

void PrintTo(const UnsafeLayout& layout, std::ostream* out) { *out << layout.name; }

const UnsafeLayout kUnsafeLayouts[] = {
    {"RunFolderOfAnotherUser", true,
     [](const std::string&, const std::string& run) {
         MakeFolder(run, 0777);
         MakeFolder(run + "/devices", 0777);
         GiveToNobody(run + "/devices");
         GiveToNobody(run);
     }},
    {"RunFolderOfAnotherUserNotWritableByUs", true,
     [](const std::string&, const std::string& run) {
         MakeFolder(run, 0755);
         MakeFolder(run + "/devices", 0755);
         GiveToNobody(run);
     }},
    {"WorldWritableRunFolder", false,
     [](const std::string&, const std::string& run) {
         MakeFolder(run, 01777);
         MakeFolder(run + "/devices", 0700);
     }},
    {"GroupWritableRunFolder", false,
     [](const std::string&, const std::string& run) {
         MakeFolder(run, 0770);
         MakeFolder(run + "/devices", 0700);
     }},
    {"RunFolderIsASymbolicLink", false,
     [](const std::string& root, const std::string& run) {
         MakeFolder(root + "/elsewhere", 0700);
         MakeFolder(root + "/elsewhere/devices", 0700);
         ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), run.c_str()), 0);
     }},
    {"DevicesFolderOfAnotherUser", true,
     [](const std::string&, const std::string& run) {
         MakeFolder(run, 0700);
         MakeFolder(run + "/devices", 0755);
         GiveToNobody(run + "/devices");
     }},
    {"WorldWritableDevicesFolder", false,
     [](const std::string&, const std::string& run) {
         MakeFolder(run, 0700);
         MakeFolder(run + "/devices", 0777);
     }},
    {"DevicesFolderIsASymbolicLink", false,
     [](const std::string& root, const std::string& run) {
         MakeFolder(run, 0700);
         MakeFolder(root + "/elsewhere", 0700);
         ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (run + "/devices").c_str()), 0);
     }},
};

class UnsafeRunFolderTest : public RunFolderTest, public ::testing::WithParamInterface<UnsafeLayout> {};

TEST_P(UnsafeRunFolderTest, IsNotUsedAtAll) {
    const UnsafeLayout& layout = GetParam();
    if (layout.needsRoot && !otheruser::IsRoot()) GTEST_SKIP() << "only root can make another user's folder";
    layout.make(Root(), Run());
    if (HasFatalFailure()) return;
    PlantedSocket planted(Run() + "/devices/AICamerFilter.sock");
    ASSERT_TRUE(planted.IsOpen());
    const std::vector<std::string> before = Tree(Root());

    SetLastError(0);
    const HANDLE h = OpenDevice();
    const DWORD error = GetLastError();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(planted.HasPendingConnection()) << "the layer connected to a socket in the refused folder";

    // The programs' start-up check refuses it as well, in one line.
    std::string reason;
    EXPECT_FALSE(compat::CheckRunDir(reason));
    EXPECT_NE(reason.find(Run()), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;

    EXPECT_EQ(Tree(Root()), before) << "something was created in the refused folder";
}

INSTANTIATE_TEST_SUITE_P(Layouts, UnsafeRunFolderTest, ::testing::ValuesIn(kUnsafeLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- folders that are used ------------------------------------------------

TEST_F(RunFolderTest, OwnFoldersNotWritableByOthersAreUsed) {
    // Readable by others is no reason to refuse: only writing lets someone
    // plant or swap a socket.
    for (const mode_t mode : {mode_t{0700}, mode_t{0755}}) {
        SCOPED_TRACE(mode);
        MakeFolder(Run(), mode);
        MakeFolder(Run() + "/devices", mode);
        {
            PlantedSocket driver(Run() + "/devices/AICamerFilter.sock");
            ASSERT_TRUE(driver.IsOpen());
            const HANDLE h = OpenDevice();
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_TRUE(driver.HasPendingConnection());
            CloseHandle(h);
            std::string reason;
            EXPECT_TRUE(compat::CheckRunDir(reason)) << reason;
        }
        fs::remove_all(Run());
    }
}

TEST_F(RunFolderTest, MissingFoldersAreMadePrivateByThoseWhoListen) {
    // A client finds nobody and creates nothing.
    SetLastError(0);
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(fs::exists(Run()));

    // Exactly 0700 whatever the umask lets through.
    const mode_t oldMask = ::umask(0277);
    std::string reason;
    const bool checked = compat::CheckRunDir(reason);
    compat::SocketFolder devices;
    const compat::FolderResult opened = compat::OpenSocketFolder(compat::kDevicesFolder, true, devices, reason);
    ::umask(oldMask);
    ASSERT_TRUE(checked) << reason;
    ASSERT_EQ(opened, compat::FolderResult::Ready) << reason;
    EXPECT_EQ(ModeOf(Run()), 0700u);
    EXPECT_EQ(ModeOf(Run() + "/devices"), 0700u);
    EXPECT_EQ(devices.Path(), Run() + "/devices");

    // What is bound through the held folder lands in it, even after its
    // path has been taken over by another folder.
    ASSERT_EQ(::rename(Run().c_str(), (Root() + "/moved").c_str()), 0);
    MakeFolder(Run(), 0700);
    MakeFolder(Run() + "/devices", 0700);
    sockaddr_un addr{};
    ASSERT_TRUE(otheruser::FillAddress(devices.Entry("AICamerFilter.sock"), addr));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_TRUE(fs::exists(Root() + "/moved/devices/AICamerFilter.sock"));
    EXPECT_FALSE(fs::exists(Run() + "/devices/AICamerFilter.sock"));

    // Missing parents are made on the way.
    const std::string nested = Root() + "/a/b/run";
    ::setenv("SMARTCAM_RUN_DIR", nested.c_str(), 1);
    EXPECT_TRUE(compat::CheckRunDir(reason)) << reason;
    EXPECT_EQ(ModeOf(nested), 0700u);
}

// ---- peers ----------------------------------------------------------------

TEST_F(RunFolderTest, DeviceServedByAnotherUserIsNeverSentAByte) {
    if (!otheruser::IsRoot()) GTEST_SKIP() << "only root can play another user";
    MakeFolder(Run(), 0700);
    MakeFolder(Run() + "/devices", 0700);
    otheruser::ForeignListener driver(Run() + "/devices/AICamerFilter.sock");
    ASSERT_TRUE(driver.Ready());

    SetLastError(0);
    const HANDLE h = OpenDevice();
    const DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
        // Whatever the open did, the first request is what would carry bytes.
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        DWORD outResult = 0, returned = 0;
        EXPECT_FALSE(DeviceIoControl(h, kIoctlOpen, &event, sizeof event, &outResult, sizeof outResult, &returned,
                                     nullptr));
        CloseHandle(event);
        CloseHandle(h);
    } else {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    const otheruser::ForeignListener::Seen seen = driver.Finish();
    EXPECT_EQ(seen.connections, 1) << "the folder is fine: the connection is made, then refused";
    EXPECT_EQ(seen.bytes, 0) << "a request went to another user's server";
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
}

}  // namespace
