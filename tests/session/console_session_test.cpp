// Finding the console user's SID from a scripted session table.
#include <gtest/gtest.h>

#include <unistd.h>

#include "session/ConsoleSession.h"
#include "test_hooks.h"
#include "win32compat.h"

namespace {

// AccountNamesInBothForms also looks this uid up by name, so the system running the tests must map
// the account "nobody" to 65534.
constexpr unsigned NOBODY = 65534;
constexpr unsigned NO_SUCH_USER = 54321;  // a uid with no account behind it

std::wstring SidOf(unsigned uid) { return L"S-1-22-1-" + std::to_wstring(uid); }

compat::SessionRecord Session(DWORD id, WTS_CONNECTSTATE_CLASS state, unsigned uid, bool onSeat0) {
    return compat::SessionRecord{id, L"session" + std::to_wstring(id), state, true, uid, onSeat0};
}

class ConsoleSessionTest : public ::testing::Test {
protected:
    // The overrides are set through free functions and outlive the fixture, so both are reset
    // here, even after a failed assertion.
    void TearDown() override {
        compat::SetSessionSourceForTesting({});
        compat::SetTokenPrivilegeForTesting(-1);
    }
    // The lambda holds its own copy of the list, so the script stays valid after this call
    // returns.
    static void Script(std::vector<compat::SessionRecord> sessions) {
        compat::SetSessionSourceForTesting([sessions] { return sessions; });
    }
};

// The disconnected session comes first with uid 0, so simply taking the first entry would give
// S-1-22-1-0 instead of S-1-22-1-65534.
TEST_F(ConsoleSessionTest, ConsoleUserWhenTokensMayBeQueried) {
    compat::SetTokenPrivilegeForTesting(1);
    Script({Session(1, WTSDisconnected, 0, false), Session(2, WTSActive, NOBODY, true)});
    EXPECT_EQ(GetConsoleUserSid(), SidOf(NOBODY));
}

// The table still offers an active user, yet the expected SID comes from the process's effective
// uid. Run as nobody, the two would be equal and the test could not tell them apart.
TEST_F(ConsoleSessionTest, RefusedTokenQueryGivesTheHostsOwnAccount) {
    compat::SetTokenPrivilegeForTesting(0);
    Script({Session(2, WTSActive, NOBODY, true)});
    EXPECT_EQ(GetConsoleUserSid(), SidOf(::geteuid()));
}

TEST_F(ConsoleSessionTest, FallsBackToTheFirstActiveSessionOfTheList) {
    compat::SetTokenPrivilegeForTesting(1);
    // The console user cannot be named, so the list decides: the
    // disconnected session is passed over.
    Script({Session(5, WTSDisconnected, 0, false), Session(6, WTSActive, NOBODY, false),
            Session(7, WTSActive, NO_SUCH_USER, true)});
    EXPECT_EQ(GetConsoleUserSid(), SidOf(NOBODY));
}

// Neither uid may leak into the result: 0 belongs to a disconnected session, and 54321 has no
// account.
TEST_F(ConsoleSessionTest, EmptyWhenNoSessionGivesAnAccount) {
    compat::SetTokenPrivilegeForTesting(1);
    Script({Session(5, WTSDisconnected, 0, false), Session(7, WTSActive, NO_SUCH_USER, true)});
    EXPECT_EQ(GetConsoleUserSid(), L"");
}

TEST_F(ConsoleSessionTest, AccountNamesInBothForms) {
    EXPECT_EQ(GetAccountSidString(L"nobody"), SidOf(NOBODY));
    compat::SetTokenPrivilegeForTesting(0);
    // With the token query refused, the name returned must resolve back to the process's own uid.
    const std::wstring own = GetSessionUserName(0xFFFFFFFF);
    ASSERT_NE(own.find(L'\\'), std::wstring::npos) << "HOST\\user expected";
    EXPECT_EQ(GetAccountSidString(own), SidOf(::geteuid()));
    EXPECT_EQ(GetAccountSidString(L"no-such-account-here"), L"");
    EXPECT_EQ(GetAccountSidString(L""), L"");
}

}  // namespace
