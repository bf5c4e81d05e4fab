// The loader: Windows module names and DllMain over dlopen.
//
// One recursive lock serialises the loader like the Windows loader lock, and
// DllMain runs under it: a DllMain may itself call back into the loader on
// the same thread (find, load, look up and free another module), while other
// threads wait until the notification is over.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "guard.h"
#include "linux_paths.h"
#include "linux_text.h"
#include "test_hooks.h"
#include "win32compat.h"

namespace compat {

namespace {

using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// Module values are ours, not dlopen handles: spaced like image bases and
// never reused, so a stale HMODULE is refused. The executable has a fixed
// value of its own below them.
constexpr std::uintptr_t kExecutableModule = 0x00400000;
constexpr std::uintptr_t kFirstModule = 0x10000000;
constexpr std::uintptr_t kModuleStep = 0x10000;

struct Module {
    std::uintptr_t value = 0;
    void* dl = nullptr;
    std::string path;  // absolute, as loaded
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned count = 0;      // 0 while its unload waits for an outer one (see Unload)
    bool unloading = false;  // DLL_PROCESS_DETACH running
};

struct ModuleTable {
    std::recursive_mutex lock;
    std::uintptr_t next = kFirstModule;
    std::vector<std::unique_ptr<Module>> modules;
    unsigned unloadDepth = 0;  // unloads running on the thread that holds the lock
};

// Never destroyed: modules still loaded at exit may call in from their own
// static destructors.
ModuleTable& Table() {
    static ModuleTable* table = new ModuleTable;
    return *table;
}

Module* FindByValue(ModuleTable& t, HMODULE h) {
    const auto value = reinterpret_cast<std::uintptr_t>(h);
    for (auto& m : t.modules)
        if (m->value == value) return m.get();
    return nullptr;
}

void Erase(ModuleTable& t, Module* m) {
    for (auto it = t.modules.begin(); it != t.modules.end(); ++it) {
        if (it->get() == m) {
            t.modules.erase(it);
            return;
        }
    }
}

DllMainFn EntryPoint(const Module& m);

// Detaches and unloads m. A module freed to a count of 0 while an unload is
// running (from inside a DLL_PROCESS_DETACH) is not unloaded there and then:
// as with the Windows loader, it waits until the outermost unload has
// finished its own module, and is unloaded then, unless it was loaded again
// meanwhile.
void Unload(ModuleTable& t, Module* first) {
    ++t.unloadDepth;
    for (Module* m = first; m != nullptr;) {
        m->unloading = true;
        if (DllMainFn entry = EntryPoint(*m)) {
            try {
                entry(reinterpret_cast<HMODULE>(m->value), DLL_PROCESS_DETACH, nullptr);
            } catch (...) {
            }
        }
        void* dl = m->dl;
        Erase(t, m);
        ::dlclose(dl);
        m = nullptr;
        if (t.unloadDepth > 1) break;  // the outer unload takes the waiting ones
        for (auto& other : t.modules) {
            if (!other->unloading && other->count == 0) {
                m = other.get();
                break;
            }
        }
    }
    --t.unloadDepth;
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[s.size() - n + i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != suffix[i]) return false;
    }
    return true;
}

bool IsFile(const std::string& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Absolute(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return path;
    return abs.lexically_normal().string();
}

// The symbol really lives in module m (and not in one of its dependencies,
// which dlsym on m's handle would also search).
bool BelongsTo(const Module& m, void* symbol) {
    struct link_map* own = nullptr;
    if (::dlinfo(m.dl, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return false;
    Dl_info info {};
    struct link_map* where = nullptr;
    if (::dladdr1(symbol, &info, reinterpret_cast<void**>(&where), RTLD_DL_LINKMAP) == 0) return false;
    return where == own;
}

void* OwnSymbol(const Module& m, const char* name) {
    void* symbol = ::dlsym(m.dl, name);
    if (symbol == nullptr || !BelongsTo(m, symbol)) return nullptr;
    return symbol;
}

// The executable's own exports (only with -rdynamic, as on Linux generally).
void* ExecutableSymbol(const char* name) {
    void* self = ::dlopen(nullptr, RTLD_NOW);
    if (self == nullptr) return nullptr;
    void* symbol = ::dlsym(self, name);
    struct link_map* own = nullptr;
    bool ok = symbol != nullptr && ::dlinfo(self, RTLD_DI_LINKMAP, &own) == 0;
    if (ok) {
        Dl_info info {};
        struct link_map* where = nullptr;
        ok = ::dladdr1(symbol, &info, reinterpret_cast<void**>(&where), RTLD_DL_LINKMAP) != 0 && where == own;
    }
    ::dlclose(self);
    return ok ? symbol : nullptr;
}

DllMainFn EntryPoint(const Module& m) {
    void* symbol = OwnSymbol(m, "DllMain");
    DllMainFn fn = nullptr;
    static_assert(sizeof fn == sizeof symbol);
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

// Windows name -> the file to load: separators mapped, a bare name taken
// from the executable's folder, "x.dll" falling back to "x.so".
bool ResolveFile(const std::wstring& name, std::string& path, struct stat& st, DWORD& error) {
    std::string narrow;
    if (!WideToUtf8(name, narrow)) {
        error = ERROR_MOD_NOT_FOUND;
        return false;
    }
    narrow = NativePath(narrow);
    if (narrow.find('/') == std::string::npos) {
        const std::string dir = ExecutableDir();
        if (dir.empty()) {
            error = ERROR_MOD_NOT_FOUND;
            return false;
        }
        narrow = (dir == "/" ? dir : dir + "/") + narrow;
    }
    if (IsFile(narrow, st)) {
        path = Absolute(narrow);
        return true;
    }
    if (EndsWithNoCase(narrow, ".dll")) {
        const std::string so = narrow.substr(0, narrow.size() - 4) + ".so";
        if (IsFile(so, st)) {
            path = Absolute(so);
            return true;
        }
    }
    error = ERROR_MOD_NOT_FOUND;
    return false;
}

// ---- who could have put the code there ---------------------------------
//
// The run folder's rule applied to code: a library is loaded only when
// nobody but this user and root can change it, its folders or, through a
// symbolic link, what it leads to. The folders are checked up to the
// installation folder when the file lies in it, else up to /.

// Why the thread's last load was refused. A plain array: nothing to destroy
// when a thread ends.
constexpr std::size_t kRefusalSize = 1024;
thread_local char refusal[kRefusalSize];

void SetRefusal(const std::string& why) {
    const std::size_t n = why.size() < kRefusalSize - 1 ? why.size() : kRefusalSize - 1;
    std::memcpy(refusal, why.data(), n);
    refusal[n] = '\0';
}

// path itself, or anything beneath it; "/" holds everything.
bool Within(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

std::string Parent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// What lets someone else change an entry; empty when nobody can.
std::string EntryProblem(const std::string& path, const struct stat& st) {
    const uid_t self = ::geteuid();
    if (st.st_uid != self && st.st_uid != 0)
        return path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
               std::to_string(self) + ") or root";
    // A sticky folder still lets others add names to it.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + ((st.st_mode & S_IWOTH) != 0 ? " is writable by others" : " is writable by group") +
               " (mode " + mode + ")";
    }
    return std::string();
}

// Each folder from dir up to top when dir lies in top, else up to /. Above
// the library's own folder, a root-owned folder with the sticky bit (/tmp)
// may be writable by others: they can add names there but not rename or
// remove the user's folder beneath it, so the chain below stays the user's.
// The library's own folder gets no such allowance: there another account
// could have put the very file.
std::string FolderChainProblem(std::string dir, const std::string& top) {
    const std::string stop = Within(dir, top) ? top : std::string("/");
    for (bool own = true;; own = false) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) {
            const int err = errno;
            return "cannot look at " + dir + ": " + std::strerror(err);
        }
        if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
        const bool stickyRootFolder = !own && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
        if (!stickyRootFolder) {
            std::string problem = EntryProblem(dir, st);
            if (!problem.empty()) return problem;
        }
        if (dir == stop || dir == "/") return std::string();
        dir = Parent(dir);
    }
}

std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// Empty when the library at path (absolute, normalised) is fit to load.
std::string CodeProblem(const std::string& path) {
    std::string home = HomeDir();
    home = home.empty() ? std::string("/") : Absolute(home);
    // The folders the name goes through: whoever may write one can put
    // another file under the name.
    std::string problem = FolderChainProblem(Parent(path), home);
    if (!problem.empty()) return problem;
    // What the name leads to, and the folders it really lies in.
    const std::string real = RealPath(path);
    struct stat st {};
    if (real.empty() || ::stat(real.c_str(), &st) != 0) {
        const int err = errno;
        return "cannot resolve " + path + ": " + std::strerror(err);
    }
    if (!S_ISREG(st.st_mode)) return real + " is not a regular file";
    problem = EntryProblem(real, st);
    if (!problem.empty()) return problem;
    std::string realHome = RealPath(home);
    if (realHome.empty()) realHome = home;
    return FolderChainProblem(Parent(real), realHome);
}

HMODULE Load(LPCWSTR name) {
    if (name == nullptr || name[0] == L'\0') return SetError(ERROR_INVALID_PARAMETER), nullptr;
    std::string path;
    struct stat st {};
    DWORD error = ERROR_SUCCESS;
    refusal[0] = '\0';
    if (!ResolveFile(name, path, st, error)) return SetError(error), nullptr;
    const std::string problem = CodeProblem(path);
    if (!problem.empty()) {
        SetRefusal(problem);
        return SetError(ERROR_ACCESS_DENIED), nullptr;
    }

    ModuleTable& t = Table();
    std::lock_guard<std::recursive_mutex> lock(t.lock);
    for (auto& m : t.modules) {
        if (!m->unloading && m->dev == st.st_dev && m->ino == st.st_ino) {
            ++m->count;
            return reinterpret_cast<HMODULE>(m->value);
        }
    }

    ::dlerror();
    void* dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        // A dependency that cannot be found reads as a missing module, as on
        // Windows; anything else means the file is not a loadable library.
        const char* why = ::dlerror();
        const bool missing = why != nullptr && std::strstr(why, "cannot open shared object file") != nullptr;
        return SetError(missing ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT), nullptr;
    }
    // The same object under another name (a hard link): one module.
    for (auto& m : t.modules) {
        if (!m->unloading && m->dl == dl) {
            ::dlclose(dl);
            ++m->count;
            return reinterpret_cast<HMODULE>(m->value);
        }
    }

    auto owned = std::make_unique<Module>();
    Module* m = owned.get();
    m->value = t.next;
    m->dl = dl;
    m->path = path;
    m->dev = st.st_dev;
    m->ino = st.st_ino;
    m->count = 1;
    try {
        t.modules.push_back(std::move(owned));
    } catch (...) {
        ::dlclose(dl);
        throw;
    }
    t.next += kModuleStep;
    const auto h = reinterpret_cast<HMODULE>(m->value);

    // Listed before DLL_PROCESS_ATTACH so the module can find itself.
    if (DllMainFn entry = EntryPoint(*m)) {
        BOOL ok = FALSE;
        try {
            ok = entry(h, DLL_PROCESS_ATTACH, nullptr);
        } catch (...) {
            ok = FALSE;  // an exception out of DllMain counts as a failed attach
        }
        if (!ok) {
            m->count = 0;
            Unload(t, m);
            return SetError(ERROR_DLL_INIT_FAILED), nullptr;
        }
    }
    return h;
}

}  // namespace

unsigned GetModuleLoadCountForTesting(HMODULE module) {
    ModuleTable& t = Table();
    std::lock_guard<std::recursive_mutex> lock(t.lock);
    Module* m = FindByValue(t, module);
    return (m == nullptr || m->unloading) ? 0 : m->count;
}

}  // namespace compat

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    return compat::Guarded<HMODULE>(nullptr, [&] { return compat::Load(lpLibFileName); });
}

extern "C" HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    return compat::Guarded<HMODULE>(nullptr, [&]() -> HMODULE {
        if (hFile != nullptr) return compat::SetError(ERROR_INVALID_PARAMETER), nullptr;
        // The altered search path is what the library's own run path gives
        // anyway; no other flag is modelled.
        if ((dwFlags & ~LOAD_WITH_ALTERED_SEARCH_PATH) != 0) return compat::SetError(ERROR_NOT_SUPPORTED), nullptr;
        return compat::Load(lpLibFileName);
    });
}

extern "C" const char* WINAPI GetLoadRefusalText() { return compat::refusal; }

extern "C" BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        // The executable is never unloaded; freeing it changes nothing.
        if (reinterpret_cast<std::uintptr_t>(hLibModule) == compat::kExecutableModule) return TRUE;
        compat::ModuleTable& t = compat::Table();
        std::lock_guard<std::recursive_mutex> lock(t.lock);
        compat::Module* m = compat::FindByValue(t, hLibModule);
        // A count of 0 is an unload already waiting: nothing left to free.
        if (m == nullptr || m->unloading || m->count == 0) return compat::SetError(ERROR_MOD_NOT_FOUND), FALSE;
        if (--m->count > 0) return TRUE;
        // Inside another module's DLL_PROCESS_DETACH: that unload takes this one when it is done.
        if (t.unloadDepth > 0) return TRUE;
        compat::Unload(t, m);
        return TRUE;
    });
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    return compat::Guarded<FARPROC>(nullptr, [&]() -> FARPROC {
        if (lpProcName == nullptr) return compat::SetError(ERROR_INVALID_PARAMETER), nullptr;
        // Lookups by ordinal (a small integer in place of the name) have no
        // meaning for ELF exports.
        if (reinterpret_cast<std::uintptr_t>(lpProcName) <= 0xFFFF)
            return compat::SetError(ERROR_NOT_SUPPORTED), nullptr;
        void* symbol = nullptr;
        const auto value = reinterpret_cast<std::uintptr_t>(hModule);
        if (hModule == nullptr || value == compat::kExecutableModule) {
            symbol = compat::ExecutableSymbol(lpProcName);
        } else {
            compat::ModuleTable& t = compat::Table();
            std::lock_guard<std::recursive_mutex> lock(t.lock);
            compat::Module* m = compat::FindByValue(t, hModule);
            if (m == nullptr) return compat::SetError(ERROR_MOD_NOT_FOUND), nullptr;
            symbol = compat::OwnSymbol(*m, lpProcName);
        }
        if (symbol == nullptr) return compat::SetError(ERROR_PROC_NOT_FOUND), nullptr;
        FARPROC fn = nullptr;
        std::memcpy(&fn, &symbol, sizeof fn);
        return fn;
    });
}

namespace {

// A file name compared the Windows way: case-insensitive, with ".dll" and
// ".so" (or no extension at all) alike.
std::wstring ModuleKey(std::wstring name) {
    for (auto& c : name) c = (c == L'\\') ? L'/' : static_cast<wchar_t>(std::towlower(c));
    for (const wchar_t* ext : {L".dll", L".so"}) {
        const std::size_t n = std::wcslen(ext);
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
            name.resize(name.size() - n);
            break;
        }
    }
    return name;
}

std::wstring BaseName(const std::wstring& path) {
    const auto slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    return compat::Guarded<HMODULE>(nullptr, [&]() -> HMODULE {
        if (lpModuleName == nullptr) return reinterpret_cast<HMODULE>(compat::kExecutableModule);
        const std::wstring wanted(lpModuleName);
        // With a folder the whole path must match, otherwise the file name.
        const bool byPath = wanted.find_first_of(L"/\\") != std::wstring::npos;
        std::wstring key;
        if (byPath) {
            std::string narrow;
            if (!compat::WideToUtf8(wanted, narrow)) return compat::SetError(ERROR_MOD_NOT_FOUND), nullptr;
            key = ModuleKey(compat::ToWide(compat::Absolute(compat::NativePath(narrow))));
        } else {
            key = ModuleKey(wanted);
        }
        compat::ModuleTable& t = compat::Table();
        std::lock_guard<std::recursive_mutex> lock(t.lock);
        // A module whose DLL_PROCESS_DETACH is running is still found, as on
        // Windows: it is mapped until its entry point returns.
        for (auto& m : t.modules) {
            const std::wstring path = compat::ToWide(m->path);
            if (ModuleKey(byPath ? path : BaseName(path)) == key) return reinterpret_cast<HMODULE>(m->value);
        }
        return compat::SetError(ERROR_MOD_NOT_FOUND), nullptr;
    });
}

// Windows rules: the length without the NUL on success; when the buffer is
// too small, the path is truncated to nSize - 1 characters and terminated, and
// the call returns nSize with ERROR_INSUFFICIENT_BUFFER.
extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    return compat::Guarded<DWORD>(0, [&]() -> DWORD {
        if (lpFilename == nullptr && nSize > 0) return compat::SetError(ERROR_INVALID_PARAMETER), 0;
        std::string path;
        const auto value = reinterpret_cast<std::uintptr_t>(hModule);
        if (hModule == nullptr || value == compat::kExecutableModule) {
            path = compat::ExecutablePath();
            if (path.empty()) return compat::SetError(ERROR_FILE_NOT_FOUND), 0;
        } else {
            compat::ModuleTable& t = compat::Table();
            std::lock_guard<std::recursive_mutex> lock(t.lock);
            compat::Module* m = compat::FindByValue(t, hModule);
            if (m == nullptr) return compat::SetError(ERROR_MOD_NOT_FOUND), 0;
            path = m->path;
        }
        std::wstring wide;
        if (!compat::Utf8ToWide(path, wide)) return compat::SetError(ERROR_NO_UNICODE_TRANSLATION), 0;
        if (nSize == 0) return compat::SetError(ERROR_INSUFFICIENT_BUFFER), 0;
        if (wide.size() >= nSize) {
            std::wmemcpy(lpFilename, wide.data(), nSize - 1);
            lpFilename[nSize - 1] = L'\0';
            compat::SetError(ERROR_INSUFFICIENT_BUFFER);
            return nSize;
        }
        std::wmemcpy(lpFilename, wide.data(), wide.size());
        lpFilename[wide.size()] = L'\0';
        return static_cast<DWORD>(wide.size());
    });
}
