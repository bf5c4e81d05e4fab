// Move-only owners of the two system resources the plug-in holds: a kernel
// handle (closed once) and a module reference (freed once); and the one way
// to take a function from a module. Both sit below
// every folder so a handle is never closed twice or forgotten on an early
// return.
#pragma once

#include <utility>

#include "Win32.h"

// A handle from CreateEventW, CreateFileW and the like. Both null and
// INVALID_HANDLE_VALUE mean "none", as the two families of calls differ.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ~UniqueHandle() { Reset(); }

    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE Release() { return std::exchange(handle_, nullptr); }
    void Reset(HANDLE handle = nullptr) {
        if (Valid()) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// One reference of a loaded module (one LoadLibrary call's worth).
class ModuleHandle {
public:
    ModuleHandle() = default;
    explicit ModuleHandle(HMODULE module) : module_(module) {}
    ModuleHandle(const ModuleHandle&) = delete;
    ModuleHandle& operator=(const ModuleHandle&) = delete;
    ModuleHandle(ModuleHandle&& other) noexcept : module_(other.Release()) {}
    ModuleHandle& operator=(ModuleHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ~ModuleHandle() { Reset(); }

    HMODULE Get() const { return module_; }
    [[nodiscard]] HMODULE Release() { return std::exchange(module_, nullptr); }
    void Reset(HMODULE module = nullptr) {
        if (module_ != nullptr) FreeLibrary(module_);
        module_ = module;
    }

private:
    HMODULE module_ = nullptr;
};

// A module's export, or a FARPROC kept for later, as the function type the
// caller knows it by; null when there is none. The one cast of an export:
// through void(*)(), the generic function type, since Windows' FARPROC
// returns INT_PTR and the compilers accept a cast from the generic type only.
template <class Fn>
Fn FromProc(FARPROC proc) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

template <class Fn>
Fn ProcAddress(HMODULE module, const char* name) {
    return FromProc<Fn>(GetProcAddress(module, name));
}
