// Small Windows helpers for the tests that run under Wine: a temporary
// folder, scoped environment variables, files, a child process with its
// output, and waiting for a condition.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wintest {

// The SID of the user this process runs as; under Wine the console user.
inline std::wstring ProcessUserSid() {
    HANDLE token = nullptr;
    // Any failure in this function ends in an empty string, which callers can tell from a SID.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
    // Room for TOKEN_USER and the longest possible SID, 68 bytes, so no first call to ask for the
    // size is needed. The SID pointer refers into this buffer.
    BYTE buf[256];
    DWORD size = sizeof buf;
    std::wstring sid;
    if (GetTokenInformation(token, TokenUser, buf, size, &size)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
            sid = text;
            // The system allocated the text with LocalAlloc; it is copied into sid before it is
            // freed.
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return sid;
}

inline std::wstring Widen(const std::string& utf8) {
    // The conversion call treats a length of zero as an error, so empty text is answered here.
    if (utf8.empty()) return std::wstring();
    // The first call only measures. With an explicit length no terminator is counted, so n is the
    // exact size: the two UTF-8 bytes of an accented e give 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

inline std::string Narrow(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// A compile-time path of the build ("Z:/..."), with Windows separators.
inline std::wstring BuildPath(const char* path) {
    std::wstring out = Widen(path);
    for (wchar_t& c : out)
        if (c == L'/') c = L'\\';
    return out;
}

// Names unique within the run: process id and a counter.
inline std::wstring UniqueName(const wchar_t* stem) {
    static std::atomic<unsigned> counter{0};
    // For the stem "a" in process 1234 the first name is a-1234-1. The process id separates runs
    // side by side, and the atomic counter separates calls from several threads.
    return std::wstring(stem) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

inline void RemoveTree(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // Following these two entries would recurse into the same folder again or climb into
            // its parent.
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                RemoveTree(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(find, &entry));
        // The search handle is closed before the folder is removed, as an open one can keep it
        // from going away. The folder must also be empty by then, hence the children first.
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
}

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        wchar_t base[MAX_PATH + 1] = {};
        const DWORD n = GetTempPathW(MAX_PATH + 1, base);
        // GetTempPathW ends its answer with a backslash, so the name follows directly; n does not
        // count the terminator.
        path_ = std::wstring(base, n) + UniqueName(L"smartcam-test");
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempDir() { RemoveTree(path_); }
    // A copy would remove the same folder a second time, perhaps while the other object still uses
    // it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::wstring& Path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

// Sets (or, with nullptr, removes) a variable for the scope's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        // Windows limits a variable to 32767 characters, so this buffer holds any value with its
        // terminator.
        wchar_t buf[32768];
        const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
        // Zero stands for a missing variable and for an empty one; the destructor removes the
        // variable in both cases.
        had_ = n > 0 && n < 32768;
        if (had_) old_.assign(buf, n);
        SetEnvironmentVariableW(name, value);
    }
    ScopedEnv(const wchar_t* name, const std::wstring& value) : ScopedEnv(name, value.c_str()) {}
    // Puts back the value found at construction, so two scopes on the same variable must end in
    // reverse order, as locals do.
    ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring name_;
    std::wstring old_;
    bool had_ = false;
};

inline void WriteText(const std::wstring& path, const std::string& bytes) {
    // Binary mode keeps each newline as one byte instead of writing a carriage return before it.
    // An existing file is replaced.
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadText(const std::wstring& path) {
    // A file that cannot be opened reads as empty text, without an error.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Accepts Windows line ends as well: "a\r\nb\n" gives "a" and "b", with no empty line
        // after the last newline.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Polls until the condition holds or the time is up; returns the last answer.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    // The steady clock is not affected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Asks once more after the deadline, so a condition that came true during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What a finished child process left behind.
struct ChildResult {
    // Tells a child that never ran from one that ended with exit code 0.
    bool started = false;
    DWORD exitCode = 0;
    std::string output;  // standard output and standard error, interleaved
};

// A child process whose standard output and error are read into a string.
class Child {
public:
    // The command line is quoted here: the program and each argument.
    bool Start(const std::wstring& program, const std::vector<std::wstring>& args) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
        // The attributes made both ends inheritable; the child should get the write end alone.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        std::wstring line = L"\"" + program + L"\"";
        for (const auto& a : args) line += L" \"" + a + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = writeEnd;
        si.hStdError = writeEnd;
        PROCESS_INFORMATION pi{};
        // CreateProcessW may write into the command line, so it gets the string's own buffer.
        // Inheritance must be on for the child to receive the pipe.
        const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                                       &pi);
        // As long as this process held a write end, the reader would not see the end of the pipe,
        // and the join in Finish would hang.
        CloseHandle(writeEnd);
        if (!ok) {
            CloseHandle(readEnd);
            return false;
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        readEnd_ = readEnd;
        // Reads while the child runs, because a full pipe would block the child's writes and
        // Finish would then kill it at the time-out.
        reader_ = std::thread([this] {
            char buf[4096];
            DWORD n = 0;
            while (::ReadFile(readEnd_, buf, sizeof buf, &n, nullptr) && n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buf, n);
            }
        });
        return true;
    }

    std::string OutputSoFar() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

    // Waits for the end (killing the child after the time-out) and collects everything.
    ChildResult Finish(DWORD timeoutMs) {
        ChildResult result;
        // Covers a child that was not started and a second call: both give a result with started
        // false.
        if (process_ == nullptr) return result;
        result.started = true;
        if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) TerminateProcess(process_, 255);
        // TerminateProcess returns before the process is gone, so the exit code is read only after
        // this wait.
        WaitForSingleObject(process_, INFINITE);
        GetExitCodeProcess(process_, &result.exitCode);
        // The join comes before the handle is closed, since the thread still reads from it.
        // Afterwards output_ has no other writer, so it is copied below without the lock.
        if (reader_.joinable()) reader_.join();
        CloseHandle(readEnd_);
        CloseHandle(process_);
        process_ = nullptr;
        result.output = output_;
        return result;
    }

    // Started and not ended yet.
    bool Running() const { return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

    ~Child() {
        // Kills a child that is still running and joins the reader; destroying a joinable
        // std::thread would end the test program.
        if (process_ != nullptr) Finish(0);
    }

private:
    HANDLE process_ = nullptr;
    HANDLE readEnd_ = nullptr;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

inline ChildResult Run(const std::wstring& program, const std::vector<std::wstring>& args, DWORD timeoutMs) {
    Child child;
    if (!child.Start(program, args)) return ChildResult{};
    return child.Finish(timeoutMs);
}

}  // namespace wintest
