// Sessions, user tokens, impersonation and account SIDs.
//
// A Unix user maps to the SID S-1-22-1-<uid>. Sessions come from the
// system's own records (session_sources.cpp); tests swap the source.
// Impersonation is a per-thread identity that only the name queries of this
// layer observe: the thread's real credentials never change.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "guard.h"
#include "handles.h"
#include "linux_text.h"
#include "memory.h"
#include "session_sources.h"

namespace compat {

namespace {

// Double duty: WTSGetActiveConsoleSessionId returns it when no session is active on seat0, and
// WTSQueryUserToken rejects it as an id with ERROR_NO_TOKEN.
constexpr DWORD kNoSession = 0xFFFFFFFFu;
constexpr DWORD kErrorInvalidSid = 1337;  // ERROR_INVALID_SID
constexpr BYTE kSidRevision = 1;
constexpr BYTE kSidMaxSubAuthorities = 15;
constexpr std::uint32_t kUnixUserAuthority = 22;  // S-1-22-1-<uid>: Unix users
constexpr std::uint32_t kUnixUserRid = 1;
// An 8-byte header plus two 4-byte sub-authorities, 16 bytes in all; LookupAccountNameW writes
// exactly this many, so it must match the header and subs arrays there.
constexpr DWORD kUnixUserSidBytes = 8 + 2 * 4;

std::mutex sourceMutex;
std::shared_ptr<const SessionSource> sourceOverride;  // guarded by sourceMutex
// -1 follows the effective uid, 0 denies and 1 grants; HasPrivilege reads it and
// SetTokenPrivilegeForTesting writes it.
std::atomic<int> privilegeMode{-1};

// Takes a fresh snapshot on each call, so two calls may disagree. The shared_ptr is copied under
// the lock but the source runs outside it: a slow source blocks nobody, and one that is replaced
// meanwhile stays alive until its call ends.
std::vector<SessionRecord> Sessions() {
    std::shared_ptr<const SessionSource> source;
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        source = sourceOverride;
    }
    return source ? (*source)() : ReadSystemSessions();
}

// The result points into the caller's vector, so that vector must outlive it; never pass a
// temporary. The first match wins, and null means that nobody is active on seat0.
const SessionRecord* ConsoleSession(const std::vector<SessionRecord>& sessions) {
    for (const auto& s : sessions)
        if (s.onSeat0 && s.state == WTSActive) return &s;
    return nullptr;
}

// ---------------------------------------------------------------- identity

class Token final : public KernelObject {
public:
    explicit Token(unsigned uid) : uid_(uid) {}
    ObjectKind Kind() const override { return ObjectKind::Token; }
    unsigned Uid() const { return uid_; }

private:
    // Const, so threads that share a token through its handle can read the uid without a lock.
    const unsigned uid_;
};

// False covers both a failed lookup and a uid with no account; name is then left as it was.
// pw_name points into buf, so it has to be copied out before buf is destroyed.
bool NameOf(unsigned uid, std::string& name) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return false;
    name = pw.pw_name;
    return true;
}

// The impersonated user of this thread, if any.
thread_local std::optional<unsigned> impersonatedUid;

// Tests whether an identity is set, not its value, because uid 0 is a valid one to impersonate.
// Without one, the process's effective uid applies.
unsigned ThreadUid() { return impersonatedUid ? *impersonatedUid : static_cast<unsigned>(::geteuid()); }

// The host name up to its first dot, in upper case: the local "domain".
std::wstring HostDomain() {
    // One byte larger than the size passed on and zero-filled, so the text is terminated even if
    // gethostname cuts the name short.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return L"LOCALHOST";
    std::string host(buf);
    const auto dot = host.find('.');
    if (dot != std::string::npos) host.resize(dot);
    // A name that starts with a dot is empty once cut. "web1.lan" gives "WEB1", while ".lan" gives
    // "LOCALHOST".
    if (host.empty()) return L"LOCALHOST";
    std::wstring wide = ToWide(host);
    for (auto& c : wide) c = static_cast<wchar_t>(std::towupper(c));
    return wide;
}

// Compares one wchar_t at a time with towupper, the same mapping HostDomain uses, so the domain
// typed by a caller matches in any letter case.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

// Looks at the effective uid of the process, not at ThreadUid, so impersonating a user neither
// grants nor removes the privilege.
bool HasPrivilege() {
    const int mode = privilegeMode.load();
    if (mode >= 0) return mode == 1;
    return ::geteuid() == 0;
}

}  // namespace

// An empty source leaves next null, which makes Sessions go back to ReadSystemSessions. The new
// function object is allocated before the lock is taken, so the lock covers only the pointer swap.
void SetSessionSourceForTesting(SessionSource source) {
    std::shared_ptr<const SessionSource> next;
    if (source) next = std::make_shared<const SessionSource>(std::move(source));
    std::lock_guard<std::mutex> lock(sourceMutex);
    sourceOverride = std::move(next);
}

// Folds any int into the three states HasPrivilege knows: -5 becomes -1 and 7 becomes 1.
void SetTokenPrivilegeForTesting(int mode) { privilegeMode.store(mode < 0 ? -1 : (mode == 0 ? 0 : 1)); }

}  // namespace compat

// ------------------------------------------------------------------ WTS calls

extern "C" DWORD WINAPI WTSGetActiveConsoleSessionId() {
    return compat::Guarded<DWORD>(compat::kNoSession, [] {
        // Kept in a named variable because console points into it.
        const auto sessions = compat::Sessions();
        const compat::SessionRecord* console = compat::ConsoleSession(sessions);
        return console ? console->id : compat::kNoSession;
    });
}

extern "C" BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                             PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount) {
    // Cleared before any check, so every failure path leaves the caller with a null array and a
    // zero count.
    if (ppSessionInfo != nullptr) *ppSessionInfo = nullptr;
    if (pCount != nullptr) *pCount = 0;
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (ppSessionInfo == nullptr || pCount == nullptr || Reserved != 0 || Version != 1)
            return compat::SetError(ERROR_INVALID_PARAMETER), FALSE;
        // Only the local server is modelled.
        if (hServer != WTS_CURRENT_SERVER_HANDLE) return compat::SetError(ERROR_INVALID_HANDLE), FALSE;
        const auto sessions = compat::Sessions();
        if (sessions.size() > UINT32_MAX) return compat::SetError(ERROR_NOT_ENOUGH_MEMORY), FALSE;

        // One block: the array, then every station name with its NUL.
        std::size_t chars = 0;
        for (const auto& s : sessions) {
            // Keeps chars below SIZE_MAX / sizeof(wchar_t) after every addition, which is also why
            // the subtraction on the right cannot wrap on the next round.
            if (s.stationName.size() >= SIZE_MAX / sizeof(wchar_t) - chars - 1)
                return compat::SetError(ERROR_NOT_ENOUGH_MEMORY), FALSE;
            chars += s.stationName.size() + 1;
        }
        // This product may wrap, but the division test that follows rejects such a count before
        // head is used for the allocation.
        const std::size_t head = sessions.size() * sizeof(WTS_SESSION_INFOW);
        if (sessions.size() > SIZE_MAX / sizeof(WTS_SESSION_INFOW) || chars > (SIZE_MAX - head) / sizeof(wchar_t))
            return compat::SetError(ERROR_NOT_ENOUGH_MEMORY), FALSE;
        // The names start right behind the array, so its end must be a valid address for a
        // wchar_t.
        static_assert(alignof(WTS_SESSION_INFOW) % alignof(wchar_t) == 0);
        void* block = compat::AllocateForCaller(head + chars * sizeof(wchar_t), compat::AllocKind::Wts);
        if (block == nullptr) return compat::SetError(ERROR_NOT_ENOUGH_MEMORY), FALSE;

        auto* info = static_cast<WTS_SESSION_INFOW*>(block);
        // For "Console" and "pts/0", chars is 8 + 6 = 14: the first name starts at head and the
        // second 8 characters later. The station name pointers lead into this same block and die
        // with it.
        auto* text = reinterpret_cast<wchar_t*>(static_cast<unsigned char*>(block) + head);
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const auto& s = sessions[i];
            std::wmemcpy(text, s.stationName.data(), s.stationName.size());
            text[s.stationName.size()] = L'\0';
            info[i].SessionId = s.id;
            info[i].pWinStationName = text;
            info[i].State = s.state;
            text += s.stationName.size() + 1;
        }
        *ppSessionInfo = info;
        *pCount = static_cast<DWORD>(sessions.size());
        return TRUE;
    });
}

extern "C" BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken) {
    if (phToken != nullptr) *phToken = nullptr;
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (phToken == nullptr) return compat::SetError(ERROR_INVALID_PARAMETER), FALSE;
        // Comes before the session is looked up, so a caller without the privilege gets the same
        // error whether or not the id exists.
        if (!compat::HasPrivilege()) return compat::SetError(ERROR_PRIVILEGE_NOT_HELD), FALSE;
        if (SessionId == compat::kNoSession) return compat::SetError(ERROR_NO_TOKEN), FALSE;
        const auto sessions = compat::Sessions();
        const auto it = std::find_if(sessions.begin(), sessions.end(),
                                     [&](const compat::SessionRecord& s) { return s.id == SessionId; });
        // hasUser must be tested before uid is used: a record without a user can carry uid 0,
        // which would otherwise yield a token for root.
        if (it == sessions.end() || !it->hasUser) return compat::SetError(ERROR_NO_TOKEN), FALSE;
        HANDLE h = compat::InsertHandle(std::make_shared<compat::Token>(it->uid));
        if (h == nullptr) return compat::SetError(ERROR_NOT_ENOUGH_MEMORY), FALSE;
        *phToken = h;
        return TRUE;
    });
}

extern "C" BOOL WINAPI ImpersonateLoggedOnUser(HANDLE hToken) {
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        // The kind is passed along so that a handle to some other object is not taken for a token;
        // the identity of the thread stays unchanged on failure.
        auto token = compat::LookupHandleAs<compat::Token>(hToken, compat::ObjectKind::Token);
        if (!token) return compat::SetError(ERROR_INVALID_HANDLE), FALSE;
        // The identity is copied: closing the token afterwards does not end it.
        compat::impersonatedUid = token->Uid();
        return TRUE;
    });
}

// Not guarded: resetting a thread_local optional<unsigned> cannot throw.
extern "C" BOOL WINAPI RevertToSelf() {
    compat::impersonatedUid.reset();
    return TRUE;
}

// Windows size rules: on success *nSize is the length without the NUL; when
// the buffer is too small, ERROR_MORE_DATA and *nSize is the size needed,
// NUL included.
extern "C" BOOLEAN WINAPI GetUserNameExW(EXTENDED_NAME_FORMAT NameFormat, LPWSTR lpNameBuffer, PULONG nSize) {
    return compat::Guarded<BOOLEAN>(FALSE, [&]() -> BOOLEAN {
        // A null buffer is accepted only with a size of 0, which is how a caller asks for the size
        // needed.
        if (nSize == nullptr || (lpNameBuffer == nullptr && *nSize > 0))
            return compat::SetError(ERROR_INVALID_PARAMETER), FALSE;
        if (NameFormat != NameSamCompatible) return compat::SetError(ERROR_NOT_SUPPORTED), FALSE;
        std::string user;
        // ThreadUid makes this the place where ImpersonateLoggedOnUser and RevertToSelf show their
        // effect.
        if (!compat::NameOf(compat::ThreadUid(), user)) return compat::SetError(ERROR_NONE_MAPPED), FALSE;
        const std::wstring name = compat::HostDomain() + L"\\" + compat::ToWide(user);
        if (name.size() >= ULONG_MAX) return compat::SetError(ERROR_NONE_MAPPED), FALSE;
        // "HOST\ann" has 8 characters and needs 9: with *nSize at 8 the call fails and sets 9, and
        // with 9 it succeeds and sets 8.
        if (name.size() + 1 > *nSize) {
            *nSize = static_cast<ULONG>(name.size() + 1);
            return compat::SetError(ERROR_MORE_DATA), FALSE;
        }
        std::wmemcpy(lpNameBuffer, name.data(), name.size());
        lpNameBuffer[name.size()] = L'\0';
        *nSize = static_cast<ULONG>(name.size());
        return TRUE;
    });
}

// Windows size rules: when either buffer is too small (or absent), both sizes
// are set to what is needed (the domain's with its NUL) and the call fails
// with ERROR_INSUFFICIENT_BUFFER; on success *cbSid is the SID's size and
// *cchReferencedDomainName the domain's length without the NUL.
extern "C" BOOL WINAPI LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                                          LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                                          PSID_NAME_USE peUse) {
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        // As in GetUserNameExW, a null buffer must come with size 0; the size test further down
        // then always fails and reports both sizes, so the copies never see null.
        if (lpAccountName == nullptr || cbSid == nullptr || cchReferencedDomainName == nullptr ||
            (Sid == nullptr && *cbSid > 0) || (ReferencedDomainName == nullptr && *cchReferencedDomainName > 0))
            return compat::SetError(ERROR_INVALID_PARAMETER), FALSE;
        // Only the local system is modelled.
        if (lpSystemName != nullptr && lpSystemName[0] != L'\0') return compat::SetError(ERROR_NOT_SUPPORTED), FALSE;

        const std::wstring domain = compat::HostDomain();
        std::wstring account(lpAccountName);
        const auto slash = account.find(L'\\');
        if (slash != std::wstring::npos) {
            // A prefix must name this host; without a backslash the whole text is taken as the
            // account. "HOST\" passes here but leaves an empty account, which is refused below.
            if (!compat::EqualNoCase(account.substr(0, slash), domain)) return compat::SetError(ERROR_NONE_MAPPED), FALSE;
            account = account.substr(slash + 1);
        }
        std::string user;
        unsigned uid = 0;
        if (account.empty() || !compat::WideToUtf8(account, user) || !compat::UidOf(user, uid))
            return compat::SetError(ERROR_NONE_MAPPED), FALSE;

        if (domain.size() >= UINT32_MAX) return compat::SetError(ERROR_NONE_MAPPED), FALSE;
        const DWORD domainCch = static_cast<DWORD>(domain.size() + 1);
        // Both sizes are checked before anything is written, so a failed call leaves both buffers
        // untouched.
        if (*cbSid < compat::kUnixUserSidBytes || *cchReferencedDomainName < domainCch) {
            *cbSid = compat::kUnixUserSidBytes;
            *cchReferencedDomainName = domainCch;
            return compat::SetError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        }
        // Revision, sub-authority count, 48-bit big-endian authority, then
        // the sub-authorities in host order.
        auto* out = static_cast<BYTE*>(Sid);
        // The authority is below 256, so it fits in the last of the six big-endian bytes and the
        // five before it stay zero. For uid 1000 the SID reads as S-1-22-1-1000.
        const BYTE header[8] = {compat::kSidRevision, 2, 0, 0, 0, 0, 0, static_cast<BYTE>(compat::kUnixUserAuthority)};
        const std::uint32_t subs[2] = {compat::kUnixUserRid, uid};
        std::memcpy(out, header, sizeof header);
        // Copied as bytes because the caller's SID buffer need not be aligned for 32-bit values.
        std::memcpy(out + sizeof header, subs, sizeof subs);
        std::wmemcpy(ReferencedDomainName, domain.data(), domain.size());
        ReferencedDomainName[domain.size()] = L'\0';
        *cbSid = compat::kUnixUserSidBytes;
        *cchReferencedDomainName = static_cast<DWORD>(domain.size());
        if (peUse != nullptr) *peUse = SidTypeUser;
        return TRUE;
    });
}

// "S-1-<authority>-<sub>...", the authority in decimal below 2^32 and in hex
// above, as Windows writes it. The text is released with LocalFree.
extern "C" BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
    if (StringSid != nullptr) *StringSid = nullptr;
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (Sid == nullptr || StringSid == nullptr) return compat::SetError(ERROR_INVALID_PARAMETER), FALSE;
        const auto* in = static_cast<const BYTE*>(Sid);
        // The SID carries its own length: the caller must supply 8 + 4 * in[1] readable bytes,
        // since no buffer size is passed. Capping the count at 15 bounds the reads at 68 bytes.
        if (in[0] != compat::kSidRevision || in[1] > compat::kSidMaxSubAuthorities)
            return compat::SetError(compat::kErrorInvalidSid), FALSE;
        std::uint64_t authority = 0;
        // Most significant byte first: 0, 0, 0, 0, 0, 22 gives 22, while 0, 1, 0, 0, 0, 0 gives
        // 2^32, the first value written in hex, as 0x000100000000.
        for (int i = 2; i < 8; ++i) authority = (authority << 8) | in[i];
        // Ample for each piece: the longest prefix has 18 characters and a sub-authority at most
        // 11 with its dash. The whole text grows in a wstring instead.
        wchar_t buf[64];
        if (authority < (std::uint64_t{1} << 32))
            std::swprintf(buf, 64, L"S-1-%llu", static_cast<unsigned long long>(authority));
        else
            std::swprintf(buf, 64, L"S-1-0x%012llX", static_cast<unsigned long long>(authority));
        std::wstring text = buf;
        for (BYTE i = 0; i < in[1]; ++i) {
            std::uint32_t sub = 0;
            // memcpy because the sub-authorities may lie at an unaligned address; they are in host
            // order, unlike the authority.
            std::memcpy(&sub, in + 8 + 4 * i, sizeof sub);
            std::swprintf(buf, 64, L"-%u", static_cast<unsigned>(sub));
            text += buf;
        }
        void* block = compat::AllocateForCaller((text.size() + 1) * sizeof(wchar_t), compat::AllocKind::Local);
        if (block == nullptr) return compat::SetError(ERROR_NOT_ENOUGH_MEMORY), FALSE;
        auto* out = static_cast<wchar_t*>(block);
        std::wmemcpy(out, text.data(), text.size());
        out[text.size()] = L'\0';
        *StringSid = out;
        return TRUE;
    });
}
