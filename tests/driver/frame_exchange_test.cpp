// One frame request against a driver played by the test: what each request
// came to, the reply in the static reply buffer, the request buffer sent as
// it is, and the log of a run of failed requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/DeviceSession.h"
#include "driver/FrameExchange.h"
#include "plugin/OperationLogs.h"
#include "support/ScriptedDriver.h"
#include "support/TempEnv.h"

namespace {

using Driver = ScriptedDriver;

TEST(FrameRequesterTest, EachRequestSaysWhatItCameTo) {
    TempEnv env;
    const FrameProps served = {1, 4, 2, 1};
    std::vector<Driver::Bytes> inputs;
    // Answers in turn: a frame, two time-outs, two other failures, a frame, a removal.
    const std::vector<std::uint32_t> script = {0, 121, 121, 31, 31, 0, 1617};
    std::size_t next = 0;
    Driver driver(env.Path("run"), [&](const Driver::Request& r) {
        inputs.push_back(r.input);
        const std::uint32_t error = next < script.size() ? script[next++] : 0;
        if (error != 0) return Driver::Fail(error);
        Driver::Bytes output(FRAME_PROPS_SIZE + 4, 0xAB);
        std::memcpy(output.data(), &served, FRAME_PROPS_SIZE);
        return Driver::Ok(output);
    });
    HANDLE device = CreateFileW(FILTER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);

    FrameExchange::Clear();
    std::memcpy(FrameExchange::Request(), "\x03\0\0\0", 4);
    FrameRequester requester(PROCESS_THREAD_LOG);
    const FrameRequestResult first = requester.Exchange(device, FRAME_PROPS_SIZE);
    EXPECT_EQ(first.status, FrameRequestStatus::Frame);
    EXPECT_EQ(first.error, 0u);
    const FrameProps header = FrameExchange::TakeReplyHeader();
    EXPECT_EQ(std::memcmp(&header, &served, sizeof header), 0);
    EXPECT_EQ(FrameExchange::Reply()[FRAME_PROPS_SIZE], 0xAB);

    const FrameRequestStatus expected[] = {FrameRequestStatus::TimedOut, FrameRequestStatus::TimedOut,
                                           FrameRequestStatus::Failed, FrameRequestStatus::Failed,
                                           FrameRequestStatus::Frame, FrameRequestStatus::DeviceRemoved};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const FrameRequestResult result = requester.Exchange(device, FRAME_PROPS_SIZE);
        EXPECT_EQ(result.status, expected[i]) << i;
        EXPECT_EQ(result.error, script[i + 1]) << i;
    }
    requester.End();
    CloseHandle(device);

    ASSERT_EQ(inputs.size(), 7u);
    // The first request sent the request buffer's header as it was.
    ASSERT_EQ(inputs[0].size(), FRAME_PROPS_SIZE);
    EXPECT_EQ(inputs[0][0], 3);
    // The next ones carry the header taken from the reply.
    EXPECT_EQ(std::memcmp(inputs[1].data(), &served, FRAME_PROPS_SIZE), 0);

    const auto line = [](const std::string& text) { return text + "(" + PROCESS_THREAD_CONTEXT + ")"; };
    EXPECT_EQ(LogEntries(env.LogFile()),
              (std::vector<std::string>{line("ERROR FrameRequest Error121"), line("INFO FrameRequest Error121 ended after 2 requests"),
                                        line("ERROR FrameRequest Error31"), line("INFO FrameRequest Error31 ended after 2 requests"),
                                        line("ERROR FrameRequest Error1617"),
                                        line("INFO FrameRequest Error1617 ended after 1 requests")}));
    FrameExchange::Clear();
}

}  // namespace
