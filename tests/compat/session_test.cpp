// Sessions, tokens, impersonation and account SIDs over a scripted session
// table, in both privilege modes.
#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include <climits>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../compat/src/session_sources.h"
#include "linux_text.h"
#include "test_hooks.h"
#include "win32compat.h"

namespace {

using compat::SessionRecord;

// Checks the session, token, impersonation and SID calls against a scripted session table, then
// the logind and utmp readers against files the tests write. A user id in the table travels
// through WTSQueryUserToken into a token, through ImpersonateLoggedOnUser into the thread's name,
// and through LookupAccountNameW into SID text. The Sessions fixture installs the table and a
// privilege override before each test and removes them afterwards, so no test inherits another's
// set-up. Expected names are computed from the running host and account, which lets the tests pass
// on differently named machines.
std::wstring HostDomain() {
    // gethostname need not terminate a name it cuts short; the zeroed last byte, kept out of the
    // stated size, does.
    char buf[HOST_NAME_MAX + 1] = {};
    ::gethostname(buf, sizeof buf - 1);
    // Only the part before the first dot counts: "studio.lan" becomes STUDIO. Without a dot, find
    // returns npos and substr keeps the whole name.
    std::wstring host = compat::ToWide(std::string(buf).substr(0, std::string(buf).find('.')));
    for (auto& c : host) c = static_cast<wchar_t>(std::towupper(c));
    return host;
}

std::string UserName(uid_t uid) {
    // getpwuid returns storage that later calls may overwrite, so the name is copied out at once.
    // An unknown id gives an empty string.
    const passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : "";
}

std::wstring ThreadUserName() {
    wchar_t buf[MAX_PATH] = {};
    ULONG size = MAX_PATH;
    // Failure gives an empty string, which equals none of the names the tests expect.
    if (!GetUserNameExW(NameSamCompatible, buf, &size)) return L"";
    return buf;
}

// Two accounts every Debian system has, for sessions that are not ours.
constexpr unsigned kDaemonUid = 1;
constexpr unsigned kNobodyUid = 65534;

// Fixture for the tests that run on the scripted table. Tests may replace the table or the
// privilege mode midway, since both are put back in TearDown.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here also keeps the test body from running, but TearDown still runs, so it must
        // cope with nothing having been installed.
        if (UserName(kDaemonUid) != "daemon" || UserName(kNobodyUid) != "nobody")
            GTEST_SKIP() << "needs the daemon and nobody accounts";
        // Each row stands for one situation: on the seat but disconnected, active on the seat,
        // active on a remote terminal, and active without a user.
        Script({
            {1, L"tty1", WTSDisconnected, true, kNobodyUid, true},
            {2, L"Console", WTSActive, true, kDaemonUid, true},
            {3, L"pts/0", WTSActive, true, kNobodyUid, false},
            {4, L"", WTSActive, false, 0, false},
        });
        // 1 grants the privilege whoever runs the test, 0 withholds it, and -1 goes back to the
        // real rule.
        compat::SetTokenPrivilegeForTesting(1);
    }
    void TearDown() override {
        compat::SetSessionSourceForTesting(nullptr);
        compat::SetTokenPrivilegeForTesting(-1);
        // Tests share the main thread, so one that stops at a failed assertion while impersonating
        // would pass that identity on to the next.
        RevertToSelf();
    }
    static void Script(std::vector<SessionRecord> table) {
        // The lambda owns a copy of the table, because the source is called long after Script has
        // returned.
        compat::SetSessionSourceForTesting([table] { return table; });
    }
    const std::wstring self_ = HostDomain() + L"\\" + compat::ToWide(UserName(::geteuid()));
};

TEST_F(Sessions, ConsoleIsTheActiveSessionOnTheSeat) {
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);
    Script({{1, L"tty1", WTSDisconnected, true, kNobodyUid, true}, {3, L"pts/0", WTSActive, true, 0, false}});
    // Being active and being on the seat are both required: tty1 is on the seat but disconnected,
    // pts/0 is active but elsewhere. With no match the id is 0xFFFFFFFF.
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
    Script({});
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
}

TEST_F(Sessions, EnumerationListsEverySessionInOneBlock) {
    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
    ASSERT_NE(info, nullptr);
    // Stops the test on a wrong count, because the loop below indexes arrays of four.
    ASSERT_EQ(count, 4u);
    const DWORD ids[] = {1, 2, 3, 4};
    const WTS_CONNECTSTATE_CLASS states[] = {WTSDisconnected, WTSActive, WTSActive, WTSActive};
    const wchar_t* names[] = {L"tty1", L"Console", L"pts/0", L""};
    for (DWORD i = 0; i < count; ++i) {
        EXPECT_EQ(info[i].SessionId, ids[i]);
        EXPECT_EQ(info[i].State, states[i]);
        // A session without a name still needs a pointer to an empty string; building a
        // std::wstring from null is undefined.
        ASSERT_NE(info[i].pWinStationName, nullptr);
        EXPECT_EQ(std::wstring(info[i].pWinStationName), names[i]);
    }
    // One call releases the array and the names it points to, so the names must not be freed
    // separately.
    WTSFreeMemory(info);

    // Each row spoils a single argument, so the error can be traced to it.
    struct Bad {
        HANDLE server;
        DWORD reserved, version;
        DWORD error;
    } bad[] = {
        {WTS_CURRENT_SERVER_HANDLE, 1, 1, ERROR_INVALID_PARAMETER},
        {WTS_CURRENT_SERVER_HANDLE, 0, 2, ERROR_INVALID_PARAMETER},
        {reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5000)), 0, 1, ERROR_INVALID_HANDLE},
    };
    for (const auto& b : bad) {
        info = reinterpret_cast<PWTS_SESSION_INFOW>(&count);  // must be cleared on failure
        SetLastError(0);
        EXPECT_FALSE(WTSEnumerateSessionsW(b.server, b.reserved, b.version, &info, &count));
        EXPECT_EQ(GetLastError(), b.error);
        EXPECT_EQ(info, nullptr);
    }
}

TEST_F(Sessions, UserTokenNeedsThePrivilegeAndASessionWithAUser) {
    // Starts out non-null so that the check below shows the failed call cleared it.
    HANDLE token = INVALID_HANDLE_VALUE;
    compat::SetTokenPrivilegeForTesting(0);
    SetLastError(0);
    EXPECT_FALSE(WTSQueryUserToken(2, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(token, nullptr);

    compat::SetTokenPrivilegeForTesting(1);
    // Session 4 exists but has no user, 99 is not in the table, and 0xFFFFFFFF is what the console
    // query returns when there is no console session.
    for (ULONG id : {4u, 99u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        SetLastError(0);
        EXPECT_FALSE(WTSQueryUserToken(id, &token));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    }
    // Counted after the failed calls, so the difference below is the one handle this success
    // creates.
    const std::size_t handles = compat::LiveHandleCountForTesting();
    ASSERT_TRUE(WTSQueryUserToken(2, &token));
    EXPECT_EQ(compat::LiveHandleCountForTesting(), handles + 1);
    EXPECT_TRUE(CloseHandle(token));
    // The first close ended the handle, so a second one must fail.
    EXPECT_FALSE(CloseHandle(token));

    // The real rule: only root may ask.
    compat::SetTokenPrivilegeForTesting(-1);
    const BOOL ok = WTSQueryUserToken(2, &token);
    // The expected result follows the effective user, so the test holds both as root and as an
    // ordinary user.
    EXPECT_EQ(ok != FALSE, ::geteuid() == 0);
    if (ok) CloseHandle(token);
}

TEST_F(Sessions, ImpersonationIsPerThreadAndEndsWithRevert) {
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(2, &token));
    EXPECT_EQ(ThreadUserName(), self_);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    ASSERT_TRUE(CloseHandle(token));  // the identity outlives the handle
    const std::wstring daemon = HostDomain() + L"\\daemon";
    EXPECT_EQ(ThreadUserName(), daemon);

    std::wstring other, otherImpersonating;
    // The second thread only records names; they are compared after the join. otherImpersonating
    // stays empty if either call in the condition fails.
    std::thread t([&] {
        other = ThreadUserName();
        HANDLE t3 = nullptr;
        if (WTSQueryUserToken(3, &t3) && ImpersonateLoggedOnUser(t3)) otherImpersonating = ThreadUserName();
        RevertToSelf();
        if (t3) CloseHandle(t3);
    });
    t.join();
    // A new thread starts as the process's own user, although the thread that created it is
    // impersonating at that moment.
    EXPECT_EQ(other, self_);
    EXPECT_EQ(otherImpersonating, HostDomain() + L"\\nobody");
    EXPECT_EQ(ThreadUserName(), daemon);  // untouched by the other thread

    EXPECT_TRUE(RevertToSelf());
    EXPECT_EQ(ThreadUserName(), self_);

    SetLastError(0);
    EXPECT_FALSE(ImpersonateLoggedOnUser(token));  // closed
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    // This handle is open, unlike the one above, so the refusal comes from its kind.
    EXPECT_FALSE(ImpersonateLoggedOnUser(event));  // not a token
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

TEST_F(Sessions, GetUserNameExSizeRules) {
    // The size counts the NUL when the call fails and leaves it out when it succeeds: for a
    // 7-character name, failure reports 8 and success reports 7.
    const ULONG needed = static_cast<ULONG>(self_.size() + 1);
    wchar_t buf[MAX_PATH];
    // Covers the usual size query with no buffer, and a buffer exactly one element short.
    for (ULONG given : {ULONG{0}, needed - 1}) {
        SCOPED_TRACE(given);
        ULONG size = given;
        SetLastError(0);
        EXPECT_FALSE(GetUserNameExW(NameSamCompatible, given ? buf : nullptr, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(size, needed);
    }
    ULONG size = needed;
    ASSERT_TRUE(GetUserNameExW(NameSamCompatible, buf, &size));
    EXPECT_EQ(size, needed - 1);
    EXPECT_EQ(std::wstring(buf), self_);

    // Ample room, so that only the name format can be the cause of the failure.
    size = MAX_PATH;
    SetLastError(0);
    EXPECT_FALSE(GetUserNameExW(NameUserPrincipal, buf, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// What the plug-in does with a name: look it up, turn the SID into text.
std::wstring SidStringOf(const std::wstring& account) {
    BYTE sid[260] = {};
    DWORD cbSid = sizeof sid;
    wchar_t domain[MAX_PATH] = {};
    DWORD cchDomain = MAX_PATH;
    SID_NAME_USE use = SidTypeUnknown;
    // Returns without another layer call, so the caller can still read the lookup's error.
    if (!LookupAccountNameW(nullptr, account.c_str(), sid, &cbSid, domain, &cchDomain, &use)) return L"";
    EXPECT_EQ(use, SidTypeUser);
    EXPECT_EQ(std::wstring(domain), HostDomain());
    // On success the length leaves out the NUL.
    EXPECT_EQ(cchDomain, HostDomain().size());
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return L"";
    // Copied first, because LocalFree ends the life of the text.
    std::wstring result = text;
    EXPECT_EQ(LocalFree(text), nullptr);
    return result;
}

TEST_F(Sessions, AccountNamesMapToUnixUserSids) {
    std::wstring lowerHost = HostDomain();
    for (auto& c : lowerHost) c = static_cast<wchar_t>(std::towlower(c));
    // The SID ends in the Unix user id, so daemon (1) gives S-1-22-1-1. A host prefix is optional
    // and matches in either case, but another host's name, an unknown account or an empty name
    // after the backslash maps to nothing.
    struct Case {
        std::wstring account;
        std::wstring sid;  // empty: ERROR_NONE_MAPPED
    } cases[] = {
        {L"daemon", L"S-1-22-1-1"},
        {HostDomain() + L"\\nobody", L"S-1-22-1-65534"},
        {lowerHost + L"\\daemon", L"S-1-22-1-1"},
        {L"OTHERHOST\\daemon", L""},
        {L"no-such-account-here", L""},
        {HostDomain() + L"\\", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(compat::ToUtf8(c.account));
        SetLastError(0);
        EXPECT_EQ(SidStringOf(c.account), c.sid);
        if (c.sid.empty()) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
        }
    }
}

TEST_F(Sessions, LookupAccountNameSizeRulesAndBinaryLayout) {
    DWORD cbSid = 0, cchDomain = 0;
    SID_NAME_USE use{};
    SetLastError(0);
    EXPECT_FALSE(LookupAccountNameW(nullptr, L"nobody", nullptr, &cbSid, nullptr, &cchDomain, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // 8 bytes of header plus two sub-authorities of 4 bytes each.
    EXPECT_EQ(cbSid, 16u);
    EXPECT_EQ(cchDomain, HostDomain().size() + 1);

    BYTE sid[16];
    std::vector<wchar_t> domain(cchDomain);
    // A separate variable, because the failing call overwrites it with the needed size while
    // cchDomain must keep its value for the call that succeeds.
    DWORD shortDomain = cchDomain - 1;
    SetLastError(0);
    EXPECT_FALSE(LookupAccountNameW(nullptr, L"nobody", sid, &cbSid, domain.data(), &shortDomain, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(shortDomain, cchDomain);

    ASSERT_TRUE(LookupAccountNameW(nullptr, L"nobody", sid, &cbSid, domain.data(), &cchDomain, &use));
    EXPECT_EQ(cbSid, 16u);
    // Revision 1, two sub-authorities, then the authority 22 as six bytes with the highest first.
    const BYTE header[8] = {1, 2, 0, 0, 0, 0, 0, 22};
    EXPECT_EQ(std::memcmp(sid, header, 8), 0);
    DWORD subs[2];
    // Copied rather than read through a cast, since a byte array need not be aligned for DWORD.
    std::memcpy(subs, sid + 8, sizeof subs);
    EXPECT_EQ(subs[0], 1u);
    EXPECT_EQ(subs[1], kNobodyUid);

    SetLastError(0);
    cbSid = 16, cchDomain = MAX_PATH;
    EXPECT_FALSE(LookupAccountNameW(L"\\\\elsewhere", L"nobody", sid, &cbSid, domain.data(), &cchDomain, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(Sessions, SidStringsAndLocalFree) {
    // Revision 1, one sub-authority, authority 5, then 18 as a little-endian DWORD: S-1-5-18.
    const BYTE localSystem[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(const_cast<BYTE*>(localSystem), &text));
    EXPECT_EQ(std::wstring(text), L"S-1-5-18");
    EXPECT_EQ(LocalFree(text), nullptr);
    // A second release is refused, not a double free.
    SetLastError(0);
    // LocalFree returns null on success and the pointer itself on failure. The freed address is
    // only compared here, not read.
    EXPECT_EQ(LocalFree(text), text);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(LocalFree(nullptr), nullptr);

    // Only revision 1 is valid, so the values on either side of it are tried.
    for (const BYTE bad0 : {BYTE{0}, BYTE{2}}) {
        BYTE bad[16] = {bad0, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
        SetLastError(0);
        EXPECT_FALSE(ConvertSidToStringSidW(bad, &text));
        EXPECT_EQ(GetLastError(), 1337u);  // ERROR_INVALID_SID
        // On the first pass text still holds the freed address, so null shows that the failing
        // call cleared it.
        EXPECT_EQ(text, nullptr);
    }
    // A SID has at most 15 sub-authorities. The array holds just the header, so the count must be
    // refused before anything behind it is read.
    BYTE tooMany[8] = {1, 16, 0, 0, 0, 0, 0, 5};
    EXPECT_FALSE(ConvertSidToStringSidW(tooMany, &text));
}

TEST_F(Sessions, ConsoleUserEndToEnd) {
    // The way a service finds the console user's SID.
    HANDLE token = nullptr;
    // The table makes session 2 the console and daemon its user, so the chain should end in the
    // SID for user id 1.
    ASSERT_TRUE(WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token));
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    // Read while impersonating; after the revert the same call would name the test's own user.
    const std::wstring name = ThreadUserName();
    EXPECT_TRUE(RevertToSelf());
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_EQ(SidStringOf(name), L"S-1-22-1-1");
}

// ------------------------------------------------ the real sources, from files

class SourceFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, and the two subfolders mirror the layout the
        // logind reader expects.
        dir_ = std::filesystem::temp_directory_path() / ("sessions-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "sessions");
        std::filesystem::create_directories(dir_ / "seats");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // reader opens it.
    void Write(const std::string& relative, const std::string& text) { std::ofstream(dir_ / relative) << text; }
    std::filesystem::path dir_;
};

TEST_F(SourceFiles, LogindStateFiles) {
    Write("sessions/2", "# This is private data. Do not parse.\nUID=1000\nUSER=alice\nACTIVE=1\nSTATE=active\n"
                        "SEAT=seat0\nTTY=tty2\n");
    // On the same seat but only online, so it must be reported as disconnected.
    Write("sessions/7", "UID=1001\nUSER=bob\nSTATE=online\nSEAT=seat0\nTTY=tty3\n");
    Write("sessions/c4", "UID=1002\nSTATE=active\nTTY=pts/4\n");
    Write("sessions/2.ref", "");
    Write("seats/seat0", "IS_SEAT0=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=2 7\n");
    const auto got = compat::ReadLogindSessions(dir_.string());
    // Four files were written under sessions; the .ref entry is not a session and must be left
    // out.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 2u);
    EXPECT_EQ(got[0].state, WTSActive);
    EXPECT_TRUE(got[0].onSeat0);
    EXPECT_TRUE(got[0].hasUser);
    EXPECT_EQ(got[0].uid, 1000u);
    // The active session on the seat is called Console in place of its tty2.
    EXPECT_EQ(got[0].stationName, L"Console");
    EXPECT_EQ(got[1].id, 7u);
    EXPECT_EQ(got[1].state, WTSDisconnected);
    // Session names may carry a letter while ids are numbers: c4 becomes 0x40000000 + 4, which
    // keeps it apart from a plain session 4.
    EXPECT_EQ(got[2].id, 0x40000004u);
    EXPECT_FALSE(got[2].onSeat0);
    EXPECT_EQ(got[2].stationName, L"pts/4");
    // A missing folder counts as no sessions, not as an error.
    EXPECT_TRUE(compat::ReadLogindSessions((dir_ / "none").string()).empty());
}

TEST_F(SourceFiles, UtmpUserProcesses) {
    auto entry = [](short type, pid_t pid, const char* line, const char* user) {
        // Zeroed first, so copying at most size - 1 characters always leaves a final NUL.
        utmpx u{};
        u.ut_type = type;
        u.ut_pid = pid;
        std::strncpy(u.ut_line, line, sizeof u.ut_line - 1);
        std::strncpy(u.ut_user, user, sizeof u.ut_user - 1);
        return u;
    };
    const utmpx entries[] = {
        entry(BOOT_TIME, 0, "~", "reboot"),
        entry(USER_PROCESS, 100, "tty1", "daemon"),
        entry(USER_PROCESS, 200, "tty2", "nobody"),
        entry(DEAD_PROCESS, 300, "tty3", ""),
        entry(USER_PROCESS, 400, "pts/0", "no-such-account-here"),
    };
    const auto file = dir_ / "utmp";
    {
        // The block closes the stream, which flushes the records before the reader opens the file.
        std::ofstream out(file, std::ios::binary);
        // A utmp file is a plain array of these fixed-size structures, so they are written as raw
        // bytes.
        out.write(reinterpret_cast<const char*>(entries), sizeof entries);
    }
    // The second argument names the virtual console in the foreground, which decides which of tty1
    // and tty2 is active.
    const auto got = compat::ReadUtmpSessions(file.string(), "tty2");
    // The boot record and the ended process are passed over; the three user processes remain.
    ASSERT_EQ(got.size(), 3u);
    // Utmp has no session number of this kind, so the process id serves as the id.
    EXPECT_EQ(got[0].id, 100u);
    EXPECT_EQ(got[0].state, WTSDisconnected);  // a virtual console in the background
    EXPECT_TRUE(got[0].onSeat0);
    EXPECT_EQ(got[1].id, 200u);
    EXPECT_EQ(got[1].state, WTSActive);
    EXPECT_EQ(got[1].uid, kNobodyUid);
    EXPECT_EQ(got[1].stationName, L"tty2");
    EXPECT_FALSE(got[2].onSeat0);
    // An entry whose account does not exist is still listed, but without a user.
    EXPECT_FALSE(got[2].hasUser);
}

}  // namespace
