// Frame-request time-outs through the real process thread: a long random
// script of successes, time-outs (121) and device removals (1617), and the
// requests the driver sees compared, one by one, with a model of the rule:
// a time-out counts, any other answer of the driver except a removal clears
// the count, the tenth in a row closes the stream (which opens again at
// once); a removal re-creates the handle and opens a new stream without a
// close and leaves the count as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FrameMaker.h"
#include "SwitchedOffUser.h"
#include "KxFileUtil.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/ScriptedDriver.h"
#include "support/TempEnv.h"

namespace {

using namespace std::chrono_literals;
using Driver = ScriptedDriver;

enum class Answer { Success, Timeout, Removed };

// One request as the driver saw it, and on which connection.
struct Seen {
    std::uint32_t code;
    int connection;
    bool operator==(const Seen&) const = default;
};

std::string Describe(const Seen& s) {
    const char* name = s.code == Driver::OPEN ? "open" : s.code == Driver::FRAME ? "frame" : s.code == Driver::CLOSE ? "close" : "?";
    return std::string(name) + "@" + std::to_string(s.connection);
}

// Runs of time-outs of every length around the limit, broken by a success
// or a removal; now and then a removal inside a run.
std::vector<Answer> Script(std::mt19937& rng, std::size_t requests) {
    std::vector<Answer> script;
    while (script.size() < requests) {
        const int pick = std::uniform_int_distribution<int>(0, 19)(rng);
        int run = pick < 6 ? 9 : pick < 12 ? 10 : pick < 14 ? 11 : std::uniform_int_distribution<int>(0, 20)(rng);
        for (; run > 0; --run) {
            script.push_back(Answer::Timeout);
            if (std::uniform_int_distribution<int>(0, 40)(rng) == 0) script.push_back(Answer::Removed);
        }
        script.push_back(std::uniform_int_distribution<int>(0, 4)(rng) == 0 ? Answer::Removed : Answer::Success);
    }
    script.resize(requests);
    return script;
}

struct Model {
    std::vector<Seen> requests;
    int closes = 0, removals = 0, ninesKept = 0, tensClosed = 0, runsAcrossRemoval = 0;
};

Model Expect(const std::vector<Answer>& script) {
    Model m;
    int connection = 1, count = 0;
    bool removedInRun = false;
    m.requests.push_back({Driver::OPEN, connection});
    for (Answer a : script) {
        m.requests.push_back({Driver::FRAME, connection});
        if (a == Answer::Success) {
            if (count == 9) ++m.ninesKept;
            count = 0;
            removedInRun = false;
        } else if (a == Answer::Timeout) {
            if (++count == 10) {
                ++m.closes;
                ++m.tensClosed;
                if (removedInRun) ++m.runsAcrossRemoval;
                count = 0;
                removedInRun = false;
                m.requests.push_back({Driver::CLOSE, connection});
                m.requests.push_back({Driver::OPEN, connection});
            }
        } else {
            ++m.removals;
            if (count > 0) removedInRun = true;
            m.requests.push_back({Driver::OPEN, ++connection});
        }
    }
    return m;
}

Driver::Bytes EmptyFrame() { return frames::Frame(FRAME_TYPE_YUY2, 0, 640, 480, {}); }

class TimeoutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TempEnv::Set("SMARTCAM_LOG", "/dev/null");
        frames::UseSwitchedOffConsoleUser();
    }
    void TearDown() override { frames::ForgetConsoleUser(); }
    TempEnv env;
};

TEST_F(TimeoutsTest, NineThenSuccessKeepsTheStreamTenInARowCloseIt) {
    const std::size_t requests = frames::LongForm() ? 20000 : 3000;
    const unsigned seed = 121161u;
    std::mt19937 rng(seed);
    const std::vector<Answer> script = Script(rng, requests);
    const Model model = Expect(script);

    std::mutex mutex;
    std::vector<Seen> seen;
    std::size_t frameRequests = 0;
    std::promise<void> played;
    std::atomic<Driver*> self{nullptr};
    Driver driver(env.Path("run"), [&](const Driver::Request& r) {
        std::lock_guard<std::mutex> lock(mutex);
        // The script's consequences end at its last answer's next request.
        if (frameRequests > script.size()) return Driver::Ok(EmptyFrame());
        seen.push_back({r.code, self.load()->Connections()});
        if (r.code == Driver::OPEN) return Driver::Ok(Driver::U32(1));
        if (r.code != Driver::FRAME) return Driver::Ok();
        const std::size_t index = frameRequests++;
        if (index == script.size()) {
            seen.pop_back();
            played.set_value();
            return Driver::Ok(EmptyFrame());
        }
        switch (script[index]) {
            case Answer::Timeout: return Driver::Fail(121);
            case Answer::Removed: return Driver::Fail(1617);
            default: return Driver::Ok(EmptyFrame());
        }
    });
    self = &driver;

    SmartCameraPlugin plugin;
    ASSERT_TRUE(plugin.Start());
    const bool finished = played.get_future().wait_for(120s) == std::future_status::ready;
    plugin.Stop();
    ASSERT_TRUE(finished) << "the loop stopped asking for frames";

    std::lock_guard<std::mutex> lock(mutex);
    std::size_t firstDifference = 0;
    while (firstDifference < seen.size() && firstDifference < model.requests.size() &&
           seen[firstDifference] == model.requests[firstDifference])
        ++firstDifference;
    int closes = 0, opens = 0;
    for (const Seen& s : seen) {
        closes += s.code == Driver::CLOSE;
        opens += s.code == Driver::OPEN;
    }
    const int mismatches = seen == model.requests ? 0 : 1;
    std::printf(
        "reliability timeouts: requests=%zu seed=%u removals=%d nine-then-success-kept=%d ten-in-a-row-closed=%d "
        "runs-across-removal-closed=%d closes=%d model-closes=%d opens=%d connections=%d mismatches=%d\n",
        script.size(), seed, model.removals, model.ninesKept, model.tensClosed, model.runsAcrossRemoval, closes,
        model.closes, opens, driver.Connections(), mismatches);
    if (firstDifference < std::max(seen.size(), model.requests.size())) {
        std::ostringstream where;
        for (std::size_t i = firstDifference >= 3 ? firstDifference - 3 : 0;
             i < firstDifference + 4 && i < std::max(seen.size(), model.requests.size()); ++i)
            where << " [" << i << "] seen " << (i < seen.size() ? Describe(seen[i]) : "-") << " model "
                  << (i < model.requests.size() ? Describe(model.requests[i]) : "-");
        ADD_FAILURE() << "requests differ from the model at " << firstDifference << ":" << where.str();
    }
    EXPECT_GT(model.ninesKept, 0);
    EXPECT_GT(model.tensClosed, 0);
    EXPECT_GT(model.runsAcrossRemoval, 0);
}

}  // namespace
