// Stop in every state of the process thread: SIGTERM to the host must end it
// within a second, plus at most the wait of the one frame request the driver
// may be holding. The bound is loose on purpose: it tells a stop that works
// from one that hangs in a wait, and says nothing about speed.
#include <fstream>

#include "e2e/LoopHarness.h"

namespace e2e {
namespace {

constexpr double kStopSeconds = 1.0;
constexpr double kSlackSeconds = 1.0;

bool LogHas(const std::string& logFile, const std::string& text) {
    std::ifstream in(logFile);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

struct StopCase {
    const char* name;
    std::vector<std::string> settings;    // before the host starts; empty: first start, defaults
    std::vector<std::string> driverArgs;  // beyond format, pacing and trace
    double requestWaitSeconds;            // the driver's --wait-ms, as far as a request can be held by it
    // Waits until the host is in the state; fails the test if it never gets there.
    void (*reach)(const TraceFile& trace, const TempEnv& env, ChildProcess& host);
};

const StopCase kCases[] = {
    {"Idle", {}, {}, 0.0,
     [](const TraceFile& trace, const TempEnv&, ChildProcess& host) {
         // Switch on with no effect: the first start stores the defaults, announces it and opens nothing.
         ASSERT_TRUE(host.WaitForOutput(
             [](const std::string& l) { return l.rfind("notice 4925243 MSG_SETTINGS_CHANGED ", 0) == 0; }, kPatience));
         std::this_thread::sleep_for(200ms);
         EXPECT_EQ(trace.Read().size(), 0u) << "no stream is needed";
     }},
    {"WaitingInOpen", {"background=1"}, {"--open-wait", "600000"}, 0.0,
     [](const TraceFile& trace, const TempEnv&, ChildProcess&) {
         const Lines lines = trace.WaitFor([](const Lines& l) { return !l.empty(); });
         ASSERT_FALSE(lines.empty());
         ASSERT_TRUE(Is(lines[0], "open", "wait")) << lines[0].dump();
         std::this_thread::sleep_for(300ms);  // into the wait for the event
     }},
    {"Streaming", {"background=1"}, {"--wait-ms", "1000"}, 1.0,
     [](const TraceFile& trace, const TempEnv&, ChildProcess&) {
         const Lines lines = trace.WaitFor([](const Lines& l) { return Count(l, IsFrame) >= 5; });
         ASSERT_GE(Count(lines, IsFrame), 5u);
     }},
    {"DriverTimingOut", {"background=1"}, {"--timeout-every", "1", "--wait-ms", "1500"}, 1.5,
     [](const TraceFile& trace, const TempEnv&, ChildProcess&) {
         const Lines lines = trace.WaitFor([](const Lines& l) { return Count(l, IsFrame) >= 1; });
         ASSERT_GE(Count(lines, IsFrame), 1u);
         std::this_thread::sleep_for(500ms);  // inside a request the driver holds
     }},
    {"DriverFailing", {"background=1"}, {"--fail-for", "600000", "--fail-with", "31"}, 0.0,
     [](const TraceFile& trace, const TempEnv&, ChildProcess&) {
         // Every request fails at once: the loop sits in its pause between them.
         const Lines lines =
             trace.WaitFor([](const Lines& l) { return Count(l, [](const Json& j) { return Is(j, "frame", "failed"); }) >= 5; });
         ASSERT_GE(Count(lines, [](const Json& j) { return Is(j, "frame", "failed"); }), 5u);
     }},
    {"RecreationPause", {"background=1"}, {"--remove-after", "5", "--removed-for", "600000"}, 0.0,
     [](const TraceFile& trace, const TempEnv& env, ChildProcess&) {
         const Lines lines = trace.WaitFor([](const Lines& l) {
             return Count(l, [](const Json& j) { return Is(j, "frame", "removed"); }) > 0;
         });
         ASSERT_EQ(Count(lines, [](const Json& j) { return Is(j, "frame", "removed"); }), 1u);
         // The first attempt failed: the plug-in now sits in its 5000 ms pause.
         const auto until = SteadyClock::now() + kPatience;
         while (!LogHas(env.LogFile(), "Recreate Filter Driver Handle Failed")) {
             ASSERT_LT(SteadyClock::now(), until) << "the handle was never tried again";
             std::this_thread::sleep_for(20ms);
         }
         std::this_thread::sleep_for(300ms);
     }},
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopTest : public LoopFixture, public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTest, SigtermEndsTheHostInTime) {
    const StopCase& c = GetParam();
    if (!c.settings.empty()) {
        ASSERT_NO_FATAL_FAILURE(Set(c.settings));
    }
    ASSERT_NO_FATAL_FAILURE(StartDriver(kMjpeg, c.driverArgs));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_NO_FATAL_FAILURE(c.reach(trace_, env_, *host_));

    const double seconds = StopHost();
    EXPECT_LE(seconds, kStopSeconds + c.requestWaitSeconds + kSlackSeconds);
    ASSERT_NO_FATAL_FAILURE(StopDriver());

    // An open stream is closed on the way out, a waiting open included.
    const Lines lines = trace_.Read();
    const std::size_t opens = Count(lines, [](const Json& j) { return j.value("op", "") == "open"; });
    const std::size_t closes = Count(lines, [](const Json& j) { return Is(j, "close", "closed"); });
    if (std::string(c.name) == "RecreationPause") {
        EXPECT_EQ(closes, 0u) << "a removed device gets no close";
    } else if (opens > 0) {
        EXPECT_EQ(closes, opens);
        EXPECT_TRUE(Is(lines.back(), "close", "closed")) << lines.back().dump();
    }
    if (std::string(c.name) == "DriverFailing") {
        EXPECT_TRUE(LogHas(env_.LogFile(), "FrameRequest Error31 ended after ")) << "the count is lost at the end";
    }
    if (std::string(c.name) == "WaitingInOpen") {
        EXPECT_EQ(Count(lines, IsFrame), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(States, StopTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
