// The driver stand-in as an installed camera: what it serves, and where it
// writes what came back, come from its service key's Parameters values when
// the service starts. No configure request is sent here.
#include "DeviceFixture.h"

#include <chrono>

namespace devicetest {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr DWORD kFlowTimeoutMs = 60000;
const std::wstring kParametersKey =
    std::wstring(L"System\\CurrentControlSet\\Services\\") + kServiceName + L"\\Parameters";

// The service's Parameters, written as an installer writes them.
struct Parameter {
    const wchar_t* name;
    std::wstring text;  // REG_SZ when dword is not used
    DWORD dword = 0;
    bool isDword = false;
};

Parameter Text(const wchar_t* name, std::wstring value) { return {name, std::move(value), 0, false}; }
Parameter Dword(const wchar_t* name, DWORD value) { return {name, std::wstring(), value, true}; }

void WriteParameters(const std::vector<Parameter>& parameters) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParametersKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    for (const Parameter& p : parameters) {
        const LONG status =
            p.isDword ? RegSetValueExW(key, p.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&p.dword), sizeof p.dword)
                      : RegSetValueExW(key, p.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(p.text.c_str()),
                                       static_cast<DWORD>((p.text.size() + 1) * sizeof(wchar_t)));
        ASSERT_EQ(status, ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

void RemoveParameters() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParametersKey.c_str()); }

// Two MJPEG frames of the scene, and their pictures.
std::vector<TestFrame> SceneFrames(std::vector<std::vector<std::uint8_t>>* pictures) {
    std::vector<TestFrame> frames;
    for (int n = 0; n < 2; ++n) {
        const auto bgr = DrawScene(kWidth, kHeight, n);
        pictures->push_back(bgr);
        TestFrame frame;
        frame.data = EncodeJpeg(bgr, kWidth, kHeight);
        frame.props = {FRAME_TYPE_MJPG, static_cast<std::uint32_t>(frame.data.size()), kWidth, kHeight};
        frames.push_back(std::move(frame));
    }
    return frames;
}

// One slot of the record file, as the driver wrote it.
struct Recorded {
    CameraFilterRecord header;
    std::vector<std::uint8_t> input;
};

std::vector<Recorded> ReadRecord(const std::wstring& path) {
    const std::string bytes = wintest::ReadText(path);
    std::vector<Recorded> out;
    for (std::size_t at = 0; bytes.size() - at >= sizeof(CameraFilterRecord); at += CAMERA_FILTER_RECORD_SLOT) {
        Recorded r;
        std::memcpy(&r.header, bytes.data() + at, sizeof r.header);
        if (r.header.magic != CAMERA_FILTER_RECORD_MAGIC) continue;
        const std::size_t start = at + sizeof r.header;
        if (r.header.length > FRAME_BUFFER_SIZE || r.header.length > bytes.size() - start) continue;
        r.input.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                       bytes.begin() + static_cast<std::ptrdiff_t>(start + r.header.length));
        out.push_back(std::move(r));
        if (bytes.size() - at < CAMERA_FILTER_RECORD_SLOT) break;
    }
    return out;
}

// The device as the plug-in talks to it, one request at a time.
class DeviceHandle {
public:
    DeviceHandle()
        : handle_(CreateFileW(FILTER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)),
          event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~DeviceHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        if (event_ != nullptr) CloseHandle(event_);
    }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    // The open's answer word, or -1 when the request failed.
    long long Open() {
        std::uint32_t answer = 0;
        DWORD returned = 0;
        if (!DeviceIoControl(handle_, IoctlSmartCameraOpen, &event_, sizeof event_, &answer, sizeof answer, &returned,
                             nullptr))
            return -1;
        return answer;
    }
    // Hands back input (a header and a frame, or the whole buffer zeroed)
    // and returns the next frame, header first; empty when it failed.
    std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& input) {
        std::vector<std::uint8_t> in = input, out(FRAME_BUFFER_SIZE);
        DWORD returned = 0;
        if (!DeviceIoControl(handle_, IoctlSmartCameraFrame, in.data(), static_cast<DWORD>(in.size()), out.data(),
                             static_cast<DWORD>(out.size()), &returned, nullptr))
            return {};
        out.resize(returned);
        return out;
    }

private:
    HANDLE handle_;
    HANDLE event_;
};

FrameProps HeaderOf(const std::vector<std::uint8_t>& bytes) {
    FrameProps props{};
    if (bytes.size() >= sizeof props) std::memcpy(&props, bytes.data(), sizeof props);
    return props;
}

class DriverParametersTest : public DeviceTest {
protected:
    void TearDown() override {
        // The service as the other tests expect it: no Parameters, running.
        UnloadPlugin();
        RemoveParameters();
        EXPECT_TRUE(DriverService::Restart());
        DeviceTest::TearDown();
    }
};

TEST_F(DriverParametersTest, WithoutParametersThePlainInstallServesItsDrawnScene) {
    RemoveParameters();
    ASSERT_TRUE(DriverService::Restart());
    DeviceHandle device;
    ASSERT_TRUE(device.Valid()) << GetLastError();
    ASSERT_EQ(device.Open(), 1);
    // The first request of a stream hands over the whole buffer, zeroed.
    std::vector<std::uint8_t> previous;
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const auto frame = device.Frame(std::vector<std::uint8_t>(FRAME_BUFFER_SIZE));
        ASSERT_EQ(frame.size(), FRAME_PROPS_SIZE + 640u * 480u * 2u);
        const FrameProps props = HeaderOf(frame);
        EXPECT_EQ(props.type, FRAME_TYPE_YUY2);
        EXPECT_EQ(props.width, 640);
        EXPECT_EQ(props.height, 480);
        EXPECT_EQ(props.dataUsed, 640u * 480u * 2u);
        // A moving scene: no two frames alike.
        EXPECT_NE(frame, previous);
        previous = frame;
    }
}

TEST_F(DriverParametersTest, ParametersNameTheFramesTheFaultsAndTheRecordOfReturnedFrames) {
    std::vector<std::vector<std::uint8_t>> pictures;
    const std::vector<TestFrame> frames = SceneFrames(&pictures);
    const std::wstring recordPath = dir / L"record.bin";
    constexpr DWORD kSlots = 3;
    WriteParameters({Text(L"FramesPath", WriteFrames(frames)), Text(L"TracePath", tracePath),
                     Text(L"RecordPath", recordPath), Dword(L"RecordFrames", kSlots), Dword(L"FrameHoldMs", 0),
                     Dword(L"NoFrameEvery", 4)});
    ASSERT_TRUE(DriverService::Restart());

    DeviceHandle device;
    ASSERT_TRUE(device.Valid()) << GetLastError();
    ASSERT_EQ(device.Open(), 1);
    // Frames of the file in turn; every fourth answer carries none; what
    // goes back is recorded with the place of the frame it came back for.
    std::vector<std::uint8_t> input(FRAME_BUFFER_SIZE);
    std::vector<std::vector<std::uint8_t>> returned;
    std::size_t served = 0;
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        const auto frame = device.Frame(input);
        ASSERT_GE(frame.size(), FRAME_PROPS_SIZE);
        const FrameProps props = HeaderOf(frame);
        const TestFrame& expected = frames[served % 2];
        ASSERT_EQ(props.type, FRAME_TYPE_MJPG);
        ASSERT_EQ(props.width, kWidth);
        if (n % 4 == 0) {
            EXPECT_EQ(props.dataUsed, 0u);
        } else {
            ASSERT_EQ(props.dataUsed, expected.data.size());
            EXPECT_TRUE(std::equal(expected.data.begin(), expected.data.end(), frame.begin() + FRAME_PROPS_SIZE));
        }
        ++served;
        // The "processed" frame: the header it came with and bytes of its own.
        input.assign(frame.begin(), frame.begin() + FRAME_PROPS_SIZE);
        for (int i = 0; i < 100 + n; ++i) input.push_back(static_cast<std::uint8_t>(n + i));
        returned.push_back(input);
    }
    const auto trace = Trace("frame");
    EXPECT_EQ(trace.size(), 8u) << wintest::ReadText(tracePath);

    // Seven frames went back (the first request carried none); the ring of
    // three slots holds the last three, each whole.
    auto record = ReadRecord(recordPath);
    ASSERT_EQ(record.size(), kSlots);
    std::sort(record.begin(), record.end(),
              [](const Recorded& a, const Recorded& b) { return a.header.sequence < b.header.sequence; });
    for (std::size_t i = 0; i < record.size(); ++i) {
        SCOPED_TRACE(i);
        const std::uint64_t sequence = 5 + i;
        EXPECT_EQ(record[i].header.sequence, sequence);
        EXPECT_EQ(record[i].input, returned[sequence - 1]);
        // Frame n went back for the frame served with answer n: files index
        // (n - 1) mod 2.
        EXPECT_EQ(record[i].header.sourceIndex, (sequence - 1) % 2);
        EXPECT_EQ(record[i].header.sent, sequence);
        if (i > 0) {
            EXPECT_GE(record[i].header.time100ns, record[i - 1].header.time100ns);
        }
    }
}

TEST_F(DriverParametersTest, ThePlugInStreamsFromAnInstallConfiguredByParametersAlone) {
    std::vector<std::vector<std::uint8_t>> pictures;
    const std::vector<TestFrame> frames = SceneFrames(&pictures);
    const std::wstring recordPath = dir / L"record.bin";
    WriteParameters({Text(L"FramesPath", WriteFrames(frames)), Text(L"RecordPath", recordPath)});
    ASSERT_TRUE(DriverService::Restart());
    // With no effect on the plug-in opens no stream; the copy effects
    // return each picture as it came.
    StoreSettings({1, 1, 0, 0});
    LoadPlugin(kCopyHome);
    ASSERT_TRUE(StartPlugin());
    ASSERT_TRUE(wintest::WaitFor([&] { return ReadRecord(recordPath).size() >= 4; },
                                 std::chrono::milliseconds(kFlowTimeoutMs)))
        << wintest::ReadText(dir / L"smartcam.log");
    StopPlugin();
    for (const Recorded& r : ReadRecord(recordPath)) {
        SCOPED_TRACE(r.header.sequence);
        // The header the frame was served with, and the same picture back.
        const FrameProps props = HeaderOf(r.input);
        const TestFrame& served = frames[r.header.sourceIndex % 2];
        EXPECT_EQ(std::memcmp(&props, &served.props, sizeof props), 0);
        int w = 0, h = 0;
        const auto picture = DecodeJpeg(std::vector<std::uint8_t>(r.input.begin() + FRAME_PROPS_SIZE, r.input.end()), &w, &h);
        ASSERT_EQ(w, kWidth);
        EXPECT_LT(MeanDifference(picture, pictures[r.header.sourceIndex % 2]), 6.0);
    }
}

// Parameters the driver cannot serve keep the device from appearing, as a
// camera that cannot stream does not.
struct RefusedCase {
    const char* name;
    std::vector<Parameter> parameters;
};

class RefusedParametersTest : public DriverParametersTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedParametersTest, TheServiceDoesNotStartAndTheDeviceIsAbsent) {
    WriteParameters(GetParam().parameters);
    EXPECT_FALSE(DriverService::Restart());
    HANDLE device = CreateFileW(FILTER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(device, INVALID_HANDLE_VALUE);
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedParametersTest,
    ::testing::Values(RefusedCase{"MissingFramesFile", {Text(L"FramesPath", L"C:\\no-such-folder\\frames.bin")}},
                      // More than the frame buffer carries as YUY2.
                      RefusedCase{"DrawnSizeTooLarge", {Dword(L"DrawWidth", 1280), Dword(L"DrawHeight", 720)}},
                      RefusedCase{"OddDrawnWidth", {Dword(L"DrawWidth", 321)}}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devicetest
