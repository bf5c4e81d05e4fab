/*
 * Turns a pipe name into a path to open, builds the access list for a pipe, checks which user
 * serves the far end, and pushes bytes out under a time limit. ProcessUserSid supplies the
 * identity for two jobs: it goes into the access list and is compared with the user of the serving
 * process. Failures come back as an empty string, an invalid handle, a null Get() or false, so
 * callers must test the result before going on. SetThreadName stands apart and affects only the
 * calling thread.
 */
#include "ipc_pipe.h"
#include "ipc_thread.h"

#include <sddl.h>

#include <iterator>
#include <vector>

namespace ipc {

UniqueHandle MakeEvent(bool manualReset) {
    return UniqueHandle(CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr));
}

std::wstring PipePath(const std::wstring& pipeName) {
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    // \\.\Pipe\ is nine characters; a name must follow.
    if (pipeName.size() < 10) return std::wstring();
    if (!separator(pipeName[0]) || !separator(pipeName[1]) || pipeName[2] != L'.' || !separator(pipeName[3]) ||
        !separator(pipeName[8]))
        return std::wstring();
    // For \\.\Pipe\AB, characters 0 to 3 are the prefix, 4 to 7 the word, 8 a separator, and the
    // name AB starts at 9.
    const std::wstring word = pipeName.substr(4, 4);
    if (CompareStringOrdinal(word.c_str(), 4, L"pipe", 4, TRUE) != CSTR_EQUAL) return std::wstring();
    const std::wstring name = pipeName.substr(9);
    // An embedded null would end the path early wherever it is passed as a C string, so the name
    // opened would not be the one checked here.
    for (const wchar_t c : name)
        if (separator(c) || c == L'\0') return std::wstring();
    return L"\\\\.\\pipe\\" + name;
}

std::wstring ProcessUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
    UniqueHandle owner(token);
    DWORD size = 0;
    // This call is expected to fail: it only reports the size needed, as a SID varies in length.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::wstring();
    std::vector<BYTE> buf(size);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return std::wstring();
    LPWSTR text = nullptr;
    // The SID points into buf, so buf must live until the conversion is done; the text is a
    // separate block that LocalFree releases.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return std::wstring();
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

OwnerOnlySecurity::OwnerOnlySecurity() {
    const std::wstring sid = ProcessUserSid();
    if (sid.empty()) return;
    // Protected DACL: full access for the system and this user, nobody else.
    const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
        // Null is what Get() and the destructor test for, so a failed build must leave exactly
        // that.
        descriptor_ = nullptr;
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
}

bool ServerIsTrusted(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
    // 0 is no process that could serve a pipe; a system that answers 0
    // cannot tell, and the pipe's own security is all there is.
    if (pid == 0) return true;
    if (pid == GetCurrentProcessId()) return true;
    // The limited query right is enough to open the process's token.
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.IsValid()) return false;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process.Get(), TOKEN_QUERY, &token)) return false;
    UniqueHandle tokenOwner(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<BYTE> buf(size);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return false;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return false;
    const std::wstring serverSid(text);
    LocalFree(text);
    // S-1-5-18 is the LocalSystem account. When our own SID cannot be read it is empty and matches
    // no server, so only the system still passes.
    return serverSid == ProcessUserSid() || serverSid == L"S-1-5-18";
}

bool WriteAll(HANDLE pipe, const std::string& data, DWORD timeoutMs) {
    UniqueHandle event = MakeEvent(true);
    if (!event.IsValid()) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        OVERLAPPED ov{};
        ov.hEvent = event.Get();
        const std::size_t left = data.size() - done;
        // WriteFile counts in a DWORD, so large data goes out in pieces of at most 256 MiB, and
        // timeoutMs starts afresh for each piece.
        const DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!WriteFile(pipe, data.data() + done, chunk, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING)
            return false;
        if (WaitForSingleObject(event.Get(), timeoutMs) != WAIT_OBJECT_0) {
            // The buffer may not be touched while the system still owns it.
            CancelIoEx(pipe, &ov);
            GetOverlappedResult(pipe, &ov, &n, TRUE);
            return false;
        }
        // A write that moved nothing counts as failure; otherwise the loop could repeat without
        // progress.
        if (!GetOverlappedResult(pipe, &ov, &n, FALSE) || n == 0) return false;
        done += n;
    }
    return true;
}

void SetThreadName(const char* name) {
    // SetThreadDescription exists from Windows 10 1607; older systems and
    // Wine builds without it just keep the thread unnamed.
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
    if (fn == nullptr) return;
    // A fixed buffer: naming a thread must not be able to fail.
    wchar_t wide[64] = {};
    // Stops after 63 characters so that the zeroed last element still ends the string.
    for (std::size_t i = 0; i + 1 < std::size(wide) && name[i] != '\0'; ++i)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
    fn(GetCurrentThread(), wide);
}

}  // namespace ipc
