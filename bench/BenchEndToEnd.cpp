/*
 * Runs the staged driver, control tool and host as child processes and turns the driver's stats
 * lines into frame rate, round-trip time and cost per process. RunEndToEnd prepares a fresh work
 * folder and the environment, starts the driver, waits for its socket, applies the settings and
 * then starts the host. Child owns one process and ends it when it leaves scope, so early returns
 * clean up as well. LineReader and ParseStats feed the measuring loop from the driver's stdout
 * pipe, and SampleProcess is taken at both ends of the window so that only differences count.
 */
#include "BenchEndToEnd.h"

#include "CpuPin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Handed to posix_spawn, so a setenv reaches only the children started after it.
extern char** environ;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// One child process; ended with SIGTERM (then SIGKILL) when dropped.
class Child {
public:
    Child() = default;
    // Not copyable: two owners of one pid would both signal and reap it.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }

    // stdoutFd: -1 keeps ours. Returns false when the program cannot start.
    bool Start(const std::vector<std::string>& argv, int stdoutFd, const std::string& stderrPath) {
        // These pointers borrow the strings in argv, which outlive the spawn call; the list must
        // end in a null pointer.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
        // The children share one log, so O_APPEND keeps each from writing over what another has
        // written.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // After a failed spawn the content of pid_ is unspecified; -1 keeps Stop from signalling a
        // process that is not ours.
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // Exit status once it has ended on its own, waiting up to timeout.
    int Wait(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Once reaped, the pid may be reused by the system, so it is forgotten at once.
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Wait gives -1 for a timeout; pid_ still being set confirms that the child is there to be
        // killed. The blocking waitpid then reaps it, so no zombie remains.
        if (Wait(std::chrono::seconds(10)) < 0 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Running totals since the process started, so a single sample means little: subtract an earlier
// one. Whatever cannot be read stays 0.
struct ProcSample {
    double cpuSeconds = 0.0;
    double minorFaults = 0.0;
    double majorFaults = 0.0;
    double voluntarySwitches = 0.0;
};

ProcSample SampleProcess(pid_t pid) {
    ProcSample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may itself hold spaces.
    const auto close = text.rfind(')');
    // The name sits in parentheses and may contain ')' too, hence the search from the end. Adding
    // 2 skips ") ", so "7 (my app) S 1" leaves "S 1".
    if (close != std::string::npos) {
        std::istringstream in(text.substr(close + 2));
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        // f[0] is field 3 (state): minflt 10, majflt 12, utime 14, stime 15.
        if (f.size() > 13) {
            const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
            s.minorFaults = std::atof(f[7].c_str());
            s.majorFaults = std::atof(f[9].c_str());
            // User plus system time, in clock ticks: 250 and 50 ticks at 100 a second make 3.0 s.
            s.cpuSeconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
        }
    }
    // Context switches are kept per thread.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // Matching at position 0 leaves out the "nonvoluntary_ctxt_switches:" line; 24 is the
            // length of the label, so atof starts at the number.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntarySwitches += std::atof(line.c_str() + 24);
        }
    }
    return s;
}

// "stats in=.. out=.. fps=.. rtt_ms=..": false for any other line.
bool ParseStats(const std::string& line, double& out, double& fps, double& rtt) {
    unsigned long long in = 0, o = 0;
    // All four values must parse. The comma expression sets out only on success, while fps and rtt
    // may already be written when the result is false.
    return std::sscanf(line.c_str(), "stats in=%llu out=%llu fps=%lf rtt_ms=%lf", &in, &o, &fps, &rtt) == 4 &&
           ((out = static_cast<double>(o)), true);
}

// Reads lines from fd until one is complete or the deadline passes.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // Bytes after the newline stay in buffer_ for the next call, as one read may bring several
    // lines. A complete line already buffered is returned even when the deadline has passed.
    bool Next(std::string& line, Clock::time_point deadline) {
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // Polling first keeps the read from blocking past the deadline.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char chunk[512];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // Zero means that every write end is closed, so the driver has gone; an unfinished
            // last line is dropped.
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

std::string Tail(const std::string& path, std::size_t lines) {
    std::ifstream in(path);
    std::vector<std::string> all;
    for (std::string l; std::getline(in, l);) all.push_back(l);
    std::string out;
    // Starts at the last `lines` entries: with 12 lines and 5 wanted, i begins at 7. The
    // comparison guards the unsigned subtraction when the file is shorter, and a missing file
    // gives an empty string.
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
}

}  // namespace

// Any failure returns with ok false and error set. The environment changes and the pinning to
// hostCpu remain in the calling thread and process afterwards.
EndToEndResult RunEndToEnd(const EndToEndCase& c) {
    EndToEndResult result;
    namespace fs = std::filesystem;
    const fs::path work = fs::path(c.workDir) / ("e2e-" + c.format);
    std::error_code ec;
    // Starting empty matters: a socket file left from an earlier run would satisfy the wait below,
    // and old log lines would end up in error messages.
    fs::remove_all(work, ec);
    fs::create_directories(work / "state", ec);
    const std::string run = (work / "run").string();
    const std::string state = (work / "state").string();
    // The children read their folders from the environment; the installation
    // folder is the one they are staged in.
    setenv("SMARTCAM_RUN_DIR", run.c_str(), 1);
    setenv("SMARTCAM_STATE_DIR", state.c_str(), 1);
    // Values from the caller's shell would otherwise be inherited by the children.
    unsetenv("SMARTCAM_HOME");
    unsetenv("SMARTCAM_REGISTRY");
    unsetenv("SMARTCAM_LOG");
    unsetenv("SMARTCAM_TELEMETRY");
    const std::string errLog = (work / "stderr.txt").string();

    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of later children; the driver gets its copy through dup2,
    // which clears the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.error = "pipe failed";
        return result;
    }
    // A child keeps the core of the thread that started it.
    Child driver;
    if (c.driverCpu >= 0) bench::PinTo(c.driverCpu);
    const bool driverStarted = driver.Start({c.stageDir + "/smartcam-driverd", "--source", c.sourceFile, "--format",
                                             c.format, "--size", c.size, "--fps", "0"},
                                            pipeFds[1], errLog);
    // Moves this thread only after the driver has started, so the driver keeps its core while the
    // control tool and the host inherit this one.
    if (c.hostCpu >= 0) bench::PinTo(c.hostCpu);
    ::close(pipeFds[1]);
    // Closes the read end on every return path. The write end is closed just above, since our own
    // copy would prevent end of file when the driver exits.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } readEnd{pipeFds[0]};
    if (!driverStarted) {
        result.error = "cannot start smartcam-driverd";
        return result;
    }
    const std::string socket = run + "/devices/AICamerFilter.sock";
    // Up to 200 waits of 50 ms, about 10 s.
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(socket)) {
        result.error = "driver socket did not appear: " + Tail(errLog, 5);
        return result;
    }

    {
        Child ctl;
        // Background preset 1 makes the plug-in take every frame through
        // decode and encode; the pass-through library hands the picture on.
        std::vector<std::string> set{c.stageDir + "/smartcamctl", "set", "switch=1", "background=1", "track=0",
                                     "eye=0"};
        if (!c.backgroundFile.empty()) {
            // Index 3 is the "background=1" entry above; keep the two in step when changing the
            // list.
            set[3] = "background=5";
            set.push_back("path=" + c.backgroundFile);
        }
        if (!ctl.Start(set, -1, errLog) ||
            ctl.Wait(std::chrono::seconds(20)) != 0) {
            result.error = "smartcamctl set failed: " + Tail(errLog, 5);
            return result;
        }
    }

    // The installation with the pass-through effect libraries: a frame costs
    // the decode, one copy of the picture and the encode.
    const fs::path home = work / "home";
    fs::create_directories(home / "plugins", ec);
    for (const auto& entry : fs::directory_iterator(c.stageDir, ec)) {
        // "plugins" is a real folder here, so that its contents can differ from the stage; the
        // rest is linked.
        if (entry.path().filename() != "plugins") fs::create_symlink(entry.path(), home / entry.path().filename(), ec);
    }
    for (const char* name : {"background_replace.so", "config_backgroud_replace.xml"}) {
        if (!fs::exists(fs::path(c.effectsDir) / name)) {
            result.error = "no " + c.effectsDir + "/" + name + " (configure with -DSMARTCAM_BUILD_TESTS=ON)";
            return result;
        }
        fs::create_symlink(fs::path(c.effectsDir) / name, home / "plugins" / name, ec);
    }
    fs::create_symlink(fs::path(c.stageDir) / "plugins" / "FPSControl.xml", home / "plugins" / "FPSControl.xml", ec);

    Child host;
    const std::string hostOut = (work / "host.out").string();
    // Should the open fail, the -1 makes Start leave the host on our stdout.
    const int hostOutFd = ::open(hostOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool hostStarted = host.Start({c.stageDir + "/smartcam-host", "--home", home.string(), "--plugin",
                                         c.stageDir + "/SmartCamera.so"},
                                        hostOutFd, errLog);
    if (hostOutFd >= 0) ::close(hostOutFd);
    if (!hostStarted) {
        result.error = "cannot start smartcam-host";
        return result;
    }

    LineReader reader(readEnd.fd);
    // One deadline for the whole loop: with the defaults, 2 + 5 + 20 = 27 s.
    const auto deadline = Clock::now() + std::chrono::seconds(c.warmupSeconds + c.seconds + 20);
    int seen = 0;
    int measured = 0;
    double firstOut = 0.0, lastOut = 0.0, fpsSum = 0.0, rttSum = 0.0;
    ProcSample hostStart, driverStart, hostEnd, driverEnd;
    Clock::time_point windowStart;
    for (std::string line; measured < c.seconds && reader.Next(line, deadline);) {
        double out = 0.0, fps = 0.0, rtt = 0.0;
        if (!ParseStats(line, out, fps, rtt)) continue;
        ++seen;
        // The first processed frames start the stream; the window opens once
        // frames have flowed for the warm-up time.
        if (out == 0.0) seen = 0;
        if (seen == c.warmupSeconds) {
            firstOut = out;
            windowStart = Clock::now();
            hostStart = SampleProcess(host.Pid());
            driverStart = SampleProcess(driver.Pid());
        } else if (seen > c.warmupSeconds) {
            ++measured;
            lastOut = out;
            fpsSum += fps;
            rttSum += rtt;
        }
    }
    if (measured > 0) {
        // Must come before Stop, because the /proc entries vanish with the processes.
        hostEnd = SampleProcess(host.Pid());
        driverEnd = SampleProcess(driver.Pid());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - windowStart).count();
    host.Stop();
    driver.Stop();

    // Also guards the divisions below: measured and result.frames are both positive from here on.
    if (measured == 0 || lastOut <= firstOut) {
        result.error = "no processed frames came back; log:\n" + Tail(state + "/smartcam.log", 8) + Tail(errLog, 5);
        return result;
    }
    result.ok = true;
    result.fps = fpsSum / measured;
    result.rttMs = rttSum / measured;
    result.frames = lastOut - firstOut;
    if (wall > 0.0) {
        // CPU seconds per wall second: 2.5 s used in a 5 s window gives 0.5.
        result.hostCpu = (hostEnd.cpuSeconds - hostStart.cpuSeconds) / wall;
        result.driverCpu = (driverEnd.cpuSeconds - driverStart.cpuSeconds) / wall;
    }
    result.hostMinorFaultsPerFrame = (hostEnd.minorFaults - hostStart.minorFaults) / result.frames;
    // A total for the window, unlike the per-frame figures beside it.
    result.hostMajorFaults = hostEnd.majorFaults - hostStart.majorFaults;
    result.hostVoluntarySwitchesPerFrame = (hostEnd.voluntarySwitches - hostStart.voluntarySwitches) / result.frames;
    return result;
}

}  // namespace bench
