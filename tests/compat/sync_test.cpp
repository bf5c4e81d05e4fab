// Handles, events and waits, as the Win32 calls behave.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_hooks.h"
#include "win32compat.h"

namespace {

// Long enough that a wrongly released waiter shows up, short enough to keep
// the suite quick.
constexpr DWORD kShortMs = 50;

struct EventHandle {
    HANDLE h;
    EventHandle(BOOL manual, BOOL initial) : h(CreateEventW(nullptr, manual, initial, nullptr)) {}
    ~EventHandle() {
        if (h) CloseHandle(h);
    }
    EventHandle(const EventHandle&) = delete;
    EventHandle& operator=(const EventHandle&) = delete;
};

TEST(Handles, ValuesAreDistinctNeverNullOrInvalidAndNotReused) {
    std::vector<HANDLE> seen;
    for (int i = 0; i < 64; ++i) {
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        for (HANDLE old : seen) ASSERT_NE(h, old);
        seen.push_back(h);
        ASSERT_TRUE(CloseHandle(h));  // closing first: a reused value would show here
    }
}

TEST(Handles, StaleUnknownAndDoubleCloseFailWithInvalidHandle) {
    const std::size_t before = compat::LiveHandleCountForTesting();
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(compat::LiveHandleCountForTesting(), before + 1);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(compat::LiveHandleCountForTesting(), before);

    for (HANDLE bad : {h, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                       reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7777))}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(ResetEvent(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(Events, NamedEventsAreNotSupported) {
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"Global\\SomeEvent"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
    EventHandle e(TRUE, FALSE);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e.h));
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.h, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(e.h));
    EXPECT_EQ(WaitForSingleObject(e.h, kShortMs), WAIT_TIMEOUT);
}

TEST(Events, AutoResetLetsOneWaitThroughPerSignal) {
    EventHandle e(FALSE, TRUE);  // initially signalled
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
    // Signalling an already signalled event does not count twice.
    ASSERT_TRUE(SetEvent(e.h));
    ASSERT_TRUE(SetEvent(e.h));
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
}

TEST(Events, TimedWaitLastsAtLeastItsTimeOut) {
    EventHandle e(TRUE, FALSE);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e.h, kShortMs), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kShortMs));
}

// n waiters block on one event; returns how many were released after one
// SetEvent once the others have had time to (wrongly) wake too.
int ReleasedBySingleSet(BOOL manual, int waiters) {
    EventHandle e(manual, FALSE);
    std::atomic<int> started{0}, released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&] {
            ++started;
            if (WaitForSingleObject(e.h, 2000) == WAIT_OBJECT_0) ++released;
        });
    }
    while (started < waiters) std::this_thread::yield();
    Sleep(kShortMs);  // let them all block
    SetEvent(e.h);
    Sleep(4 * kShortMs);
    const int result = released.load();
    // Free whoever is still waiting, so the threads can be joined.
    for (int i = 0; i < waiters; ++i) SetEvent(e.h), Sleep(1);
    for (auto& t : threads) t.join();
    return result;
}

TEST(Events, ManualResetWakesEveryWaiterAutoResetExactlyOne) {
    EXPECT_EQ(ReleasedBySingleSet(TRUE, 4), 4);
    EXPECT_EQ(ReleasedBySingleSet(FALSE, 4), 1);
}

TEST(Events, ClosingTheHandleDoesNotFreeTheEventUnderAWaiter) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> waiting{false};
    DWORD result = 0;
    std::thread waiter([&] {
        waiting = true;
        result = WaitForSingleObject(h, 4 * kShortMs);
    });
    while (!waiting) std::this_thread::yield();
    Sleep(kShortMs);
    ASSERT_TRUE(CloseHandle(h));
    // The handle is gone for everyone else at once; the waiter is left to
    // its time-out (sanitizers would flag a use after free here).
    EXPECT_FALSE(SetEvent(h));
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);
}

TEST(Events, WaitOnANonEventHandleFails) {
    // A user token is a handle too, but not a waitable one here.
    compat::SetTokenPrivilegeForTesting(1);
    compat::SetSessionSourceForTesting(
        [] { return std::vector<compat::SessionRecord>{{5, L"Console", WTSActive, true, 0, true}}; });
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(5, &token));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(token, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(token));
    EXPECT_TRUE(CloseHandle(token));
    compat::SetSessionSourceForTesting(nullptr);
    compat::SetTokenPrivilegeForTesting(-1);
}

// Waits (bounded) until `count` threads are blocked on the event, so the
// calls that follow reach waiters that are really waiting.
bool AwaitBlockedWaiters(HANDLE e, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (compat::EventWaiterCountForTesting(e) != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// `waiters` threads block on a fresh auto-reset event with the given
// time-out; once all are blocked, one thread calls SetEvent `sets` times in a
// row. Reports how many were released and how many timed out, and whether a
// signal was left over for a later wait.
struct SetBurst {
    int released = 0;
    int timedOut = 0;
    bool leftSignalled = false;
};

SetBurst BurstOfSets(int waiters, int sets, DWORD timeoutMs) {
    EventHandle e(FALSE, FALSE);
    std::atomic<int> released{0}, timedOut{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&] {
            const DWORD r = WaitForSingleObject(e.h, timeoutMs);
            ++(r == WAIT_OBJECT_0 ? released : timedOut);
        });
    }
    EXPECT_TRUE(AwaitBlockedWaiters(e.h, static_cast<std::size_t>(waiters)));
    for (int i = 0; i < sets; ++i) EXPECT_TRUE(SetEvent(e.h));
    for (auto& t : threads) t.join();
    SetBurst result;
    result.released = released.load();
    result.timedOut = timedOut.load();
    result.leftSignalled = WaitForSingleObject(e.h, 0) == WAIT_OBJECT_0;
    return result;
}

// Each SetEvent with a thread waiting releases one thread, even when the
// next SetEvent comes before the woken thread has run: N sets, N waiters,
// all N through and no signal left behind.
TEST(Events, AutoResetReleasesOneWaiterPerSetMadeBeforeAnyWaiterRuns) {
    for (int waiters : {2, 3, 8}) {
        for (int round = 0; round < 50; ++round) {
            SCOPED_TRACE(testing::Message() << waiters << " waiters, round " << round);
            // Released waiters return at once; the time-out only bounds a failure.
            const SetBurst r = BurstOfSets(waiters, waiters, 5000);
            ASSERT_EQ(r.released, waiters);
            ASSERT_FALSE(r.leftSignalled);
        }
    }
}

// Fewer sets than waiters: exactly that many released, the rest time out,
// and the time-outs neither take nor leave a signal.
TEST(Events, AutoResetWithMoreWaitersThanSetsReleasesExactlyTheSets) {
    struct Case {
        int waiters;
        int sets;
    } cases[] = {{2, 1}, {5, 2}, {4, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.waiters << " waiters, " << c.sets << " sets");
        const SetBurst r = BurstOfSets(c.waiters, c.sets, 6 * kShortMs);
        EXPECT_EQ(r.released, c.sets);
        EXPECT_EQ(r.timedOut, c.waiters - c.sets);
        EXPECT_FALSE(r.leftSignalled);
    }
}

// With nobody waiting a signal is kept for exactly one later wait (however
// many sets made it), ResetEvent withdraws it, and a wait that times out
// takes nothing.
TEST(Events, AutoResetWithoutWaitersKeepsOneSignal) {
    EventHandle e(FALSE, FALSE);
    for (int sets : {1, 3}) {
        for (int i = 0; i < sets; ++i) ASSERT_TRUE(SetEvent(e.h));
        DWORD later = WAIT_FAILED;
        std::thread waiter([&] { later = WaitForSingleObject(e.h, kShortMs); });
        waiter.join();
        EXPECT_EQ(later, WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
    }
    ASSERT_TRUE(SetEvent(e.h));
    ASSERT_TRUE(ResetEvent(e.h));
    EXPECT_EQ(WaitForSingleObject(e.h, kShortMs), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e.h));
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
}

// A waiter whose time-out runs out just as SetEvent is called either takes
// the signal or leaves it for the next wait: never both, never neither.
TEST(Events, AutoResetSignalRacingATimeOutIsNeitherLostNorDoubled) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        EventHandle e(FALSE, FALSE);
        DWORD result = WAIT_FAILED;
        std::thread waiter([&] { result = WaitForSingleObject(e.h, 1); });
        // Spread the set around the waiter's deadline.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 40)));
        EXPECT_TRUE(SetEvent(e.h));
        waiter.join();
        const bool takenByWaiter = result == WAIT_OBJECT_0;
        ASSERT_TRUE(takenByWaiter || result == WAIT_TIMEOUT);
        const bool leftForNext = WaitForSingleObject(e.h, 0) == WAIT_OBJECT_0;
        ASSERT_NE(takenByWaiter, leftForNext);
    }
}

// Every thread waiting on a manual-reset event when it is set is released,
// even when ResetEvent follows at once.
TEST(Events, ManualResetReleasesEveryCurrentWaiterEvenIfResetAtOnce) {
    constexpr int kWaiters = 4;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        EventHandle e(TRUE, FALSE);
        std::atomic<int> released{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kWaiters; ++i) {
            threads.emplace_back([&] {
                if (WaitForSingleObject(e.h, 20 * kShortMs) == WAIT_OBJECT_0) ++released;
            });
        }
        EXPECT_TRUE(AwaitBlockedWaiters(e.h, kWaiters));
        EXPECT_TRUE(SetEvent(e.h));
        EXPECT_TRUE(ResetEvent(e.h));
        for (auto& t : threads) t.join();
        ASSERT_EQ(released.load(), kWaiters);
        ASSERT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
    }
}

// A wait with no time-out ends with the set, for either kind of event.
TEST(Events, InfiniteWaitEndsWithTheSet) {
    for (BOOL manual : {FALSE, TRUE}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        EventHandle e(manual, FALSE);
        DWORD result = WAIT_FAILED;
        std::thread waiter([&] { result = WaitForSingleObject(e.h, INFINITE); });
        EXPECT_TRUE(AwaitBlockedWaiters(e.h, 1));
        EXPECT_TRUE(SetEvent(e.h));
        waiter.join();
        EXPECT_EQ(result, WAIT_OBJECT_0);
        EXPECT_EQ(compat::EventWaiterCountForTesting(e.h), 0u);
        EXPECT_EQ(WaitForSingleObject(e.h, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    }
}

TEST(LastError, IsPerThread) {
    SetLastError(1234);
    DWORD seenInOther = 0;
    std::thread other([&] {
        seenInOther = GetLastError();
        SetLastError(42);
    });
    other.join();
    EXPECT_EQ(seenInOther, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(ProcessClock, CountsWallMillisecondsAndCanBeReplaced) {
    const std::clock_t before = ProcessClock();
    EXPECT_GE(before, 0);
    Sleep(2 * kShortMs);
    const std::clock_t after = ProcessClock();
    // Sleeping uses no CPU: a CPU-time clock would barely move.
    EXPECT_GE(after - before, static_cast<std::clock_t>(2 * kShortMs));

    compat::SetProcessClockForTesting([] { return std::clock_t{123456}; });
    EXPECT_EQ(ProcessClock(), 123456);
    compat::SetProcessClockForTesting(nullptr);
    EXPECT_GE(ProcessClock(), after);
}

}  // namespace
