// File handles: CreateFileW on an ordinary path, GetFileType, GetFileSizeEx
// and ReadFile, as the Win32 calls behave for a file opened for reading.
// FIFOs, sockets and devices are Linux's; for them the layer promises that no
// call waits, which each test checks with a bounded wait that releases a
// stuck reader instead of hanging the suite.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linux_text.h"
#include "test_hooks.h"
#include "win32compat.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Far beyond what a call that does not wait needs; only a wait runs into it.
constexpr auto kPatience = 10s;

std::wstring Wide(const std::string& utf8) { return compat::ToWide(utf8); }

// OPEN_EXISTING means a wrong path comes back as INVALID_HANDLE_VALUE instead of leaving a new
// empty file behind, so callers must compare with that value and not with null.
HANDLE OpenForReading(const std::wstring& path, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// The directory iterator holds a descriptor of its own while it walks, and that one is counted
// too. The number is therefore only good for comparing with another call of this function.
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Opening the write end lets a reader blocked in its open go on, closing it
// ends a read that waits: whatever the layer did, the FIFO is harmless after.
void ReleaseFifo(const std::string& path) {
    // A non-blocking open for writing fails as long as nobody has the read end open, and the stuck
    // reader may not have got that far yet. Hence the retries: 50 times 20 ms, about one second,
    // after which the helper gives up quietly.
    for (int i = 0; i < 50; ++i) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// fn on its own thread; false when it has not returned within the patience,
// after which the FIFO is released so the thread can end.
template <class R>
bool ReturnsInTime(const std::function<R()>& fn, const std::string& fifo, R& result) {
    // The async policy forces a real thread. A deferred call would not start until get(), and
    // wait_for would report it as deferred instead of ready.
    auto future = std::async(std::launch::async, fn);
    const bool inTime = future.wait_for(kPatience) == std::future_status::ready;
    // This has to come before get(), which blocks until fn returns. With the two swapped, a call
    // that waits for a writer would hang the suite for good.
    if (!inTime) ReleaseFifo(fifo);
    // The result is stored after a timeout as well, because fn does finish once the FIFO is
    // released. An exception thrown by fn comes out here, on the test's thread.
    result = future.get();
    return inTime;
}

// Gives each test an empty directory of its own, so fixed names such as "file.bin" cannot collide
// between tests or between parallel runs.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // string. Afterwards the same string holds the name of the directory that was created.
        std::string pattern = (fs::temp_directory_path() / "smartcam-files.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overload with an error code does not throw out of TearDown. The code is ignored, so
        // a directory that cannot be removed does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the next call opens it. An existing file is replaced, not extended.
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    // bind creates the socket's entry in the file system, and the entry stays when the descriptor
    // is closed. What remains is a path of socket type with nobody listening.
    void MakeSocketFile(const std::string& name) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = Path(name);
        // Strictly less keeps one byte for the terminating NUL, which the zeroed addr already
        // supplies since memcpy copies only the characters.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        // Checked after the close so that a failed bind does not leave the descriptor open for the
        // rest of the run.
        ASSERT_EQ(bound, 0);
    }

    // Holds no trailing slash, which is why Path puts one in. It is set only once mkdtemp has
    // succeeded.
    std::string dir_;
};

// Follows one handle through its whole life. The ten bytes are read as four, then the remaining
// six although sixteen were asked for, then none. After the close, the same value has to be
// refused by every call.
TEST_F(FileTest, RegularFileReadsInBoundedPiecesToItsEnd) {
    // The two escaped bytes are one non-ASCII letter in UTF-8, so the open works only if the wide
    // path is turned back into exactly these bytes.
    const std::string name = "Hintergr\xC3\xBCnd.bin";
    Write(name, "0123456789");
    // Taken before the open and compared after the close, so the test does not depend on handles
    // that exist for other reasons.
    const std::size_t handles = compat::LiveHandleCountForTesting();
    // Windows separators name the same file.
    std::wstring path = Wide(Path(name));
    for (auto& c : path)
        if (c == L'/') c = L'\\';

    // A stale error that no call here would set. The checks below pass only if a successful
    // CreateFileW, and then a successful GetFileType, really writes ERROR_SUCCESS.
    SetLastError(1234);
    HANDLE h = OpenForReading(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    SetLastError(1234);
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_DISK));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 10);

    char buffer[16] = {};
    // 99 is more than any read here can return, so a count the call failed to store would show.
    DWORD read = 99;
    ASSERT_TRUE(ReadFile(h, buffer, 4, &read, nullptr));
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::string(buffer, read), "0123");
    // Refills the buffer so that index 6, the first one after "456789", has a known value to
    // compare with.
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "456789");
    EXPECT_EQ(buffer[read], 'x');  // nothing past what was read
    // At the end: success with nothing read, as a synchronous Windows read.
    read = 99;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 0u);
    // A null buffer is accepted when zero bytes are asked for. With a count of 4 the same pointer
    // is an invalid parameter, as a later test shows.
    EXPECT_TRUE(ReadFile(h, nullptr, 0, &read, nullptr));

    // The size is the file's now, not at the open.
    std::ofstream(Path(name), std::ios::binary | std::ios::app) << "ab";
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 12);

    // From here on h is a stale value. The last error is set to 0 before each checked failure so
    // that one call's error cannot pass for the next one's.
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(compat::LiveHandleCountForTesting(), handles);
    SetLastError(0);
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(GetFileSizeEx(h, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(read, 0u);
    EXPECT_FALSE(CloseHandle(h));
}

// Runs a table of refused opens, each with the error it must report, then checks that neither a
// handle nor a descriptor was left behind by any of them.
TEST_F(FileTest, OpenFailsAsWindowsDoesAndKeepsNothingOpen) {
    Write("file.bin", "data");
    fs::create_directories(Path("dir.jpg"));
    // An ASSERT inside a helper leaves only the helper. The wrapper ends the test as well, so the
    // table never runs without its socket file.
    ASSERT_NO_FATAL_FAILURE(MakeSocketFile("s.png"));
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // A live handle to pass as the template file. It exists before the counts are taken and is
    // closed after they are compared, so it does not disturb them.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const std::wstring file = Wide(Path("file.bin"));
    // The fields follow the order of CreateFileW's arguments, with the expected last error at the
    // end.
    const struct Case {
        std::wstring path;
        DWORD access, share;
        LPSECURITY_ATTRIBUTES security;
        DWORD disposition, flags;
        HANDLE templateFile;
        DWORD error;
    } cases[] = {
        {Wide(Path("missing.png")), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr,
         ERROR_FILE_NOT_FOUND},
        {Wide(Path("gone/missing.png")), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr,
         ERROR_PATH_NOT_FOUND},
        {Wide(Path("file.bin/inner.png")), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr,
         ERROR_PATH_NOT_FOUND},
        {L"", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, ERROR_PATH_NOT_FOUND},
        // A folder opens only with backup semantics, which are not modelled.
        {Wide(Path("dir.jpg")), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr,
         ERROR_ACCESS_DENIED},
        {Wide(Path("dir.jpg")), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
         nullptr, ERROR_NOT_SUPPORTED},
        {Wide(Path("s.png")), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr,
         ERROR_ACCESS_DENIED},
        // Reading an existing file is all that is modelled.
        {file, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, ERROR_NOT_SUPPORTED},
        {file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr,
         ERROR_NOT_SUPPORTED},
        {file, GENERIC_READ, FILE_SHARE_READ, nullptr, 2 /* CREATE_ALWAYS */, 0, nullptr, ERROR_NOT_SUPPORTED},
        {file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0x40000000u /* overlapped */, nullptr,
         ERROR_NOT_SUPPORTED},
        {file, GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr, ERROR_NOT_SUPPORTED},
        {file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, event, ERROR_NOT_SUPPORTED},
        {file, GENERIC_READ, 0x8u, nullptr, OPEN_EXISTING, 0, nullptr, ERROR_INVALID_PARAMETER},
    };
    // Both counts are taken after all the setup, so only what the opens below do can change them.
    const std::size_t descriptors = OpenDescriptors();
    const std::size_t handles = compat::LiveHandleCountForTesting();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
        // Without the reset, neighbouring cases that expect the same error could pass on the value
        // left by the case before.
        SetLastError(0);
        HANDLE h = CreateFileW(c.path.c_str(), c.access, c.share, c.security, c.disposition, c.flags,
                               c.templateFile);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        // A handle that should not exist is still closed, so one wrong case does not also upset
        // the counts at the end.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Every share mode is accepted; Linux enforces none of them.
    for (DWORD share : {0u, FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}) {
        HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << share;
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
    }
    EXPECT_EQ(compat::LiveHandleCountForTesting(), handles);
    // Needed beside the handle count: a path that is opened first and then rejected for its type
    // could leak a descriptor without a handle ever being made.
    EXPECT_EQ(OpenDescriptors(), descriptors);
    CloseHandle(event);
}

// Takes one read handle through four states of the FIFO: no writer, a silent writer, three bytes
// waiting, and the writer gone again.
TEST_F(FileTest, FifoOpensAndReadsWithoutWaitingForAWriter) {
    const std::string fifo = Path("feed.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    HANDLE h = INVALID_HANDLE_VALUE;
    // A plain blocking open of a FIFO for reading sleeps until somebody opens the write end, and
    // nobody does here.
    ASSERT_TRUE(ReturnsInTime<HANDLE>([&] { return OpenForReading(Wide(fifo)); }, fifo, h))
        << "the open waited for a writer";
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_PIPE));
    LARGE_INTEGER size{};
    SetLastError(0);
    EXPECT_FALSE(GetFileSizeEx(h, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

    // What one read produced, carried from the worker thread to the test. The last error belongs
    // to the calling thread on Windows, so it has to be collected where ReadFile ran.
    struct Outcome {
        BOOL ok = FALSE;
        DWORD read = 0;
        DWORD error = 0;
        std::string bytes;
    };
    auto readOnce = [&] {
        Outcome o;
        char buffer[8] = {};
        SetLastError(0);
        o.ok = ReadFile(h, buffer, sizeof buffer, &o.read, nullptr);
        // Fetched directly after the read, before anything else on this thread can change it.
        o.error = GetLastError();
        o.bytes.assign(buffer, o.read);
        return o;
    };
    Outcome o;
    // No writer at all: a broken pipe, at once.
    ASSERT_TRUE(ReturnsInTime<Outcome>(readOnce, fifo, o)) << "the read waited for a writer";
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(o.read, 0u);

    // A writer with nothing written yet: no data, at once.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The non-blocking open for writing succeeds only because h holds the read end. Without a
    // reader it would fail at once.
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(ReturnsInTime<Outcome>(readOnce, fifo, o)) << "the read waited for data";
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, static_cast<DWORD>(ERROR_NO_DATA));
    // What has been written comes back, no more.
    ASSERT_EQ(::write(writer, "abc", 3), 3);
    ASSERT_TRUE(ReturnsInTime<Outcome>(readOnce, fifo, o));
    // Eight bytes were asked for and three were there: a short read is a success, not a wait for
    // the other five.
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.bytes, "abc");
    ::close(writer);
    ASSERT_TRUE(ReturnsInTime<Outcome>(readOnce, fifo, o));
    // The pipe is empty and has no writer again, so the error goes from ERROR_NO_DATA back to
    // ERROR_BROKEN_PIPE on the same handle.
    EXPECT_EQ(o.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileTest, CharacterDevicesAreStreamsWithoutASize) {
    // Followed through a link, as Windows follows one.
    fs::create_symlink("/dev/zero", Path("z.png"));
    HANDLE zero = OpenForReading(Wide(Path("z.png")));
    ASSERT_NE(zero, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(zero), static_cast<DWORD>(FILE_TYPE_CHAR));
    LARGE_INTEGER size{};
    SetLastError(0);
    EXPECT_FALSE(GetFileSizeEx(zero, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    // A stream without end still fills only what was asked for.
    std::vector<std::uint8_t> buffer(4096 + 1, 0xAB);
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(zero, buffer.data(), 4096, &read, nullptr));
    EXPECT_EQ(read, 4096u);
    // The buffer was filled with 0xAB, so 4096 zeros can only have come from the read. The one
    // element after them must keep its fill.
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 4096, 0), 4096);
    EXPECT_EQ(buffer[4096], 0xAB);
    EXPECT_TRUE(CloseHandle(zero));

    HANDLE null = OpenForReading(L"/dev/null");
    ASSERT_NE(null, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(null), static_cast<DWORD>(FILE_TYPE_CHAR));
    // /dev/null is at its end from the start, so the read succeeds and must replace the 99 with 0.
    read = 99;
    EXPECT_TRUE(ReadFile(null, buffer.data(), 16, &read, nullptr));
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(CloseHandle(null));
}

TEST_F(FileTest, CallsRefuseOtherHandlesAndMissingArguments) {
    Write("file.bin", "data");
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    LARGE_INTEGER size{};
    char buffer[8];
    DWORD read = 0;
    // The event is the telling case: it is a live handle of another kind, so looking the value up
    // is not enough and its type has to be checked. The other two values name nothing.
    for (HANDLE h : {event, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(GetFileSizeEx(h, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_TRUE(CloseHandle(event));

    // A good handle for the argument checks, so that each refusal below can only be due to the
    // argument.
    HANDLE file = OpenForReading(Wide(Path("file.bin")));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(GetFileSizeEx(file, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    // Without an overlapped structure the count is the caller's only way to learn how much was
    // read, so a null pointer for it is refused.
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(ReadFile(file, nullptr, 4, &read, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The handle was not opened for overlapped reads.
    alignas(8) unsigned char overlapped[64] = {};
    SetLastError(0);
    // Only the pointer being non-null matters here. The zeroed, aligned bytes merely give it
    // something real to point at.
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &read, reinterpret_cast<LPOVERLAPPED>(overlapped)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // None of that moved the position.
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    // All four bytes arrive, so none of the refused reads had consumed any before it failed.
    EXPECT_EQ(std::string(buffer, read), "data");
    EXPECT_TRUE(CloseHandle(file));
}

}  // namespace
