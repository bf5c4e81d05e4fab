// A Google Test program that misbehaves on request, for the harness's own
// tests: the harness must judge each misbehaviour failed, however green the
// program's output looked up to it.
//   (no argument)       both cases pass and the program ends normally
//   --crash-in-second   the second case dies of an access violation
//   --exit-in-second    the second case ends the process with status 0
//   --crash-at-exit     both cases pass, then the process dies as it exits
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

enum class Mode { Sound, CrashInSecond, ExitInSecond, CrashAtExit };
Mode mode = Mode::Sound;

void Crash() {
    // An address no process maps: the access violation of a freed thread block.
    volatile int* const nowhere = reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(-8));
    *nowhere = 1;
}

TEST(Harness, FirstCasePasses) { EXPECT_EQ(1 + 1, 2); }

TEST(Harness, SecondCaseMisbehavesOnRequest) {
    if (mode == Mode::CrashInSecond) Crash();
    if (mode == Mode::ExitInSecond) std::exit(0);
    EXPECT_TRUE(true);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--crash-in-second") == 0) mode = Mode::CrashInSecond;
        if (std::strcmp(argv[i], "--exit-in-second") == 0) mode = Mode::ExitInSecond;
        if (std::strcmp(argv[i], "--crash-at-exit") == 0) mode = Mode::CrashAtExit;
    }
    if (mode == Mode::CrashAtExit) std::atexit(Crash);
    return RUN_ALL_TESTS();
}
