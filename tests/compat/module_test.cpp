// The loader: load counts, DllMain order, name mapping and export lookup,
// against real modules built beside the tests.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compat/fixtures/probe.h"
#include "linux_text.h"
#include "test_hooks.h"
#include "win32compat.h"

namespace {

using Events = std::vector<std::string>;

std::wstring Fixture(const std::string& relative) { return compat::ToWide(std::string(SMARTCAM_FIXTURES_DIR) + "/" + relative); }

std::wstring WithBackslashes(std::wstring path) {
    for (auto& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

// The cast is unchecked: Fn must match the function's real signature. A failed lookup stays null
// through the cast, so callers assert on it before they call.
template <class Fn>
Fn Export(HMODULE m, const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(m, name));
}

// Modules report their events to a log that ProbeTake returns and empties. Taking it in SetUp
// drops what an earlier test left there, so the event lists can be compared exactly.
class Loader : public ::testing::Test {
protected:
    void SetUp() override { ProbeTake(); }
    // The executable path is state shared by the whole process, so an override must not outlive
    // the test that set it.
    void TearDown() override { compat::SetExecutablePathForTesting(L""); }
};

TEST_F(Loader, CountsLoadsAndCallsDllMainOnFirstLoadAndLastFree) {
    HMODULE first = LoadLibraryW(Fixture("counting/Counter.so").c_str());
    ASSERT_NE(first, nullptr);
    // Taking the events also clears them, so each later check sees only what happened since the
    // previous one.
    EXPECT_EQ(ProbeTake(), Events{"Counter:attach"});
    EXPECT_EQ(compat::GetModuleLoadCountForTesting(first), 1u);
    // DllMain was handed the module's own value.
    auto attachedAs = Export<HINSTANCE (*)()>(first, "AttachedInstance");
    ASSERT_NE(attachedAs, nullptr);
    EXPECT_EQ(attachedAs(), first);

    // The other load function, with a search flag, still leads to the same module: same value,
    // count 2, and no second attach.
    HMODULE second = LoadLibraryExW(Fixture("counting/Counter.so").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_EQ(second, first);
    EXPECT_EQ(compat::GetModuleLoadCountForTesting(first), 2u);
    EXPECT_TRUE(ProbeTake().empty());

    EXPECT_TRUE(FreeLibrary(first));
    // The first of two frees only lowers the count from 2 to 1. The module stays mapped and gets
    // no detach.
    EXPECT_EQ(compat::GetModuleLoadCountForTesting(first), 1u);
    EXPECT_TRUE(ProbeTake().empty());
    EXPECT_TRUE(FreeLibrary(first));
    // Detach runs before the module's own static destructors.
    EXPECT_EQ(ProbeTake(), (Events{"Counter:detach", "Counter:unload"}));
    // Asking for the count of a value that is no longer loaded gives 0.
    EXPECT_EQ(compat::GetModuleLoadCountForTesting(first), 0u);

    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(first, "AttachedInstance"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // A fresh load is a fresh module with a value never seen before.
    HMODULE again = LoadLibraryW(Fixture("counting/Counter.so").c_str());
    ASSERT_NE(again, nullptr);
    // Because values are not reused, a stale one kept by a caller cannot end up meaning the newly
    // loaded module.
    EXPECT_NE(again, first);
    EXPECT_TRUE(FreeLibrary(again));
}

// When DllMain refuses the attach, the module still gets its detach and is unloaded before
// LoadLibraryW returns null, and its name can no longer be found.
TEST_F(Loader, FailedAttachDetachesUnloadsAndReportsInitFailure) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(Fixture("counting/FailingInit.so").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(ProbeTake(), (Events{"FailingInit:attach", "FailingInit:detach", "FailingInit:unload"}));
    EXPECT_EQ(GetModuleHandleW(L"FailingInit.dll"), nullptr);
}

TEST_F(Loader, WindowsNamesMapOntoTheSharedObject) {
    // Whatever spelling was used to load it, the module must report this one path, with forward
    // slashes and the ".so" ending.
    const std::wstring so = Fixture("plain/Plain.so");
    struct Case {
        std::wstring name;
        bool withExecutableIn;  // bare names resolve against the executable's folder
    } cases[] = {
        {Fixture("plain/Plain.dll"), false},
        {Fixture("plain/Plain.DLL"), false},
        {WithBackslashes(Fixture("plain/Plain.dll")), false},
        {L"Plain.dll", true},
        {L"Plain.so", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(compat::ToUtf8(c.name));
        // Only the folder of host.exe counts: it turns the bare "Plain.dll" into plain/Plain.so.
        // The cases with a full path run without an override.
        compat::SetExecutablePathForTesting(c.withExecutableIn ? Fixture("plain/host.exe") : L"");
        HMODULE m = LoadLibraryW(c.name.c_str());
        ASSERT_NE(m, nullptr);
        wchar_t path[MAX_PATH] = {};
        ASSERT_GT(GetModuleFileNameW(m, path, MAX_PATH), 0u);
        EXPECT_EQ(std::wstring(path), so);
        auto answer = Export<int (*)()>(m, "PlainAnswer");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
        // Freed in every round so that the next spelling has to be resolved itself, not matched to
        // a module still loaded from this round.
        EXPECT_TRUE(FreeLibrary(m));
    }
}

TEST_F(Loader, MissingOrBrokenFilesAndBadArguments) {
    // In the build tree, not the shared temporary folder: the loader refuses
    // anything in a folder others may write to before looking at the file.
    const auto tmp = std::filesystem::path(SMARTCAM_FIXTURES_DIR) / ("loader-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp);
    std::ofstream(tmp / "Broken.so") << "not an ELF file";
    struct Case {
        std::wstring name;
        DWORD error;
    } cases[] = {
        {Fixture("plain/Missing.dll"), ERROR_MOD_NOT_FOUND},
        {Fixture("nowhere/Plain.dll"), ERROR_MOD_NOT_FOUND},
        {Fixture("plain/Plain.exe"), ERROR_MOD_NOT_FOUND},  // only ".dll" falls back to ".so"
        {compat::ToWide((tmp / "Broken.dll").string()), ERROR_BAD_EXE_FORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(compat::ToUtf8(c.name));
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    std::filesystem::remove_all(tmp);

    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    int dummy = 0;
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(Fixture("plain/Plain.dll").c_str(), &dummy, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(Fixture("plain/Plain.dll").c_str(), nullptr, 0x00000002 /* as data file */), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(Loader, GetModuleHandleFindsLoadedModulesByNameWithoutCounting) {
    SetLastError(0);
    // The file exists but has not been loaded, and a lookup by name must not load it.
    EXPECT_EQ(GetModuleHandleW(L"Counter.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    HMODULE m = LoadLibraryW(Fixture("counting/Counter.dll").c_str());
    ASSERT_NE(m, nullptr);
    // Case is ignored, and ".dll", ".so" and no extension all name the same module.
    for (const wchar_t* name : {L"Counter.dll", L"COUNTER.DLL", L"counter.so", L"Counter"}) {
        SCOPED_TRACE(compat::ToUtf8(name));
        EXPECT_EQ(GetModuleHandleW(name), m);
    }
    EXPECT_EQ(GetModuleHandleW(WithBackslashes(Fixture("counting/counter.dll")).c_str()), m);
    EXPECT_EQ(GetModuleHandleW(Fixture("plain/Counter.dll").c_str()), nullptr);  // another folder
    // The name must match as a whole; being the beginning of "Counter" is not enough.
    EXPECT_EQ(GetModuleHandleW(L"Count.dll"), nullptr);
    // Five lookups succeeded and the count is still 1, so the single FreeLibrary below really
    // unloads the module.
    EXPECT_EQ(compat::GetModuleLoadCountForTesting(m), 1u);
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetModuleHandleW(L"Counter.dll"), nullptr);
}

TEST_F(Loader, GetProcAddressSeesOnlyTheModulesOwnExports) {
    HMODULE m = LoadLibraryW(Fixture("deps/WithDep.dll").c_str());
    ASSERT_NE(m, nullptr);
    auto own = Export<int (*)()>(m, "OwnExport");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own(), 6);
    // dlsym on a module's handle also searches the libraries it depends on, so a bare dlsym could
    // find more than the module itself exports. None of these names may resolve through it.
    for (const char* name : {"DepOnly", "NoSuchExport", "CloseHandle"}) {
        SCOPED_TRACE(name);
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(m, name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    // Without DllMain the module loads all the same.
    HMODULE plain = LoadLibraryW(Fixture("plain/Plain.dll").c_str());
    ASSERT_NE(plain, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(plain, "DllMain"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(plain));
    EXPECT_TRUE(FreeLibrary(m));
}

// The module loads and frees another one from within its own DllMain. A loader that held a
// non-recursive lock during that call would hang here.
TEST_F(Loader, DllMainMayUseTheLoaderItself) {
    HMODULE m = LoadLibraryW(Fixture("reentrant/Reentrant.dll").c_str());
    ASSERT_NE(m, nullptr);
    // The helper's events come first because its load and free are complete before Reentrant
    // reports its own attach.
    EXPECT_EQ(ProbeTake(), (Events{"Helper:attach", "Helper:detach", "Reentrant:attach-ok"}));
    EXPECT_EQ(GetModuleHandleW(L"Helper.dll"), nullptr);  // freed again inside DllMain
    EXPECT_TRUE(FreeLibrary(m));
    // Freed inside a detach, Helper waits until Reentrant's unload is over, as on Windows.
    EXPECT_EQ(ProbeTake(), (Events{"Helper:attach", "Reentrant:detach-ok", "Helper:detach"}));
}

// Four threads do 50 rounds each, 200 pairs of load and free. A lost update would leave the final
// count different from 1.
TEST_F(Loader, ConcurrentLoadsAndFreesKeepOneCount) {
    constexpr int kThreads = 4, kRounds = 50;
    // Holds one load throughout, so the count cannot fall to 0 between rounds. Without it the
    // module could be unloaded and come back under a new value, and the comparisons with pin would
    // fail.
    HMODULE pin = LoadLibraryW(Fixture("counting/Counter.dll").c_str());
    ASSERT_NE(pin, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                HMODULE m = LoadLibraryW(Fixture("counting/Counter.dll").c_str());
                EXPECT_EQ(m, pin);
                EXPECT_EQ(GetModuleHandleW(L"counter.dll"), pin);
                EXPECT_TRUE(FreeLibrary(m));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(compat::GetModuleLoadCountForTesting(pin), 1u);
    EXPECT_TRUE(FreeLibrary(pin));
    // One attach and one detach for 201 loads: the threads never caused DllMain to run again.
    EXPECT_EQ(ProbeTake(), (Events{"Counter:attach", "Counter:detach", "Counter:unload"}));
}

TEST_F(Loader, ExecutableModuleAndFileNameTruncation) {
    const std::wstring exe = L"/opt/smartcam/smartcam-host";
    // Handed over with backslashes and expected back with slashes, so the path is normalised on
    // its way through.
    compat::SetExecutablePathForTesting(WithBackslashes(exe));
    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);

    wchar_t buf[MAX_PATH];
    // The returned length leaves out the terminating NUL.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, MAX_PATH), exe.size());
    EXPECT_EQ(std::wstring(buf), exe);
    EXPECT_EQ(GetModuleFileNameW(self, buf, MAX_PATH), exe.size());

    // Too small, or exactly one short for the NUL: truncated, terminated,
    // nSize returned, ERROR_INSUFFICIENT_BUFFER.
    for (DWORD size : {DWORD{5}, static_cast<DWORD>(exe.size())}) {
        SCOPED_TRACE(size);
        // The one extra element lies just past the size given to the call and shows whether it
        // wrote too far.
        std::vector<wchar_t> small(size + 1, L'#');
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(nullptr, small.data(), size), size);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(std::wstring(small.data()), exe.substr(0, size - 1));
        EXPECT_EQ(small[size], L'#');  // nothing written past the buffer
    }

    SetLastError(0);
    // A made-up value must be looked up and refused, never followed as a pointer.
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x1234)), buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    compat::SetExecutablePathForTesting(L"");
    // With the override gone, the name of the running test program itself comes back.
    ASSERT_GT(GetModuleFileNameW(nullptr, buf, MAX_PATH), 0u);
    EXPECT_EQ(std::filesystem::path(buf).filename(), "compat_tests");
}

}  // namespace
