// The device's frame grid and its fault schedule, on made-up times and
// counts: which request waits, which skips ahead, which one fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "Faults.h"
#include "Options.h"
#include "Pacing.h"

namespace {

using driverd::Clock;
using driverd::FaultPlan;
using driverd::FramePacer;
using Kind = FramePacer::Step::Kind;
using std::chrono::milliseconds;

TEST(FramePacerTest, FramesKeepToTheGridSkipMissedOnesAndNeverWaitPastTheRequest) {
    const Clock::time_point t0 = Clock::now();
    const auto at = [&](int ms) { return t0 + milliseconds(ms); };
    FramePacer pacer(10);  // a frame every 100 ms
    pacer.Start(t0);

    auto step = pacer.Next(at(0), at(1000));  // the first frame is due at once
    EXPECT_EQ(step.kind, Kind::Now);
    EXPECT_EQ(step.skipped, 0u);

    step = pacer.Next(at(10), at(1010));  // early: waits for its slot
    EXPECT_EQ(step.kind, Kind::Wait);
    EXPECT_EQ(step.until, at(100));

    step = pacer.Next(at(550), at(1550));  // slots 200, 300 and 400 went by unasked
    EXPECT_EQ(step.kind, Kind::Now);
    EXPECT_EQ(step.skipped, 3u);

    // The next slot (600) lies beyond this request's patience: it times out
    // at its own deadline and leaves the slot to the next request.
    step = pacer.Next(at(560), at(590));
    EXPECT_EQ(step.kind, Kind::TooLate);
    EXPECT_EQ(step.until, at(590));
    step = pacer.Next(at(570), at(1570));
    EXPECT_EQ(step.kind, Kind::Wait);
    EXPECT_EQ(step.until, at(600));

    pacer.Start(at(5000));  // a new stream starts its own grid
    EXPECT_EQ(pacer.Next(at(5000), at(6000)).kind, Kind::Now);
    step = pacer.Next(at(5001), at(6001));
    EXPECT_EQ(step.kind, Kind::Wait);
    EXPECT_EQ(step.until, at(5100));
}

TEST(FramePacerTest, UnpacedAnswersEveryRequestAtOnce) {
    const Clock::time_point t0 = Clock::now();
    FramePacer pacer(0);
    pacer.Start(t0);
    for (int i = 0; i < 3; ++i) {
        const auto step = pacer.Next(t0, t0 + milliseconds(1));
        EXPECT_EQ(step.kind, Kind::Now);
        EXPECT_EQ(step.skipped, 0u);
    }
}

// Which of the first ten events of each kind are faults, for one set of options.
TEST(FaultPlanTest, EachOptionPicksItsOwnEvents) {
    driverd::Options options;
    options.timeoutEvery = 5;
    options.timeoutRun = 2;
    options.noFrameEvery = 3;
    options.corruptEvery = 4;
    options.removeAfter = 3;
    FaultPlan plan(options);

    std::vector<int> timeouts, noFrames, damaged, removals;
    std::vector<std::uint64_t> numbers;
    for (int i = 1; i <= 10; ++i) {
        if (plan.RequestTimesOut()) timeouts.push_back(i);
        if (plan.ReplyCarriesNoFrame()) noFrames.push_back(i);
        std::uint64_t number = 0;
        if (plan.FrameIsDamaged(number)) damaged.push_back(i);
        numbers.push_back(number);
        if (plan.RemovalDue()) removals.push_back(i);
    }
    EXPECT_EQ(timeouts, (std::vector<int>{4, 5, 9, 10}));  // the last two of every five
    EXPECT_EQ(noFrames, (std::vector<int>{3, 6, 9}));
    EXPECT_EQ(damaged, (std::vector<int>{4, 8}));
    EXPECT_EQ(numbers.front(), 1u);
    EXPECT_EQ(numbers.back(), 10u);
    EXPECT_EQ(removals, (std::vector<int>{3}));  // once, until the socket is made again

    plan.Relisted();
    EXPECT_FALSE(plan.RemovalDue());
    EXPECT_FALSE(plan.RemovalDue());
    EXPECT_TRUE(plan.RemovalDue());
}

TEST(FaultPlanTest, NoOptionsNoFaults) {
    FaultPlan plan{driverd::Options{}};
    for (int i = 0; i < 100; ++i) {
        std::uint64_t number = 0;
        EXPECT_FALSE(plan.RequestTimesOut());
        EXPECT_FALSE(plan.ReplyCarriesNoFrame());
        EXPECT_FALSE(plan.FrameIsDamaged(number));
        EXPECT_FALSE(plan.RemovalDue());
    }
}

TEST(FaultPlanTest, ATimeoutRunLongerThanItsPeriodFailsEveryRequest) {
    driverd::Options options;
    options.timeoutEvery = 3;
    options.timeoutRun = 7;  // refused on the command line; the plan still stays in bounds
    FaultPlan plan(options);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(plan.RequestTimesOut());
}

}  // namespace
