// The device session against a driver played by the test: opening and
// closing the stream, the wait for the driver's signal, usage reports, the
// stream predicates and re-creating a removed device.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <iomanip>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "KxFileUtil.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/HostRouter.h"
#include "support/ScriptedDriver.h"
#include "support/TempEnv.h"
#include "test_hooks.h"

namespace {

using namespace std::chrono_literals;
using Driver = ScriptedDriver;

// Parses the telemetry file line by line and keeps the text of the usage events, in file order, so
// callers can match the n-th text to the n-th successful close. A line that is not valid JSON
// makes the parse throw, which fails the test.
std::vector<std::string> UsageTexts(const TempEnv& env) {
    std::vector<std::string> texts;
    for (const auto& line : TempEnv::ReadLines(env.TelemetryFile())) {
        const auto event = nlohmann::json::parse(line);
        if (event["event"] == "631770006") texts.push_back(event["text"]);
    }
    return texts;
}

class DeviceSessionTest : public ::testing::Test {
protected:
    // Puts the real clock back even when a test stops early at an ASSERT. The usage test's
    // replacement clock reads a local variable by reference, so it must not outlive that test
    // body.
    void TearDown() override { compat::SetProcessClockForTesting({}); }

    // A plug-in whose device handle is open on the scripted driver.
    void Connect(SmartCameraPlugin& plugin) { ASSERT_TRUE(plugin.CreateFilterHandle()); }

    // GoogleTest builds a new fixture for each test, so logs and telemetry start afresh. As a
    // fixture member it also outlives the driver and plug-in, which are locals of the test bodies.
    TempEnv env;
};

TEST_F(DeviceSessionTest, NonZeroOutResultGoesOnAtOnce) {
    std::uint64_t eventSeen = 0;
    Driver driver(env.Path("run"), [&](const Driver::Request& r) {
        // The open request carries the event handle as a 64-bit number. It is kept here so that it
        // can be compared with the plug-in's own handle once OpenDriver has returned.
        if (r.code == Driver::OPEN) eventSeen = r.InputU64();
        return Driver::Ok(Driver::U32(1));
    });
    SmartCameraPlugin plugin;
    Connect(plugin);
    // Starts from a count other than zero, so the check below proves that opening resets it.
    plugin.frameCount = 77;
    ASSERT_TRUE(plugin.OpenDriver());
    EXPECT_EQ(plugin.outResult, 1u);
    EXPECT_EQ(plugin.frameCount, 0u);
    // The driver got this open's own event, 8 bytes of its handle value.
    EXPECT_EQ(eventSeen, reinterpret_cast<std::uintptr_t>(plugin.hEvent));
    CloseHandle(plugin.hDevice);
}

TEST_F(DeviceSessionTest, ZeroOutResultWaitsForTheDriversSignal) {
    // Carries the event value from the driver's handler to the test thread. A promise can be set
    // once, so this handler allows for a single open request.
    std::promise<std::uint64_t> eventValue;
    Driver driver(env.Path("run"), [&](const Driver::Request& r) {
        if (r.code == Driver::OPEN) eventValue.set_value(r.InputU64());
        return Driver::Ok(Driver::U32(0));
    });
    SmartCameraPlugin plugin;
    Connect(plugin);
    // With isRunning false the wait would end without a signal, as the next test shows, and the
    // time-out check below would fail.
    plugin.isRunning = true;
    std::atomic<bool> signalled{false};
    // OpenDriver blocks until the event is set, so it runs on its own thread while this one plays
    // the driver.
    auto opened = std::async(std::launch::async, [&] { return plugin.OpenDriver(); });
    auto value = eventValue.get_future();
    ASSERT_EQ(value.wait_for(5s), std::future_status::ready);
    // Still waiting: the open has been answered but not signalled.
    EXPECT_EQ(opened.wait_for(50ms), std::future_status::timeout);
    signalled = true;
    ASSERT_TRUE(driver.Signal(value.get()));
    ASSERT_EQ(opened.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(opened.get());
    EXPECT_TRUE(signalled);
    CloseHandle(plugin.hDevice);
}

// The driver answers 0 and never signals, so the cleared isRunning is what lets OpenDriver return.
// It still reports success, because the request itself was answered.
TEST_F(DeviceSessionTest, StopBeforeTheEventExistsStillEndsTheWait) {
    Driver driver(env.Path("run"), [](const Driver::Request&) { return Driver::Ok(Driver::U32(0)); });
    SmartCameraPlugin plugin;
    Connect(plugin);
    plugin.isRunning = false;  // Stop came before this open made its event
    auto opened = std::async(std::launch::async, [&] { return plugin.OpenDriver(); });
    ASSERT_EQ(opened.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(opened.get());
    CloseHandle(plugin.hDevice);
}

TEST_F(DeviceSessionTest, OpenReplyWithoutOutputKeepsTheOldOutResult) {
    Driver driver(env.Path("run"), [](const Driver::Request&) { return Driver::Ok(); });
    SmartCameraPlugin plugin;
    Connect(plugin);
    // Any non-zero value would do: it shows that an empty reply leaves the field alone, and it
    // keeps the open from waiting for a signal that never comes.
    plugin.outResult = 7;
    ASSERT_TRUE(plugin.OpenDriver());
    EXPECT_EQ(plugin.outResult, 7u);
    CloseHandle(plugin.hDevice);
}

TEST_F(DeviceSessionTest, EachOpenClosesTheEventOfTheOneBefore) {
    Driver driver(env.Path("run"), [](const Driver::Request&) { return Driver::Ok(Driver::U32(1)); });
    SmartCameraPlugin plugin;
    Connect(plugin);
    ASSERT_TRUE(plugin.OpenDriver());
    const HANDLE first = plugin.hEvent;
    // Counted with the first event alive. The second open adds one event and closes one, so the
    // total must come out the same.
    const std::size_t handles = compat::LiveHandleCountForTesting();
    ASSERT_TRUE(plugin.OpenDriver());
    EXPECT_NE(plugin.hEvent, first);
    // Handle values are not reused, so setting the old one fails instead of reaching the new
    // event.
    EXPECT_FALSE(SetEvent(first));
    EXPECT_EQ(compat::LiveHandleCountForTesting(), handles);
    CloseHandle(plugin.hEvent);
    CloseHandle(plugin.hDevice);
}

TEST_F(DeviceSessionTest, FailedOpenAndCloseAreLoggedWithTheirCode) {
    Driver driver(env.Path("run"), [](const Driver::Request& r) {
        return Driver::Fail(r.code == Driver::OPEN ? 31 : 1167);
    });
    SmartCameraPlugin plugin;
    // The log is compared as a whole further down, so an entry from either of these two early
    // calls would show up there.
    EXPECT_FALSE(plugin.OpenDriver());  // no device handle yet: silently
    EXPECT_FALSE(plugin.CloseDriver());
    Connect(plugin);
    EXPECT_FALSE(plugin.OpenDriver());
    EXPECT_FALSE(plugin.CloseDriver());
    EXPECT_EQ(LogEntries(env.LogFile()),
              (std::vector<std::string>{"ERROR IoctlSmartCameraOpen outResult31(SmartCameraPlugin::OpenDriver)",
                                        "ERROR IoctlSmartCameraClose outResult1167(SmartCameraPlugin::CloseDriver)"}));
    // A failed close reports no usage.
    EXPECT_TRUE(UsageTexts(env).empty());
    CloseHandle(plugin.hEvent);
    CloseHandle(plugin.hDevice);
}

// Builds the expected text with the same stream formatting, for rates whose spelling depends on
// the platform, such as the sign printed before nan.
std::string Rendered(double seconds, double rate) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << "Smart Camera Usage time:" << seconds << "s, Average FPS: " << rate
         << "Hz";
    return text.str();
}

TEST_F(DeviceSessionTest, UsageTextCoversTheStream) {
    Driver driver(env.Path("run"), [](const Driver::Request&) { return Driver::Ok(Driver::U32(1)); });
    std::clock_t now = 1000;
    // The clock reads the local variable at each call, so assigning to it moves time forward
    // without sleeping.
    compat::SetProcessClockForTesting([&] { return now; });
    SmartCameraPlugin plugin;
    Connect(plugin);

    ASSERT_TRUE(plugin.OpenDriver());
    // Set after the open, which resets the count. 59 frames from 1000 to 3000 ms are 59 / 2.0 s =
    // 29.5 Hz.
    plugin.frameCount = 59;
    now = 3000;
    ASSERT_TRUE(plugin.CloseDriver());

    // Closed in the millisecond it opened: the division is left unguarded.
    ASSERT_TRUE(plugin.OpenDriver());
    plugin.frameCount = 5;
    ASSERT_TRUE(plugin.CloseDriver());
    // No frames are set this time, so the count is the 0 left by the open and the rate becomes 0 /
    // 0, which is nan, where the stream before gave 5 / 0, which is inf.
    ASSERT_TRUE(plugin.OpenDriver());
    ASSERT_TRUE(plugin.CloseDriver());

    // Volatile keeps the compiler from working out the divisions in advance, so they happen at run
    // time, where the sign of a nan may differ.
    volatile double zero = 0.0;
    const auto texts = UsageTexts(env);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Smart Camera Usage time:2.0s, Average FPS: 29.5Hz");
    EXPECT_EQ(texts[1], Rendered(0.0, 5.0 / zero));
    EXPECT_EQ(texts[1], "Smart Camera Usage time:0.0s, Average FPS: infHz");
    EXPECT_EQ(texts[2], Rendered(0.0, 0.0 / zero));
    EXPECT_NE(texts[2].find("nan"), std::string::npos);
    CloseHandle(plugin.hDevice);
}

TEST_F(DeviceSessionTest, PredicatesTruthTable) {
    struct Row {
        bool switchOn, effectEnabled, open;
        bool needed, shouldOpen, shouldClose;
    };
    // All eight input combinations. The stream is needed when the switch is off or an effect is
    // enabled; it should open when needed and not open, and close when open and not needed. For
    // example, switch on, no effect and stream open gives only shouldClose.
    const Row rows[] = {
        {true, false, false, false, false, false}, {true, false, true, false, false, true},
        {true, true, false, true, true, false},    {true, true, true, true, false, false},
        {false, false, false, true, true, false},  {false, false, true, true, false, false},
        {false, true, false, true, true, false},   {false, true, true, true, false, false},
    };
    SmartCameraPlugin plugin;
    for (const Row& row : rows) {
        plugin.settings.switchOn = row.switchOn;
        plugin.settings.effectEnabled = row.effectEnabled;
        plugin.isSmartCameraOpen = row.open;
        SCOPED_TRACE(testing::Message() << row.switchOn << row.effectEnabled << row.open);
        EXPECT_EQ(plugin.IsCameraStreamNeeded(), row.needed);
        EXPECT_EQ(plugin.ShouldOpenDriver(), row.shouldOpen);
        EXPECT_EQ(plugin.ShouldCloseDriver(), row.shouldClose);
    }
}

TEST_F(DeviceSessionTest, RecreationFindsTheReturnedDevice) {
    Driver driver(env.Path("run"), [](const Driver::Request&) { return Driver::Ok(Driver::U32(1)); });
    SmartCameraPlugin plugin;
    Connect(plugin);
    const HANDLE old = plugin.hDevice;
    // The flag is set by hand without a real open, so the driver has seen no request and any code
    // it records below would come from the re-creation itself.
    plugin.isSmartCameraOpen = true;
    plugin.isRunning = true;
    plugin.RecreateFilterHandle();
    EXPECT_FALSE(plugin.isSmartCameraOpen);
    EXPECT_NE(plugin.hDevice, INVALID_HANDLE_VALUE);
    EXPECT_NE(plugin.hDevice, old);
    EXPECT_TRUE(driver.Codes().empty());  // no close request for a removed device
    CloseHandle(plugin.hDevice);
}

// No scripted driver exists here, so each attempt to open the device fails and the loop can end
// only through the stop.
TEST_F(DeviceSessionTest, RecreationRetriesUntilStoppedAndTriesOnceMoreAfterTheStop) {
    SmartCameraPlugin plugin;
    plugin.isRunning = true;
    auto recreated = std::async(std::launch::async, [&] { plugin.RecreateFilterHandle(); });
    // Stop while the thread pauses between two attempts.
    const std::string recreateLine =
        std::string("ERROR Recreate Filter Driver Handle Failed(") + PROCESS_THREAD_CONTEXT + ")";
    // Polls for up to 500 x 10 ms = 5 s. Two entries mean the first attempt has failed and been
    // reported, so the thread is at or near its pause.
    for (int i = 0; i < 500; ++i) {
        const auto log = LogEntries(env.LogFile());
        if (log.size() >= 2) break;
        std::this_thread::sleep_for(10ms);
    }
    // Cleared before the event is set, so a thread woken by the event already finds the stop.
    plugin.isRunning = false;
    SetEvent(plugin.hStopEvent.Get());
    ASSERT_EQ(recreated.wait_for(5s), std::future_status::ready);
    const std::string createLine = "ERROR hDevice error = INVALID_HANDLE_VALUE(SmartCameraPlugin::CreateFilterHandle)";
    // One failed attempt with its report, then the last attempt after the stop, which logs its own
    // failure but no second re-creation error.
    EXPECT_EQ(LogEntries(env.LogFile()), (std::vector<std::string>{createLine, recreateLine, createLine}));
    EXPECT_EQ(plugin.hDevice, INVALID_HANDLE_VALUE);
}

// A device removed while no stream was open fails the next open with 1617;
// only a new handle reaches the returned device.
TEST_F(DeviceSessionTest, OpenOnARemovedDeviceRecreatesTheHandle) {
    std::atomic<int> opens{0};
    Driver driver(env.Path("run"), [&](const Driver::Request& r) {
        // The counter moves on open requests alone, because the code is tested first. The first
        // open is hung up on and later ones get a normal reply.
        if (r.code == Driver::OPEN && opens++ == 0) {
            Driver::Reply gone;
            gone.hangUp = true;
            return gone;
        }
        return Driver::Ok(Driver::U32(1));
    });
    SmartCameraPlugin plugin;
    Connect(plugin);
    plugin.isRunning = true;
    const HANDLE old = plugin.hDevice;
    // The open that meets the removed device still fails, although it has replaced the handle by
    // the time it returns. The caller has to open again.
    EXPECT_FALSE(plugin.OpenDriver());
    EXPECT_NE(plugin.hDevice, INVALID_HANDLE_VALUE);
    EXPECT_NE(plugin.hDevice, old);
    EXPECT_TRUE(plugin.OpenDriver());
    CloseHandle(plugin.hEvent);
    CloseHandle(plugin.hDevice);
}

// Through Start and Stop: the process thread opens the stream when the
// settings need it, and Stop ends the wait for the driver's signal.
TEST_F(DeviceSessionTest, StopEndsTheWaitOfARunningThreadAndTheStreamIsClosed) {
    HostRouter host;
    std::promise<void> openSeen;
    std::atomic<int> opens{0};
    Driver driver(env.Path("run"), [&](const Driver::Request& r) {
        // Setting a promise twice throws, so the counter lets just the first open through.
        if (r.code == Driver::OPEN && opens++ == 0) openSeen.set_value();
        return Driver::Ok(Driver::U32(0));  // and never signals
    });
    // Camera switched off: the switch-off picture needs the stream.
    SmartCameraPlugin plugin;
    // The SID and the settings under it are in place before Start, so the process thread finds
    // them from its first look.
    plugin.userSid.Set(L"S-1-22-1-1");
    auto Put = [&](const wchar_t* name, int v) {
        Registry::SetValue(HKEY_USERS, L"S-1-22-1-1" + std::wstring(SETTINGS_KEY), name, v, KEY_ALL_ACCESS);
    };
    compat::SetSessionSourceForTesting([] {
        return std::vector<compat::SessionRecord>{{1, L"Console", WTSActive, true, 1, true}};
    });
    compat::SetTokenPrivilegeForTesting(1);
    // Switch off means the stream is needed whatever the effects say, as in the truth table above.
    Put(L"smart_camera_switch", 0);
    Put(L"smart_camera_background_replacement", 0);
    Put(L"smart_camera_person_track", 0);
    Put(L"smart_camera_eye_correction", 0);

    ASSERT_TRUE(plugin.Start());
    compat::SetSessionSourceForTesting({});
    compat::SetTokenPrivilegeForTesting(-1);
    ASSERT_EQ(plugin.userSid.Get(), L"S-1-22-1-1");
    // Stop is called once the open has reached the driver. The thread may not be blocked on its
    // event yet, and the stop has to end the open in that case too.
    ASSERT_EQ(openSeen.get_future().wait_for(5s), std::future_status::ready);
    auto stopped = std::async(std::launch::async, [&] { return plugin.Stop(); });
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    const auto codes = driver.Codes();
    // Exactly one open followed by one close: the thread must not open again while stopping. The
    // successful close also accounts for the single usage report.
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[1], Driver::CLOSE);
    EXPECT_EQ(UsageTexts(env).size(), 1u);
}

}  // namespace
