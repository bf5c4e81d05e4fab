// smartcam-driverd as a real process, driven through the Win32 layer's
// device client (CreateFileW + DeviceIoControl) and a raw socket. What every
// suite of it shares: a driver started in a temporary run folder and the
// JPEG checks of what it serves.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DriverHarness.h"
#include "DriverProtocol.h"
#include "support/TempEnv.h"

namespace driverdtest {

// A frame request while no stream is open.
inline constexpr DWORD kErrorNotReady = 21;

// Width and height from a JPEG's frame header; 0x0 when there is none.
inline std::pair<int, int> JpegSize(const Bytes& d) {
    std::size_t i = 2;
    while (i + 9 <= d.size() && d[i] == 0xFF) {
        const std::uint8_t marker = d[i + 1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return {d[i + 7] << 8 | d[i + 8], d[i + 5] << 8 | d[i + 6]};
        i += 2 + (static_cast<std::size_t>(d[i + 2]) << 8 | d[i + 3]);
    }
    return {0, 0};
}

inline bool IsWholeJpeg(const Bytes& d) {
    return d.size() >= 4 && d[0] == 0xFF && d[1] == 0xD8 && d[d.size() - 2] == 0xFF && d[d.size() - 1] == 0xD9;
}

class DriverdTest : public ::testing::Test {
protected:
    // Starts the driver and waits for its socket; fails the test otherwise.
    std::unique_ptr<DriverProcess> Start(std::vector<std::string> args) {
        auto driver = std::make_unique<DriverProcess>(std::move(args));
        EXPECT_TRUE(driver->WaitReady()) << driver->Err();
        return driver;
    }
    std::string SocketPath() const { return env_.Path("run/devices/AICamerFilter.sock"); }
    void ExpectCleanExit(DriverProcess& driver) {
        EXPECT_EQ(driver.Terminate(), 0) << driver.Err();
        EXPECT_FALSE(std::filesystem::exists(SocketPath()));
    }

    TempEnv env_;
};

}  // namespace driverdtest
