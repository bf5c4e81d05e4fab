// Telemetry events leave through the host's reporter, one JSON line each.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugin/SmartCameraPlugin.h"
#include "session/Telemetry.h"
#include "support/TempEnv.h"

namespace {

TEST(TelemetryTest, EmptyTextSendsNothingAndTextSendsOneEvent) {
    TempEnv env;
    SmartCameraPlugin plugin;
    // This has to come before the other sends: the file's absence shows that nothing was written,
    // and a later event would create it.
    plugin.SendTelemetry(EVT_CAMERA_USAGE, "");
    EXPECT_FALSE(std::filesystem::exists(env.TelemetryFile()));

    plugin.SendTelemetry(EVT_CAMERA_USAGE, "Smart Camera Usage time:2.0s, Average FPS: 29.5Hz");
    plugin.SendTelemetry(EVT_FRAME_TYPE_CHANGED, "FrameType Change, \"quoted\"");
    const auto lines = TempEnv::ReadLines(env.TelemetryFile());
    ASSERT_EQ(lines.size(), 2u);
    const auto first = nlohmann::json::parse(lines[0]);
    // The event code is expected as a JSON string; a number with the same digits would not compare
    // equal.
    EXPECT_EQ(first["event"], "631770006");
    EXPECT_EQ(first["text"], "Smart Camera Usage time:2.0s, Average FPS: 29.5Hz");
    EXPECT_TRUE(first["time"].is_string());
    // Parsing gives the quotes back only if they were escaped when written.
    EXPECT_EQ(nlohmann::json::parse(lines[1])["text"], "FrameType Change, \"quoted\"");
}

}  // namespace
