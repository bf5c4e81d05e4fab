// SmartCamera.dll through the system's own loader: DllMain registers with the
// plug-in manager the host has loaded, the factory and the life cycle run,
// and unloading withdraws the registration. Nothing here links the plug-in.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OrvPlugin.h"
#include "wine/support/WinTestSupport.h"

namespace {

// Backslashes matter here: LoadLibraryExW expects them in a path, and LoadFromStage appends its
// file name with one.
const std::wstring kStage = wintest::BuildPath(SMARTCAM_STAGE_DIR);

template <class Fn>
Fn LookUp(HMODULE module, const char* name) {
    // The step through a plain function pointer type avoids the compiler's warning about casting
    // between unlike function types. A missing export stays null. Nothing checks Fn against the
    // real signature, so the caller must get it right.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

HMODULE LoadFromStage(const wchar_t* name) {
    // With a full path, this flag makes the loader look for the library's own dependencies in that
    // library's folder instead of the test program's.
    return LoadLibraryExW((kStage + L"\\" + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

class PluginModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manager has to be in the process before the plug-in, whose DllMain looks for it on
        // attach.
        manager = LoadFromStage(L"OrvPluginsManager.dll");
        ASSERT_NE(manager, nullptr) << GetLastError();
        findPlugin = LookUp<PFN_FindPlugin>(manager, "FindPlugin");
        tableCount = LookUp<unsigned (*)()>(manager, "OrvRegisteredTableCount");
        ASSERT_NE(findPlugin, nullptr);
        ASSERT_NE(tableCount, nullptr);
        // Starting from zero proves that an earlier test left no registration behind, so the later
        // counts of 1 and 0 mean what they say.
        ASSERT_EQ(tableCount(), 0u);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the manager may be
        // null here.
        if (manager != nullptr) FreeLibrary(manager);
    }

    HMODULE manager = nullptr;
    PFN_FindPlugin findPlugin = nullptr;
    unsigned (*tableCount)() = nullptr;
};

TEST_F(PluginModuleTest, AttachRegistersTheTableAndDetachWithdrawsIt) {
    HMODULE plugin = LoadFromStage(L"SmartCamera.dll");
    ASSERT_NE(plugin, nullptr) << GetLastError();
    // The test has called nothing in the plug-in yet: loading it was enough to register the table.
    EXPECT_EQ(tableCount(), 1u);
    const PluginRegistration* registration = findPlugin("kxa.plugin.smartcamera");
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration->name, "kxa.plugin.smartcamera");
    ASSERT_TRUE(static_cast<bool>(registration->creator));
    // The record after it ends the table.
    EXPECT_TRUE(registration[1].name.empty());
    EXPECT_FALSE(static_cast<bool>(registration[1].creator));
    EXPECT_EQ(findPlugin("kxa.plugin.other"), nullptr);

    // The two plain exports are there and answer as documented.
    auto initialize = LookUp<bool (*)(void*)>(plugin, "InitializePluginModule");
    auto uninitialize = LookUp<void (*)()>(plugin, "UninitializePluginModule");
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(uninitialize, nullptr);
    EXPECT_TRUE(initialize(plugin));
    uninitialize();

    // Releases the one reference this test took, so DllMain runs its detach before the next
    // checks. The registration pointer is not used after this.
    EXPECT_TRUE(FreeLibrary(plugin));
    EXPECT_EQ(tableCount(), 0u);
    EXPECT_EQ(findPlugin("kxa.plugin.smartcamera"), nullptr);
}

TEST_F(PluginModuleTest, FactoryMakesDistinctObjectsAndTheLifeCycleRunsWithoutADevice) {
    // Declared before the two variables, so it is destroyed after them: the environment is
    // restored first, then the folder goes. Both variables are set before the library is loaded,
    // so it can see them from its attach on.
    wintest::TempDir dir;
    wintest::ScopedEnv log(L"SMARTCAM_LOG", dir / L"smartcam.log");
    wintest::ScopedEnv home(L"SMARTCAM_HOME", dir.Path());  // no features file: supported
    HMODULE plugin = LoadFromStage(L"SmartCamera.dll");
    ASSERT_NE(plugin, nullptr) << GetLastError();
    const PluginRegistration* registration = findPlugin("kxa.plugin.smartcamera");
    ASSERT_NE(registration, nullptr);
    {
        std::shared_ptr<OrvPlugin> first = registration->creator();
        std::shared_ptr<OrvPlugin> second = registration->creator();
        ASSERT_TRUE(first && second);
        EXPECT_NE(first.get(), second.get());
        EXPECT_TRUE(first->Init(reinterpret_cast<void*>(0x1234)));
        // Wine has no camera filter driver: Start fails cleanly, Stop and
        // UnInit still answer true.
        EXPECT_FALSE(first->Start());
        EXPECT_TRUE(first->Stop());
        EXPECT_TRUE(first->UnInit());
        // Objects are released inside the plug-in, before it is unloaded.
    }
    const auto lines = wintest::Lines(wintest::ReadText(dir / L"smartcam.log"));
    // Both lines come from the one failed Start, the inner function's first and then Start's own.
    // Init, Stop and UnInit add nothing to the log.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" ERROR "), std::string::npos);
    EXPECT_NE(lines[0].find("hDevice error = INVALID_HANDLE_VALUE(SmartCameraPlugin::CreateFilterHandle)"),
              std::string::npos);
    EXPECT_NE(lines[1].find("Create Filter Driver(SmartCameraPlugin::Start)"), std::string::npos);
    EXPECT_TRUE(FreeLibrary(plugin));
}

// A plain test without the fixture, because the fixture's SetUp would load the manager that has to
// be absent here.
TEST(PluginModuleWithoutManager, AttachFailsWhenNoManagerIsLoadedOrBesideTheHost) {
    // The test program's folder has no OrvPluginsManager.dll, and nothing
    // has loaded it: DllMain refuses the attach, the loader the library.
    ASSERT_EQ(GetModuleHandleW(L"OrvPluginsManager.dll"), nullptr);
    // Clears any earlier error, so that the code checked below comes from this load.
    SetLastError(0);
    EXPECT_EQ(LoadFromStage(L"SmartCamera.dll"), nullptr);
    // This is the loader's code for a DllMain that returned FALSE. A missing file or dependency
    // would give another one, so the test cannot pass merely because the library was not found.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(GetModuleHandleW(L"SmartCamera.dll"), nullptr);
}

// Each library's models load (on XNNPACK, as on Linux) and a frame goes
// through: the Windows build of the whole effect path, run by Wine.
TEST(EffectLibraries, EachProcessesAFrameWithItsModels) {
    constexpr std::int32_t kWidth = 320, kHeight = 240;
    // Three bytes for each pixel: 320 * 240 * 3 = 230400.
    std::vector<std::uint8_t> src(static_cast<std::size_t>(kWidth) * kHeight * 3);
    // A repeatable pattern in place of a flat picture: bytes 0 to 3 are 0, 2, 4 and 7, and byte
    // 110 wraps from 256 to 0.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>((i * 7 / 3) & 0xFF);
    const std::string pluginsDir = wintest::Narrow(kStage) + "\\plugins\\";
    using Init = void* (*)(std::string);
    using Create = std::int32_t (*)(void*, std::int32_t, std::int32_t, std::int32_t);
    using Destroy = std::int32_t (*)(void*);
    struct Library {
        const wchar_t* file;
        const char* init;
        const char* create;
        const char* process;
        const char* destroy;
        // Selects the signature of the process function: six parameters with a background, three
        // without. Calling through the wrong one would be undefined behaviour.
        bool withBackground;
    } libraries[] = {
        {L"plugins\\background_replace.dll", "InitBack", "CreateBack", "FrameProcessBack", "DestroyBack", true},
        {L"plugins\\shadow_move.dll", "InitShadow", "CreateShadow", "FrameProcessShadow", "DestroyShadow", false},
        {L"plugins\\eye_correction.dll", "InitCorrect", "CreateCorrect", "FrameProcessCorrect", "DestroyCorrect",
         false},
    };
    for (const auto& lib : libraries) {
        SCOPED_TRACE(wintest::Narrow(lib.file));
        HMODULE module = LoadFromStage(lib.file);
        ASSERT_NE(module, nullptr) << GetLastError();
        // Checked by name first, since LookUp would hand back a null pointer and the calls below
        // would jump to it.
        for (const char* name : {lib.init, lib.create, lib.process, lib.destroy})
            ASSERT_NE(GetProcAddress(module, name), nullptr) << name;
        // The folder is passed as a std::string by value, so the test and the library must be
        // built with the same C++ runtime and string layout.
        void* handle = LookUp<Init>(module, lib.init)(pluginsDir);
        ASSERT_NE(handle, nullptr) << "the models did not load";
        // These functions return 1 for success, not 0.
        ASSERT_EQ(LookUp<Create>(module, lib.create)(handle, kWidth, kHeight, 1), 1);
        // The fill value marks untouched output. If all 230400 bytes still hold it after the call,
        // the library wrote nothing; one differing byte is enough to pass.
        std::vector<std::uint8_t> dst(src.size(), 0xAB);
        std::int32_t result = 0;
        if (lib.withBackground) {
            using Process = std::int32_t (*)(void*, std::uint8_t*, std::uint8_t*, std::int32_t, std::uint8_t*,
                                             std::int32_t);
            std::vector<std::uint8_t> background(src.size(), 40);
            result = LookUp<Process>(module, lib.process)(handle, src.data(), dst.data(), 0, background.data(), 1);
        } else {
            using Process = std::int32_t (*)(void*, std::uint8_t*, std::uint8_t*);
            result = LookUp<Process>(module, lib.process)(handle, src.data(), dst.data());
        }
        EXPECT_EQ(result, 1);
        EXPECT_NE(std::count(dst.begin(), dst.end(), 0xAB), static_cast<std::ptrdiff_t>(dst.size()))
            << "nothing was written";
        // The handle has to be destroyed while the library is still loaded, as the code that frees
        // it lives there.
        EXPECT_EQ(LookUp<Destroy>(module, lib.destroy)(handle), 1);
        EXPECT_TRUE(FreeLibrary(module));
    }
}

}  // namespace
