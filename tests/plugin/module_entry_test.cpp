// The plug-in library as the host's process sees it: loaded through the
// layer's loader, it registers its table with the plug-in manager on attach
// and withdraws it on detach.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "OrvPlugin.h"
#include "linux_text.h"
#include "support/TempEnv.h"
#include "test_hooks.h"
#include "win32compat.h"

namespace {

// Both folders come from macros set at build time, so the tests run against the built libraries
// and not against copies in the source tree.
const std::string STAGE = SMARTCAM_STAGE_DIR;
const std::string FIXTURES = SMARTCAM_FIXTURES_DIR;
constexpr const char* PLUGIN_NAME = "kxa.plugin.smartcamera";

std::wstring W(const std::string& s) { return compat::ToWide(s); }

// The cast is unchecked: Fn has to match the real signature of the export. A missing name gives
// null, so callers test the pointer before the first call where that can happen.
template <class Fn>
Fn Export(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

using CountFn = unsigned (*)();
using TableFn = const PluginRegistration* (*)();
using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

class ModuleEntryTest : public ::testing::Test {
protected:
    // Loaded modules belong to the whole process. A manager left over from an earlier test would
    // be found by name and used in place of the one a test sets up, so each test starts by proving
    // there is none.
    void SetUp() override { ASSERT_EQ(GetModuleHandleW(L"OrvPluginsManager.dll"), nullptr); }
    // The path override is process-wide as well and would otherwise reach the next test.
    void TearDown() override { compat::SetExecutablePathForTesting(L""); }

    static HMODULE LoadPlugin() { return LoadLibraryW(W(STAGE + "/SmartCamera.so").c_str()); }

    TempEnv env;  // no router: the objects' IPC clients simply stay unconnected
};

// The manager is loaded from a .so file, yet the plug-in finds it under its Windows name, so no
// executable path has to be set here.
TEST_F(ModuleEntryTest, LoadedManagerIsFoundByNameAndKeepsItsCount) {
    HMODULE manager = LoadLibraryW(W(STAGE + "/OrvPluginsManager.so").c_str());
    ASSERT_NE(manager, nullptr);
    auto findPlugin = Export<PFN_FindPlugin>(manager, "FindPlugin");
    auto tableCount = Export<CountFn>(manager, "OrvRegisteredTableCount");
    ASSERT_TRUE(findPlugin && tableCount);
    // Later checks compare with this baseline, so tables the manager may already hold do not
    // matter.
    const unsigned tablesBefore = tableCount();

    HMODULE plugin = LoadPlugin();
    ASSERT_NE(plugin, nullptr) << GetLastError();
    // Still 1: the plug-in uses the manager that is already loaded and keeps no reference of its
    // own.
    EXPECT_EQ(compat::GetModuleLoadCountForTesting(manager), 1u);
    EXPECT_EQ(tableCount(), tablesBefore + 1);

    const PluginRegistration* record = findPlugin(PLUGIN_NAME);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record[0].name, PLUGIN_NAME);
    // The table ends with a record that has neither a name nor a creator.
    EXPECT_TRUE(record[1].name.empty());
    EXPECT_FALSE(static_cast<bool>(record[1].creator));

    {
        // The objects' code lies in the plug-in library, so this inner scope must destroy them
        // before FreeLibrary below. Otherwise their destructors would run in unloaded code.
        std::shared_ptr<OrvPlugin> first = record[0].creator();
        std::shared_ptr<OrvPlugin> second = record[0].creator();
        ASSERT_TRUE(first && second);
        EXPECT_NE(first.get(), second.get());
        // Reading through this made-up address would crash, so the call also shows that Init takes
        // the pointer without following it. Null is accepted too.
        EXPECT_TRUE(first->Init(reinterpret_cast<void*>(0x1234)));
        EXPECT_TRUE(first->UnInit());
        EXPECT_TRUE(second->Init(nullptr));
    }

    // Thread notifications change nothing.
    auto dllMain = Export<DllMainFn>(plugin, "DllMain");
    ASSERT_NE(dllMain, nullptr);
    // The entry point is called directly, with the plug-in's own handle, in place of a real thread
    // start and exit.
    EXPECT_EQ(dllMain(reinterpret_cast<HINSTANCE>(plugin), DLL_THREAD_ATTACH, nullptr), TRUE);
    EXPECT_EQ(dllMain(reinterpret_cast<HINSTANCE>(plugin), DLL_THREAD_DETACH, nullptr), TRUE);
    EXPECT_EQ(tableCount(), tablesBefore + 1);

    EXPECT_TRUE(FreeLibrary(plugin));
    // The lookup goes by name again because record points at a table that went away with the
    // library.
    EXPECT_EQ(findPlugin(PLUGIN_NAME), nullptr);
    EXPECT_EQ(tableCount(), tablesBefore);
    // Detach must not release a reference that attach never kept. One release too many would
    // unload the manager under its real owner.
    EXPECT_EQ(compat::GetModuleLoadCountForTesting(manager), 1u);
    EXPECT_TRUE(FreeLibrary(manager));
}

TEST_F(ModuleEntryTest, ManagerBesideTheExecutableIsLoadedAndFreedAgain) {
    // With no manager loaded, the folder of this path is where the plug-in looks for one.
    compat::SetExecutablePathForTesting(W(STAGE + "/smartcam-host"));
    HMODULE plugin = LoadPlugin();
    ASSERT_NE(plugin, nullptr) << GetLastError();
    // The plug-in is still loaded here, but the manager is already gone: attach gave back the
    // reference it took, and that was the last one.
    EXPECT_EQ(GetModuleHandleW(L"OrvPluginsManager.dll"), nullptr);
    EXPECT_TRUE(FreeLibrary(plugin));
    EXPECT_EQ(GetModuleHandleW(L"OrvPluginsManager.dll"), nullptr);
}

TEST_F(ModuleEntryTest, NoManagerAnywhereFailsTheLoad) {
    // The folder exists but holds no manager, so the load fails for want of the file and not
    // because of a bad path.
    std::filesystem::create_directories(env.Path("empty"));
    compat::SetExecutablePathForTesting(W(env.Path("empty/smartcam-host")));
    EXPECT_EQ(LoadPlugin(), nullptr);
    // The error is read before the next module call, which may overwrite it. This is the code
    // Windows gives when an entry point refuses the attach.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(GetModuleHandleW(L"SmartCamera.dll"), nullptr);
}

TEST_F(ModuleEntryTest, ExecutablePathWithoutFolderFailsTheLoad) {
    // A bare file name gives no folder in which to find the manager.
    compat::SetExecutablePathForTesting(L"smartcam-host");
    EXPECT_EQ(LoadPlugin(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
}

TEST_F(ModuleEntryTest, ManagerWithoutRegisterFailsAndWithdrawsAtOnce) {
    // The fixture has the same file name as the real manager, so the plug-in finds it by name and
    // runs into the missing export.
    HMODULE manager = LoadLibraryW(W(FIXTURES + "/manager-no-register/OrvPluginsManager.so").c_str());
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(LoadPlugin(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    // A failed attach is followed by the detach handling, as on Windows.
    EXPECT_EQ(Export<CountFn>(manager, "FixtureUnregisterCalls")(), 1u);
    // The call counter lives in the fixture library, so it had to be read before this release.
    EXPECT_TRUE(FreeLibrary(manager));
}

TEST_F(ModuleEntryTest, ManagerWithoutUnregisterStillLetsTheLibraryGo) {
    HMODULE manager = LoadLibraryW(W(FIXTURES + "/manager-no-unregister/OrvPluginsManager.so").c_str());
    ASSERT_NE(manager, nullptr);
    // A missing unregister export does not stop the attach; it matters only on the way out.
    HMODULE plugin = LoadPlugin();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(Export<CountFn>(manager, "FixtureRegisterCalls")(), 1u);
    // The table is read while the plug-in that supplied it is still loaded; after FreeLibrary the
    // pointer must not be used.
    const PluginRegistration* table = Export<TableFn>(manager, "FixtureLastTable")();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0].name, PLUGIN_NAME);
    EXPECT_TRUE(FreeLibrary(plugin));
    EXPECT_EQ(GetModuleHandleW(L"SmartCamera.dll"), nullptr);
    EXPECT_TRUE(FreeLibrary(manager));
}

}  // namespace
