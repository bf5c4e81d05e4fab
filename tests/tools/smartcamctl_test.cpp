// The control tool as a user runs it: a child process against a real
// registry store and, where it matters, a real router in this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IPCMessage.h"
#include "KxFileUtil.h"
#include "linux_text.h"
#include "support/HostRouter.h"
#include "support/TempEnv.h"

// Each test starts the tool with a private environment, waits for it to end, and then checks its
// exit code, its two output files and the registry values it left behind. The fixture points this
// process and the child at the same store, so values written on one side can be read on the other.
// Tests of messages also run a router here and attach clients to it over the named pipe. Exit code
// 0 stands for success, 1 for a store that cannot be written and 2 for wrong arguments.
extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string TOOL = std::string(SMARTCAM_STAGE_DIR) + "/smartcamctl";
const std::wstring PIPE_NAME = L"\\\\.\\Pipe\\iTravioAssistant";
constexpr std::int32_t PLUGIN_MODULE = 0xCD0000;
constexpr std::int32_t HOST_MODULE = 0xCE0000;
constexpr std::int32_t MSG_SETTINGS_CHANGED = 0x4B273B;
// In decimal this is 4925245 and the next one 4925246, the numbers the monitor test expects in the
// printed notices.
constexpr std::int32_t MSG_BACKGROUND_MISSING = 0x4B273D;
constexpr std::int32_t MSG_DRIVER_UNAVAILABLE = 0x4B273E;
const std::string SID = "S-1-22-1-4242";
// The key is opened below HKEY_USERS, so it starts with the same SID the tool is given through
// --sid.
const std::wstring KEY = L"S-1-22-1-4242\\SOFTWARE\\Kestrix\\Pelmora\\SmartCamera";

// A file that cannot be opened reads as empty text.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final newline adds no empty line, and a last line without one still counts.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The tool as a child process with its output in files, so nothing blocks
// on a full pipe; a run that outlives its time is killed and reported.
class ToolProcess {
public:
    // The output files have fixed names in the test's folder and are emptied at each start, so the
    // output of one run must be read before the next run begins.
    ToolProcess(const TempEnv& env, const std::vector<std::string>& args, const std::string& workDir = "")
        : out_(env.Path("tool.out")), err_(env.Path("tool.err")) {
        std::vector<std::string> argv = {TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        // Taken by reference, as the pointers must lead into argv itself, which has to stay
        // unchanged until the spawn.
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Only the child changes folder; the test process keeps its own.
        if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
        // posix_spawn returns an error number and may leave the id undefined, so a failure is
        // recorded as -1.
        if (posix_spawn(&pid_, TOOL.c_str(), &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ToolProcess() {
        // A failed assertion can leave a test early with the tool still running; killing and
        // reaping it here leaves no stray or zombie process.
        if (pid_ > 0 && exitCode_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Exit code, or -1 for a start failure, a signal or a run past the time-out.
    int Wait(std::chrono::milliseconds timeout = 10s) {
        if (pid_ <= 0) return -1;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Once a code is stored the loop is skipped, so a second call returns the same result
        // without waiting on a reaped child.
        while (exitCode_ == kRunning) {
            int status = 0;
            // WNOHANG yields 0 while the child runs, which leads to the deadline check and then a
            // short sleep.
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                // Reaps the killed child, so that the destructor has nothing left to do.
                waitpid(pid_, nullptr, 0);
                exitCode_ = -1;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return exitCode_;
    }
    void Signal(int signal) const {
        // Without the check, a failed start would call kill with -1, which signals every process
        // the user may reach.
        if (pid_ > 0) kill(pid_, signal);
    }
    // Waits until the tool's standard error holds the text.
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The text is looked for before the clock is checked, so text already present succeeds
        // even with a zero time-out.
        while (ReadAll(err_).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::string Stdout() const { return ReadAll(out_); }
    std::string Stderr() const { return ReadAll(err_); }

private:
    // Must differ from -1, which is a final result; otherwise a killed run would look as if it
    // were still going.
    static constexpr int kRunning = -2;
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    int exitCode_ = kRunning;
};

struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};

RunResult RunTool(const TempEnv& env, const std::vector<std::string>& args, const std::string& workDir = "") {
    ToolProcess tool(env, args, workDir);
    // The files are read only after the tool has ended, when they are complete.
    const int code = tool.Wait();
    return {code, tool.Stdout(), tool.Stderr()};
}

class SmartcamctlTest : public ::testing::Test {
protected:
    // env_ is built before this body runs and clears the variable, so the store path has to be set
    // here and not earlier.
    SmartcamctlTest() { TempEnv::Set("SMARTCAM_REGISTRY", env_.Path("state/registry.db")); }
    ~SmartcamctlTest() override { unsetenv("SMARTCAM_REGISTRY"); }

    // The type of the output argument selects the GetValue overload, and a value stored as the
    // other kind gives false. The tests use this to check the kind as well as the content.
    static bool StoredInt(const wchar_t* name, int& value) {
        return Registry::GetValue(HKEY_USERS, KEY, name, value, KEY_ALL_ACCESS);
    }
    static bool StoredString(const wchar_t* name, std::wstring& value) {
        return Registry::GetValue(HKEY_USERS, KEY, name, value, KEY_ALL_ACCESS);
    }

    TempEnv env_;
};

const std::string NO_HOST = "host not running: the plug-in reads the settings at its next start";

TEST_F(SmartcamctlTest, SetThenGetRoundTripsWithTheStoredKinds) {
    // Nothing stored yet: every name with an empty value.
    RunResult get = RunTool(env_, {"--sid", SID, "get"});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    // The order is fixed and does not depend on what is stored.
    EXPECT_EQ(Lines(get.out), (std::vector<std::string>{"switch=", "background=", "path=", "track=", "eye="}));

    const std::string work = env_.Path("work");
    // The file must exist, because a missing picture draws a warning that the check below would
    // catch.
    TempEnv::WriteFile(work + "/pictures/beach.jpg", "not really a picture");
    const RunResult set =
        RunTool(env_, {"set", "eye=1", "path=pictures/../pictures/beach.jpg", "background=5", "track=1", "switch=0", "--sid", SID},
            work);
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.err.find("warning"), std::string::npos) << set.err;

    get = RunTool(env_, {"--sid", SID, "get"});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    // The assignments were given in another order, yet get prints its own. The relative path comes
    // back absolute, resolved against the tool's working folder, with the pictures/.. step
    // removed.
    const std::vector<std::string> expected = {"switch=0", "background=5", "path=" + work + "/pictures/beach.jpg",
                                               "track=1", "eye=1"};
    EXPECT_EQ(Lines(get.out), expected);

    // The plug-in reads integers and the path with the matching overloads.
    int number = -1;
    std::wstring text;
    EXPECT_TRUE(StoredInt(L"smart_camera_background_replacement", number));
    EXPECT_EQ(number, 5);
    // Read with the wrong overload, each value must be refused: the switch is no string and the
    // path no integer.
    EXPECT_FALSE(StoredString(L"smart_camera_switch", text));
    EXPECT_TRUE(StoredString(L"smart_camera_background_image_path", text));
    EXPECT_FALSE(StoredInt(L"smart_camera_background_image_path", number));

    // A get feeds straight back into set.
    std::vector<std::string> again = {"--sid", SID, "set"};
    // The printed lines have the name=value form that set accepts, so they are passed on
    // unchanged.
    again.insert(again.end(), expected.begin(), expected.end());
    EXPECT_EQ(RunTool(env_, again).exitCode, 0);
    EXPECT_EQ(Lines(RunTool(env_, {"--sid", SID, "get"}).out), expected);
}

TEST_F(SmartcamctlTest, WithoutRouterStillWritesWarnsAndSucceeds) {
    const RunResult set = RunTool(env_, {"--sid", SID, "set", "path=" + env_.Path("missing.png"), "switch=1"});
    EXPECT_EQ(set.exitCode, 0);
    EXPECT_NE(set.err.find(NO_HOST), std::string::npos) << set.err;
    // A picture that is not there only draws a warning; the path is stored all the same.
    EXPECT_NE(set.err.find(env_.Path("missing.png") + " does not exist"), std::string::npos) << set.err;
    int value = -1;
    std::wstring path;
    EXPECT_TRUE(StoredInt(L"smart_camera_switch", value));
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(StoredString(L"smart_camera_background_image_path", path));
    EXPECT_EQ(path, compat::ToWide(env_.Path("missing.png")));
}

TEST_F(SmartcamctlTest, InvalidSetWritesNothingAndExitsTwo) {
    // Eye starts at 1 and each case begins with eye=0, so a tool that wrote before checking
    // everything would leave a 0 behind.
    ASSERT_TRUE(Registry::SetValue(HKEY_USERS, KEY, L"smart_camera_eye_correction", 1, KEY_ALL_ACCESS));
    // Each case starts with a valid change, which must not be written either.
    const std::vector<std::vector<std::string>> cases = {
        {"eye=0", "bogus=1"},        {"eye=0", "switch=2"},      {"eye=0", "switch="},
        {"eye=0", "background=6"},   {"eye=0", "background=-1"}, {"eye=0", "background=x"},
        {"eye=0", "track=1.0"},      {"eye=0", "track= 1"},      {"eye=0", "eye"},
        {"eye=0", "=1"},             {"eye=0", "path="},         {"eye=0", "background=99999999999"},
        {"eye=0", "eye=1"},
    };
    // Background accepts 5 in the first test, and 6 and -1 fail here, while 99999999999 does not
    // fit in 32 bits. In the last case the name is given twice: writing both would end at 1 again,
    // so only the exit code and the error line show that it was refused.
    for (const auto& assignments : cases) {
        std::vector<std::string> args = {"--sid", SID, "set"};
        args.insert(args.end(), assignments.begin(), assignments.end());
        const RunResult run = RunTool(env_, args);
        SCOPED_TRACE(assignments.back());
        EXPECT_EQ(run.exitCode, 2);
        // One line per failure, even though two assignments were given.
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        int eye = -1;
        EXPECT_TRUE(StoredInt(L"smart_camera_eye_correction", eye));
        EXPECT_EQ(eye, 1);
        int other = -1;
        EXPECT_FALSE(StoredInt(L"smart_camera_switch", other));
        EXPECT_FALSE(StoredInt(L"smart_camera_background_replacement", other));
    }
    // A set without assignments, no command at all and an unknown command count as wrong usage
    // too.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--sid", SID, "set"}, {}, {"frobnicate"}}) {
        EXPECT_EQ(RunTool(env_, args).exitCode, 2);
    }
}

TEST_F(SmartcamctlTest, UnwritableStoreIsAFailure) {
    // A folder where the store file should be: it cannot be opened.
    std::filesystem::create_directories(env_.Path("state/registry.db"));
    const RunResult run = RunTool(env_, {"--sid", SID, "set", "switch=1"});
    // The arguments are valid, so this is 1 and not the 2 of a usage error.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("cannot write switch"), std::string::npos) << run.err;
}

TEST_F(SmartcamctlTest, SetPostsOneSettingsChangedToThePlugin) {
    // Both logs are declared before the router and the client, whose callbacks hold references to
    // them, and so are destroyed after them.
    MessageLog toPluginModule;  // everything routed to the plug-in's code
    MessageLog pluginCallback;  // what a plug-in's client gets
    IPCMessageRouter router(PIPE_NAME);
    router.RegisterLocal(PLUGIN_MODULE, [&](TagIPCMessageItem& item) { toPluginModule.Add(item); });
    ASSERT_TRUE(router.Start());
    // A client with the same module id as the local handler: one post must reach both.
    IPCMessageClient plugin(PLUGIN_MODULE, false, false, PIPE_NAME);
    plugin.RegisterMessageCallback(MSG_SETTINGS_CHANGED, [&](TagIPCMessageItem& item) { pluginCallback.Add(item); });
    ASSERT_TRUE(plugin.IsConnected());

    const RunResult set = RunTool(env_, {"--sid", SID, "set", "background=4"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    // With a host to notify, the notice about a missing one must not appear.
    EXPECT_EQ(set.err, "");

    router.Drain();
    const auto messages = toPluginModule.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].msgId, MSG_SETTINGS_CHANGED);
    EXPECT_EQ(messages[0].targetModule, PLUGIN_MODULE);
    EXPECT_EQ(messages[0].data, std::optional<std::string>("1"));
    // The client's copy comes over the pipe, so it is waited for before its content is read.
    ASSERT_TRUE(pluginCallback.WaitFor(1));
    EXPECT_EQ(pluginCallback.Messages()[0].data, std::optional<std::string>("1"));
    // Removed while the log the callback refers to still exists.
    plugin.UnRegisterMessageCallbackAll();
}

TEST_F(SmartcamctlTest, MonitorWaitsForTheHostThenPrintsNoticesLikeItAndEndsOnCount) {
    ToolProcess monitor(env_, {"monitor", "--count", "2"});
    ASSERT_TRUE(monitor.WaitForStderr("host not running")) << monitor.Stderr();

    HostRouter host;
    ASSERT_TRUE(host.Started());
    // Notices posted before the monitor has connected could pass it by, so the test waits for this
    // text first.
    ASSERT_TRUE(monitor.WaitForStderr("connected to the host")) << monitor.Stderr();

    IPCMessageClient plugin(PLUGIN_MODULE, false, false, PIPE_NAME);
    ASSERT_TRUE(plugin.IsConnected());
    TagIPCMessageItem missing;
    missing.targetModule = HOST_MODULE;
    missing.msgId = MSG_BACKGROUND_MISSING;
    missing.msgParam = 0;
    missing.data = "0";
    // Starts as a copy and then swaps the data for null and adds text with a two-byte UTF-8
    // character and quotes, which covers null fields and escaping in the printed JSON.
    TagIPCMessageItem driver = missing;
    driver.msgId = MSG_DRIVER_UNAVAILABLE;
    driver.data = nullptr;
    driver.text = "caf\xc3\xa9 \"quoted\"";
    ASSERT_TRUE(plugin.PostIPCMessage(missing));
    ASSERT_TRUE(plugin.PostIPCMessage(driver));
    ASSERT_TRUE(plugin.PostIPCMessage(missing));  // past the count: not printed

    EXPECT_EQ(monitor.Wait(), 0) << monitor.Stderr();
    EXPECT_EQ(Lines(monitor.Stdout()), (std::vector<std::string>{
                                           "notice 4925245 MSG_BACKGROUND_MISSING " + IPCMessageToJson(missing),
                                           "notice 4925246 MSG_DRIVER_UNAVAILABLE " + IPCMessageToJson(driver),
                                       }));
    // The host's own receiver got them as well.
    ASSERT_TRUE(host.Log().WaitFor(3));
}

TEST_F(SmartcamctlTest, MonitorEndsCleanlyOnSignalsAndOnItsTime) {
    for (int signal : {SIGTERM, SIGINT}) {
        ToolProcess monitor(env_, {"monitor"});
        // Makes sure that the tool is up and waiting for a host before the signal is sent.
        ASSERT_TRUE(monitor.WaitForStderr("host not running"));
        monitor.Signal(signal);
        // Wait gives -1 for a process killed by a signal, so 0 proves that the monitor caught it
        // and left by itself.
        EXPECT_EQ(monitor.Wait(), 0) << monitor.Stderr();
    }
    const RunResult timed = RunTool(env_, {"monitor", "--seconds", "0.2"});
    EXPECT_EQ(timed.exitCode, 0) << timed.err;
    // The state of the connection goes to standard error; standard output is kept for notices, and
    // none came.
    EXPECT_EQ(timed.out, "");
}

}  // namespace
