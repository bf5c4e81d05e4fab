// The command line: a bad argument ends the driver with one line.

#include <algorithm>

#include "DriverdFixture.h"

namespace {

using driverdtest::Bytes;
using driverdtest::Client;
using driverdtest::DriverdTest;
using driverdtest::DriverProcess;

// Each row is a whole argument list for its own driver process. The driver must end by itself with
// a non-zero code, so a row that it accepts fails the test.
TEST_F(DriverdTest, BadArgumentsFailWithOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--format", "yuy2", "--size", "1280x720"},
        {"--format", "h264"},
        {"--size", "12x"},
        {"--fps", "fast"},
        {"--source", "/nonexistent/picture.jpg"},
        {"--source", "/etc/hostname"},
        {"--camera-id", "1"},
        {"--timeout-every", "3", "--timeout-run", "4"},
        {"--timeout-run", "0"},
        {"--fail-with", "31"},
        {"--fail-after", "3"},
        {"--fail-for", "100", "--fail-with", "0"},
        {"--trace", "/nonexistent/folder/trace.jsonl"},
        {"--preview", "8090"},
        {"--preview", "127.0.0.1:70000"},
        {"--preview", "127.0.0.1:80a"},
        {"--preview-token", "token.txt"},
        {"--preview", "127.0.0.1:0", "--preview-token", "/nonexistent/folder/token.txt"},
        {"--record", "/nonexistent/folder/out.mp4"},
        {"--record", "out.txt"},
        {"--snapshot", "/nonexistent/folder/snap.png"},
    };
    for (const auto& args : cases) {
        // The row's last argument labels a failure, for example 70000 in the port.
        SCOPED_TRACE(args.back());
        DriverProcess driver(args);
        EXPECT_NE(driver.Wait(), 0);
        const std::string err = driver.Err();
        // Exactly one newline is allowed on stderr, so a silent exit fails as much as a long usage
        // text does.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    DriverProcess yuy2({"--format", "yuy2", "--size", "1280x720"});
    // The loop above takes any non-zero code; this size and format pair must give exactly 2.
    EXPECT_EQ(yuy2.Wait(), 2);
}

}  // namespace
