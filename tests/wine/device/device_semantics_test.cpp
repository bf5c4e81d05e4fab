// What Win32 itself does on the device path where the plug-in relies on it,
// shown with plain calls against the driver stand-in: the Linux layer is
// held to the same answers.
#include "DeviceFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace devicetest {
namespace {

using namespace std::chrono_literals;

HANDLE OpenDevice() {
    return CreateFileW(FILTER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The open request as the plug-in makes it; the answer word or ~0 on failure.
DWORD OpenStream(HANDLE device, HANDLE event) {
    DWORD answer = 0xFFFFFFFF, returned = 0;
    if (!DeviceIoControl(device, IoctlSmartCameraOpen, &event, sizeof event, &answer, sizeof answer, &returned,
                         nullptr))
        return 0xFFFFFFFF;
    return answer;
}

struct FrameResult {
    BOOL ok = FALSE;
    DWORD error = 0;
    FrameProps header{};
};

FrameResult RequestFrame(HANDLE device, std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
    FrameResult result;
    DWORD returned = 0;
    result.ok = DeviceIoControl(device, IoctlSmartCameraFrame, in.data(), static_cast<DWORD>(in.size()), out.data(),
                                static_cast<DWORD>(out.size()), &returned, nullptr);
    result.error = result.ok ? 0 : GetLastError();
    std::memcpy(&result.header, out.data(), sizeof result.header);
    return result;
}

// A request the driver fails with STATUS_UNSUCCESSFUL reaches the caller as
// ERROR_GEN_FAILURE, and the output buffer keeps what the driver last wrote.
TEST_F(DeviceTest, AFailedRequestIsAGeneralFailureAndLeavesTheOutputAsItWas) {
    CameraFilterConfig config = BaseConfig();
    config.failAfter = 1;
    config.failForMs = 600000;
    config.failStatus = static_cast<std::int32_t>(0xC0000001u);
    ASSERT_TRUE(Configure(config));
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(OpenStream(device, event), 1u);
    std::vector<std::uint8_t> in(FRAME_BUFFER_SIZE, 0), out(FRAME_BUFFER_SIZE, 0);
    const FrameResult served = RequestFrame(device, in, out);
    ASSERT_TRUE(served.ok) << served.error;
    const std::vector<std::uint8_t> frame = out;
    const FrameResult failed = RequestFrame(device, in, out);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_TRUE(out == frame);
    CloseHandle(device);
    CloseHandle(event);
}

TEST_F(DeviceTest, ClosingTheHandleUnderAPendingRequestLetsTheRequestFinish) {
    CameraFilterConfig config = BaseConfig();
    config.frameHoldMs = 1000;
    ASSERT_TRUE(Configure(config));
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(OpenStream(device, event), 1u);

    std::vector<std::uint8_t> in(FRAME_BUFFER_SIZE, 0), out(FRAME_BUFFER_SIZE, 0);
    FrameResult result;
    std::atomic<bool> done{false};
    std::thread requester([&] {
        result = RequestFrame(device, in, out);
        done = true;
    });
    ASSERT_TRUE(WaitForLines("frame", 1, 10000));  // the request is in the driver
    const auto begin = std::chrono::steady_clock::now();
    const BOOL closed = CloseHandle(device);
    const bool finishedBeforeCloseReturned = done.load();
    const auto closeTook = std::chrono::steady_clock::now() - begin;
    requester.join();
    CloseHandle(event);

    EXPECT_TRUE(closed);
    // The close does not fail the request in flight: it completes as the
    // driver completes it, with its frame.
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.header.type, FRAME_TYPE_YUY2);
    EXPECT_EQ(result.header.dataUsed, 640u * 480u * 2u);
    std::printf("close under a pending request: %lld ms, request finished first: %d\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(closeTook).count()),
                finishedBeforeCloseReturned ? 1 : 0);
    // A handle closed is closed: later calls on the value fail.
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(device, IoctlSmartCameraClose, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceTest, ADriverThatGoesAwayOwesNoSignalAndFailsItsOldHandles) {
    CameraFilterConfig config = BaseConfig();
    config.openAnswer = 0;
    config.openSignalMs = OPEN_SIGNAL_NEVER;
    ASSERT_TRUE(Configure(config));
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(OpenStream(device, event), 0u);

    ASSERT_TRUE(DriverService::Restart());
    // Nobody signals the event a driver that unloaded was asked to signal.
    EXPECT_EQ(WaitForSingleObject(event, 500), static_cast<DWORD>(WAIT_TIMEOUT));
    std::vector<std::uint8_t> in(FRAME_BUFFER_SIZE, 0), out(FRAME_BUFFER_SIZE, 0);
    const FrameResult result = RequestFrame(device, in, out);
    EXPECT_FALSE(result.ok);
    std::printf("a request on a handle of an unloaded driver fails with %lu\n", result.error);
    EXPECT_NE(result.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    CloseHandle(device);
    CloseHandle(event);

    // The driver that was started again serves new handles.
    device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(device);
}

TEST_F(DeviceTest, AMissingDeviceIsFileNotFound) {
    CameraFilterConfig config = BaseConfig();
    config.removeAfter = 1;
    config.removedForMs = 1000;
    ASSERT_TRUE(Configure(config));
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(OpenStream(device, event), 1u);
    std::vector<std::uint8_t> in(FRAME_BUFFER_SIZE, 0), out(FRAME_BUFFER_SIZE, 0);
    const FrameResult result = RequestFrame(device, in, out);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    // Every later request on the old handle fails the same way.
    EXPECT_EQ(RequestFrame(device, in, out).error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    SetLastError(0);
    HANDLE refused = OpenDevice();
    EXPECT_EQ(refused, INVALID_HANDLE_VALUE) << wintest::ReadText(tracePath);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    if (refused != INVALID_HANDLE_VALUE) CloseHandle(refused);
    CloseHandle(device);
    CloseHandle(event);
    ASSERT_TRUE(wintest::WaitFor(
        [] {
            HANDLE again = OpenDevice();
            if (again == INVALID_HANDLE_VALUE) return false;
            CloseHandle(again);
            return true;
        },
        5s));
}

}  // namespace
}  // namespace devicetest
