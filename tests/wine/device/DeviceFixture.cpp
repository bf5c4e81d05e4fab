#include "DeviceFixture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace devicetest {

namespace {

// A missing export comes back as null, so the caller has to check before calling. The step through
// void (*)() is the generic function pointer form that compilers accept without a mismatch
// warning.
template <class Fn>
Fn LookUp(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The altered search path makes the loader look for the DLL's own dependencies beside it in the
// stage folder; the flag needs a full path.
HMODULE LoadFromStage(const wchar_t* name) {
    return LoadLibraryExW((kStage + L"\\" + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Copies at most CAMERA_FILTER_PATH_CHARS - 1 characters into a zeroed array, so the result is
// terminated even when a longer path is cut.
void CopyPath(wchar_t (&dst)[CAMERA_FILTER_PATH_CHARS], const std::wstring& src) {
    std::memset(dst, 0, sizeof dst);
    std::wmemcpy(dst, src.c_str(), std::min<std::size_t>(src.size(), CAMERA_FILTER_PATH_CHARS - 1));
}

// Polls 500 times with 10 ms sleeps, so it gives up after about 5 seconds; a failed query counts
// as not there yet.
bool WaitForServiceState(SC_HANDLE service, DWORD state) {
    for (int i = 0; i < 500; ++i) {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status) && status.dwCurrentState == state) return true;
        Sleep(10);
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------ the service

void DriverService::SetUp() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service =
        CreateServiceW(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kDriverFile.c_str(), nullptr, nullptr, nullptr,
                       nullptr, nullptr);
    // A service left registered by an earlier run is opened instead of created.
    if (service == nullptr && GetLastError() == ERROR_SERVICE_EXISTS)
        service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    const BOOL startedNow = StartServiceW(service, 0, nullptr);
    ASSERT_TRUE(startedNow || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) << GetLastError();
    // A non-fatal check, so the two handles below are closed even if the driver never reaches the
    // running state.
    EXPECT_TRUE(WaitForServiceState(service, SERVICE_RUNNING));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

void DriverService::TearDown() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return;
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        SERVICE_STATUS status{};
        // The result is not checked because the service may already be stopped; the wait and the
        // deletion follow either way.
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        WaitForServiceState(service, SERVICE_STOPPED);
        DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

bool DriverService::Restart() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return false;
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
    bool ok = service != nullptr;
    if (ok) {
        // A driver that failed its last start is stopped already.
        SERVICE_STATUS status{};
        const bool stopped = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
        ok = (stopped || (ControlService(service, SERVICE_CONTROL_STOP, &status) &&
                          WaitForServiceState(service, SERVICE_STOPPED))) &&
             StartServiceW(service, 0, nullptr) && WaitForServiceState(service, SERVICE_RUNNING);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return ok;
}

// ------------------------------------------------------------ trace and frames

std::vector<TraceLine> ParseTrace(const std::string& text) {
    std::vector<TraceLine> lines;
    for (const std::string& raw : wintest::Lines(text)) {
        std::istringstream words(raw);
        TraceLine line;
        words >> line.verb;
        for (std::string word; words >> word;) {
            // Splits at the first '=' only: "frame n=3 held path=a=b" gives the verb "frame", n as
            // "3", held as "" and path as "a=b". A repeated key keeps its last value.
            const auto eq = word.find('=');
            if (eq == std::string::npos)
                line.fields[word] = "";
            else
                line.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::uint8_t> DrawScene(int width, int height, int n) {
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<std::uint8_t>(x * 255 / width),
                                                    static_cast<std::uint8_t>(y * 255 / height), 96);
    // The disc moves 40 pixels right per step: at 640 x 480 it has radius 96 and its centre is at
    // x = 160 for n = 0 and x = 200 for n = 1.
    cv::circle(picture, cv::Point(width / 4 + n * 40, height / 2), height / 5, cv::Scalar(30, 200, 240), cv::FILLED);
    return std::vector<std::uint8_t>(picture.data, picture.data + picture.total() * picture.elemSize());
}

// Packs each pair of pixels into four bytes, Y0 U Y1 V, so the width must be even and bgr must
// hold width * height * 3 bytes.
std::vector<std::uint8_t> BgrToYuy2(const std::vector<std::uint8_t>& bgr, int width, int height) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 2) {
            int yy[2], u = 0, v = 0;
            for (int k = 0; k < 2; ++k) {
                const std::uint8_t* p = &bgr[(static_cast<std::size_t>(y) * width + x + k) * 3];
                const int b = p[0], g = p[1], r = p[2];
                // Integer BT.601 with limited range, where adding 128 before the shift rounds:
                // white gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235, and black gives 16.
                yy[k] = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
                // Chroma is summed over the pair and halved when stored; two grey pixels add 128
                // each, so the stored value is 128.
                u += ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
                v += ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
            }
            std::uint8_t* q = &out[(static_cast<std::size_t>(y) * width + x) * 2];
            q[0] = static_cast<std::uint8_t>(yy[0]);
            q[1] = static_cast<std::uint8_t>(u / 2);
            q[2] = static_cast<std::uint8_t>(yy[1]);
            q[3] = static_cast<std::uint8_t>(v / 2);
        }
    return out;
}

std::vector<std::uint8_t> Yuy2ToBgr(const std::vector<std::uint8_t>& yuy2, int width, int height) {
    if (yuy2.size() != static_cast<std::size_t>(width) * height * 2) return {};
    // The Mat only borrows the caller's bytes, and the conversion just reads them, which is what
    // makes the const_cast acceptable.
    cv::Mat in(height, width, CV_8UC2, const_cast<std::uint8_t*>(yuy2.data()));
    cv::Mat out;
    cv::cvtColor(in, out, cv::COLOR_YUV2BGR_YUY2);
    return std::vector<std::uint8_t>(out.data, out.data + out.total() * out.elemSize());
}

std::vector<std::uint8_t> EncodeJpeg(const std::vector<std::uint8_t>& bgr, int width, int height) {
    cv::Mat picture(height, width, CV_8UC3, const_cast<std::uint8_t*>(bgr.data()));
    std::vector<std::uint8_t> jpeg;
    // JPEG is lossy even at quality 90, so decoded pictures need comparing with a tolerance, as
    // MeanDifference allows, not byte for byte.
    cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    return jpeg;
}

std::vector<std::uint8_t> DecodeJpeg(const std::vector<std::uint8_t>& jpeg, int* width, int* height) {
    cv::Mat picture;
    try {
        // Bad data can show up as an exception or as an empty picture; both return an empty vector
        // and leave width and height untouched.
        picture = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return {};
    }
    if (picture.empty()) return {};
    *width = picture.cols;
    *height = picture.rows;
    return std::vector<std::uint8_t>(picture.data, picture.data + picture.total() * picture.elemSize());
}

double MeanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // Far above 255, the largest possible mean, so pictures of different size, or empty ones, fail
    // any sensible upper limit.
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    return sum / static_cast<double>(a.size());
}

std::vector<std::vector<std::uint8_t>> ReadDump(const std::wstring& path) {
    const std::string bytes = wintest::ReadText(path);
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t at = 0;
    // Each record is a 4-byte length in native byte order followed by that many bytes. A 10-byte
    // file whose length word is 6 yields one frame and ends with at = 10; at never passes the
    // size, so the subtraction cannot wrap.
    while (bytes.size() - at >= 4) {
        std::uint32_t n = 0;
        std::memcpy(&n, bytes.data() + at, 4);
        at += 4;
        // A record cut short at the end of the file is dropped, and the whole frames before it are
        // kept.
        if (n > bytes.size() - at) break;
        frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return frames;
}

// ------------------------------------------------------------ the fixture

void DeviceTest::SetUp() {
    tracePath = dir / L"trace.txt";
    dumpPath = dir / L"dump.bin";
    // The environment is set before the plug-in is loaded, so its code sees these paths from its
    // first instruction.
    log = std::make_unique<wintest::ScopedEnv>(L"SMARTCAM_LOG", dir / L"smartcam.log");
    telemetry = std::make_unique<wintest::ScopedEnv>(L"SMARTCAM_TELEMETRY", dir / L"telemetry.jsonl");
    router = std::make_unique<IPCMessageRouter>(HOST_PIPE_NAME);
    ASSERT_TRUE(router->Start());
    settingsKey = wintest::ProcessUserSid() + L"\\SOFTWARE\\Kestrix\\Pelmora\\SmartCamera";
    // Clears settings left by an interrupted run, so a test starts from no stored values.
    RegDeleteTreeW(HKEY_USERS, settingsKey.c_str());
}

void DeviceTest::TearDown() {
    // The plug-in goes while the router still exists, the reverse of the order in which they came
    // up.
    UnloadPlugin();
    router.reset();
    RegDeleteTreeW(HKEY_USERS, settingsKey.c_str());
    // Nothing of this test is served to the next, and its files are let go;
    // a device removed by the test is back first.
    wintest::WaitFor(
        [] {
            HANDLE device = CreateFileW(FILTER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
            if (device == INVALID_HANDLE_VALUE) return false;
            CloseHandle(device);
            return true;
        },
        std::chrono::seconds(10));
    CameraFilterConfig idle = BaseConfig();
    // BaseConfig filled in this test's paths; a leading null turns both into empty strings.
    idle.tracePath[0] = idle.dumpPath[0] = L'\0';
    Configure(idle);
}

CameraFilterConfig DeviceTest::BaseConfig(const std::wstring& framesFile) {
    // Zero-initialised, so fields not set below, the fault settings among them, stay 0, and an
    // empty framesFile leaves framesPath empty.
    CameraFilterConfig config{};
    config.size = sizeof config;
    config.openAnswer = 1;
    config.drawWidth = 640;
    config.drawHeight = 480;
    CopyPath(config.framesPath, framesFile);
    CopyPath(config.tracePath, tracePath);
    CopyPath(config.dumpPath, dumpPath);
    return config;
}

bool DeviceTest::Configure(const CameraFilterConfig& config) {
    HANDLE device = CreateFileW(FILTER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    // The call is synchronous, so the configuration only has to live until it returns; the cast is
    // needed because the API takes a non-const input pointer.
    const BOOL ok = DeviceIoControl(device, IoctlCameraFilterConfigure, const_cast<CameraFilterConfig*>(&config),
                                    sizeof config, nullptr, 0, &returned, nullptr);
    CloseHandle(device);
    return ok != FALSE;
}

std::wstring DeviceTest::WriteFrames(const std::vector<TestFrame>& frames) {
    std::string bytes;
    for (const TestFrame& frame : frames) {
        // Header and data are written raw and back to back, with no separator or padding between
        // frames.
        bytes.append(reinterpret_cast<const char*>(&frame.props), sizeof frame.props);
        bytes.append(reinterpret_cast<const char*>(frame.data.data()), frame.data.size());
    }
    const std::wstring path = dir / L"frames.bin";
    wintest::WriteText(path, bytes);
    return path;
}

void DeviceTest::StoreSettings(const Settings& settings) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, settingsKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::pair<const wchar_t*, DWORD> values[] = {
        {L"smart_camera_switch", settings.switchOn},
        {L"smart_camera_background_replacement", settings.background},
        {L"smart_camera_person_track", settings.track},
        {L"smart_camera_eye_correction", settings.eye},
    };
    for (const auto& [name, value] : values)
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

void DeviceTest::SendSettingsChanged() {
    IPCMessageClient tool(0x123, false, false, HOST_PIPE_NAME);
    // A failed assertion returns from this function only; the calling test goes on unless it
    // checks for the failure.
    ASSERT_TRUE(wintest::WaitFor([&] { return tool.IsConnected(); }, std::chrono::seconds(5)));
    TagIPCMessageItem item;
    item.targetModule = PLUGIN_MODULE_CODE;
    item.msgId = MSG_SETTINGS_CHANGED;
    item.msgParam = 0;
    item.data = "1";
    ASSERT_TRUE(tool.PostIPCMessage(item));
    router->Drain();
}

void DeviceTest::LoadPlugin(const std::wstring& homeDir, const std::wstring& pluginFolder) {
    home = std::make_unique<wintest::ScopedEnv>(L"SMARTCAM_HOME", homeDir);
    manager = LoadFromStage(L"OrvPluginsManager.dll");
    ASSERT_NE(manager, nullptr) << GetLastError();
    plugin = pluginFolder.empty() ? LoadFromStage(L"SmartCamera.dll")
                                  : LoadLibraryExW((pluginFolder + L"\\SmartCamera.dll").c_str(), nullptr,
                                                   LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(plugin, nullptr) << GetLastError();
    auto findPlugin = LookUp<PFN_FindPlugin>(manager, "FindPlugin");
    ASSERT_NE(findPlugin, nullptr);
    const PluginRegistration* registration = findPlugin("kxa.plugin.smartcamera");
    ASSERT_NE(registration, nullptr);
    object = registration->creator();
    ASSERT_TRUE(object);
    ASSERT_TRUE(object->Init(nullptr));
}

bool DeviceTest::StartPlugin() {
    // Without a loaded object this yields false instead of a crash; the flag tells UnloadPlugin
    // whether a stop is still owed.
    started = object && object->Start();
    return started;
}

DWORD DeviceTest::StopPlugin() {
    const auto begin = std::chrono::steady_clock::now();
    if (object) object->Stop();
    started = false;
    return static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
}

// Can be called repeatedly or after a partial load, since each member is tested and then cleared.
void DeviceTest::UnloadPlugin() {
    if (object) {
        if (started) StopPlugin();
        object->UnInit();
        // The last reference held here is dropped before FreeLibrary, because the object's
        // destructor code lives in the DLL.
        object.reset();
    }
    if (plugin != nullptr) FreeLibrary(plugin);
    plugin = nullptr;
    if (manager != nullptr) FreeLibrary(manager);
    manager = nullptr;
    home.reset();
}

std::vector<TraceLine> DeviceTest::Trace(const std::string& verb) const {
    std::vector<TraceLine> out;
    // Trace() parses the file afresh into a temporary vector, so its lines can be moved out.
    for (TraceLine& line : Trace())
        if (line.verb == verb) out.push_back(std::move(line));
    return out;
}

bool DeviceTest::WaitForLines(const std::string& verb, std::size_t n, DWORD timeoutMs) const {
    // Each poll reads the whole file again, and n counts every matching line in it, not just those
    // added since the call.
    return wintest::WaitFor([&] { return Trace(verb).size() >= n; }, std::chrono::milliseconds(timeoutMs));
}

}  // namespace devicetest

// GoogleTest takes ownership of the environment and runs its SetUp before the first test and its
// TearDown after the last.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new devicetest::DriverService);
    return RUN_ALL_TESTS();
}
