#include "session/ConsoleSession.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Win32.h"
#include "base/Handles.h"

namespace {

constexpr DWORD NAME_BUFFER_CHARS = 260;
constexpr DWORD SID_BUFFER_BYTES = 260;

}  // namespace

std::wstring GetConsoleUserSid() {
    const DWORD consoleSession = WTSGetActiveConsoleSessionId();
    std::wstring sid = GetAccountSidString(GetSessionUserName(consoleSession));
    if (!sid.empty()) return sid;

    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    const BOOL listed = WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count);
    bool found = false;
    DWORD activeSession = 0;
    if (listed && sessions != nullptr) {
        for (DWORD i = 0; i < count; ++i) {
            if (sessions[i].State == WTSActive) {
                activeSession = sessions[i].SessionId;
                found = true;
                break;
            }
        }
    }
    if (sessions != nullptr) WTSFreeMemory(sessions);
    if (found) sid = GetAccountSidString(GetSessionUserName(activeSession));
    return sid;
}

std::wstring GetSessionUserName(std::uint32_t sessionId) {
    HANDLE rawToken = nullptr;
    const bool haveToken = WTSQueryUserToken(sessionId, &rawToken) == 1;
    UniqueHandle token(haveToken ? rawToken : nullptr);
    bool impersonated = false;
    if (haveToken) impersonated = ImpersonateLoggedOnUser(token.Get()) == 1;

    wchar_t name[NAME_BUFFER_CHARS] = {};
    ULONG size = NAME_BUFFER_CHARS;
    GetUserNameExW(NameSamCompatible, name, &size);

    if (haveToken) {
        if (impersonated) RevertToSelf();
        token.Reset();
    }
    name[NAME_BUFFER_CHARS - 1] = L'\0';
    return std::wstring(name);
}

std::wstring GetAccountSidString(const std::wstring& name) {
    std::wstring result;
    void* sid = std::malloc(SID_BUFFER_BYTES);
    if (sid == nullptr) return result;
    std::memset(sid, 0, SID_BUFFER_BYTES);
    wchar_t domain[NAME_BUFFER_CHARS] = {};
    // Passed in as capacities, bytes for the SID and characters for the domain; too small a buffer
    // makes the lookup fail.
    DWORD sidSize = SID_BUFFER_BYTES;
    DWORD domainSize = NAME_BUFFER_CHARS;
    SID_NAME_USE use;
    if (LookupAccountNameW(nullptr, name.c_str(), sid, &sidSize, domain, &domainSize, &use)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(sid, &text) == 1) {
            if (text != nullptr) result = text;
            // The conversion allocated this text for the caller to free; result already holds its
            // own copy.
            LocalFree(text);
        }
    }
    std::free(sid);
    return result;
}
