// The camera filter driver stand-in under Wine, as the tests of the frame
// loop use it: the kernel service (started once per test program, as the
// driver lives only while a Wine process runs), its configuration, the trace
// it writes, the frames it serves, and the plug-in through the system's
// loader with the host's router beside it.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DriverControl.h"
#include "HostMessages.h"
#include "IPCMessage.h"
#include "OrvPlugin.h"
#include "pipeline/FrameFormats.h"
#include "wine/support/WinTestSupport.h"

namespace devicetest {

inline const std::wstring kStage = wintest::BuildPath(SMARTCAM_STAGE_DIR);
inline const std::wstring kDriverFile = wintest::BuildPath(CAMERA_FILTER_SYS_PATH);
inline const std::wstring kCopyHome = wintest::BuildPath(COPY_EFFECT_HOME);
inline constexpr const wchar_t* kServiceName = L"SmartCamFilterTest";

// The driver as a kernel service of the run's Wine prefix.
class DriverService : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    // Stops the driver (it unloads) when it runs and starts it again, so it
    // reads its Parameters afresh; false when it does not come up.
    static bool Restart();
};

// One record of the trace: the verb, then key=value words.
struct TraceLine {
    std::string verb;
    std::map<std::string, std::string> fields;
    bool Has(const std::string& key) const { return fields.count(key) != 0; }
    std::string operator[](const std::string& key) const {
        const auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
};

std::vector<TraceLine> ParseTrace(const std::string& text);

// A frame of the frames file: its header and its bytes.
struct TestFrame {
    FrameProps props;
    std::vector<std::uint8_t> data;
};

// Frames of a 640 x 480 scene (a gradient with a moving disc), BGR.
std::vector<std::uint8_t> DrawScene(int width, int height, int n);
std::vector<std::uint8_t> BgrToYuy2(const std::vector<std::uint8_t>& bgr, int width, int height);
std::vector<std::uint8_t> EncodeJpeg(const std::vector<std::uint8_t>& bgr, int width, int height);
// Mean absolute difference of two BGR pictures of one size.
double MeanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);
// Decoded to BGR: a JPEG, or YUY2 of the given size; empty when it is not one.
std::vector<std::uint8_t> DecodeJpeg(const std::vector<std::uint8_t>& jpeg, int* width, int* height);
std::vector<std::uint8_t> Yuy2ToBgr(const std::vector<std::uint8_t>& yuy2, int width, int height);

// The frames returned whole, from the dump file: each the request's input.
std::vector<std::vector<std::uint8_t>> ReadDump(const std::wstring& path);

// The settings the plug-in reads, under the console user's key.
struct Settings {
    DWORD switchOn = 1;
    DWORD background = 0;
    DWORD track = 0;
    DWORD eye = 0;
};

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A configuration that serves the frames of framesFile (or drawn YUY2
    // frames when it is empty), with no fault.
    CameraFilterConfig BaseConfig(const std::wstring& framesFile = std::wstring());
    // Sends the configuration over a handle of its own; false if refused.
    bool Configure(const CameraFilterConfig& config);
    std::wstring WriteFrames(const std::vector<TestFrame>& frames);

    void StoreSettings(const Settings& settings);
    void SendSettingsChanged();

    // The plug-in, loaded through the manager as the host loads it, with
    // its installation folder (effect libraries, pictures); SmartCamera.dll
    // from the stage, or from pluginFolder when one is given.
    void LoadPlugin(const std::wstring& home, const std::wstring& pluginFolder = std::wstring());
    bool StartPlugin();
    // Stop, measured.
    DWORD StopPlugin();
    void UnloadPlugin();

    std::vector<TraceLine> Trace() const { return ParseTrace(wintest::ReadText(tracePath)); }
    // Lines of one verb.
    std::vector<TraceLine> Trace(const std::string& verb) const;
    // Waits until the trace has at least n lines of the verb (and the
    // condition holds for the last), or the time is up.
    bool WaitForLines(const std::string& verb, std::size_t n, DWORD timeoutMs) const;
    std::vector<std::string> LogLines() const { return wintest::Lines(wintest::ReadText(dir / L"smartcam.log")); }

    wintest::TempDir dir;
    std::wstring tracePath;
    std::wstring dumpPath;
    std::unique_ptr<wintest::ScopedEnv> log;
    std::unique_ptr<wintest::ScopedEnv> telemetry;
    std::unique_ptr<wintest::ScopedEnv> home;
    std::unique_ptr<IPCMessageRouter> router;
    std::wstring settingsKey;
    HMODULE manager = nullptr;
    HMODULE plugin = nullptr;
    std::shared_ptr<OrvPlugin> object;
    bool started = false;
};

}  // namespace devicetest
