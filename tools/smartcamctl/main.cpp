// smartcamctl: reads and writes the console user's smart-camera settings,
// tells a running plug-in that they changed, and prints the notices the
// plug-in sends to the host.
//
// It goes through the same registry class, key and user lookup as the
// plug-in, so what it writes is exactly what the plug-in reads.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "ControlPlatform.h"
#include "HostMessages.h"
#include "IPCMessage.h"
#include "SettingsControl.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// The run folder is not this user's alone: nothing is written, nothing sent.
constexpr int EXIT_UNSAFE_RUN_FOLDER = 2;

// Our own code for posting, so the router never hands us the plug-in's or
// the host's traffic.
constexpr std::int32_t TOOL_MODULE_CODE = 0xCF0000;

constexpr std::array<std::int32_t, 4> KNOWN_NOTICES = {MSG_SETTINGS_CHANGED, MSG_BACKGROUND_LOAD_FAILED,
                                                      MSG_BACKGROUND_MISSING, MSG_DRIVER_UNAVAILABLE};

// How often the monitor looks at its count, its deadline and the connection.
constexpr auto kMonitorTick = std::chrono::milliseconds(50);
// Longer than any session; beyond it (infinity included) a --seconds value
// means "no limit" and cannot overflow the clock arithmetic.
constexpr double kMaxMonitorSeconds = 1e9;

using settingsctl::Assignment;
using settingsctl::Kind;
using settingsctl::Setting;

void Error(const std::string& message) { std::cerr << "smartcamctl: " << message << '\n'; }

// set and monitor talk to the host through the run folder; one that another
// user can reach is not used.
bool RunFolderUsable() {
    std::string problem;
    if (settingsctl::platform::RunFolderUsable(problem)) return true;
    Error(problem);
    return false;
}

bool ResolveSettingsKey(const std::optional<std::string>& sidOption, std::wstring& key) {
    std::string error;
    if (settingsctl::ResolveSettingsKey(sidOption, key, error)) return true;
    Error(error);
    return false;
}

// ------------------------------------------------------------------ get

int RunGet(const std::wstring& key) {
    const settingsctl::Values values = settingsctl::ReadValues(key);
    for (std::size_t i = 0; i < settingsctl::kSettings.size(); ++i) {
        const Setting& setting = settingsctl::kSettings[i];
        std::cout << setting.name << '=';
        if (setting.kind == Kind::Integer) {
            if (values.numbers[i]) std::cout << *values.numbers[i];
        } else if (values.path) {
            std::cout << *values.path;
        }
        std::cout << '\n';
    }
    std::cout.flush();
    if (!std::cout) {
        Error("cannot write to standard output");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// ------------------------------------------------------------------ set

// A background file that is not there yet is still stored (the user may be
// about to copy it), but the user should know.
void WarnAboutPath(const std::wstring& path) {
    const std::string problem = settingsctl::PathProblem(path);
    if (!problem.empty()) Error("warning: " + problem + "; stored anyway");
}

int RunSet(const std::optional<std::string>& sidOption, const std::vector<std::string>& args) {
    // Everything is checked before the first write, so a typo changes nothing.
    std::vector<Assignment> assignments;
    for (const std::string& arg : args) {
        std::string error;
        std::optional<Assignment> assignment = settingsctl::ParseAssignment(arg, error);
        if (!assignment) {
            Error(error);
            return EXIT_USAGE;
        }
        const bool repeated = std::any_of(assignments.begin(), assignments.end(), [&](const Assignment& a) {
            return a.setting == assignment->setting;
        });
        if (repeated) {
            Error(std::string(assignment->setting->name) + " is given more than once");
            return EXIT_USAGE;
        }
        assignments.push_back(std::move(*assignment));
    }
    if (assignments.empty()) {
        Error("set needs at least one name=value");
        return EXIT_USAGE;
    }
    if (!RunFolderUsable()) return EXIT_UNSAFE_RUN_FOLDER;

    std::wstring key;
    if (!ResolveSettingsKey(sidOption, key)) return EXIT_FAILED;

    for (const Assignment& assignment : assignments)
        if (assignment.setting->kind == Kind::Path) WarnAboutPath(assignment.path);
    std::string error;
    if (!settingsctl::WriteAssignments(key, std::move(assignments), error)) {
        Error(error);
        return EXIT_FAILED;
    }

    if (!settingsctl::NotifyPlugin(TOOL_MODULE_CODE))
        Error("host not running: the plug-in reads the settings at its next start");
    return EXIT_OK;
}

// -------------------------------------------------------------- monitor

// Prints notices as the host does, from the client's callback thread, and
// stops printing once the requested number is out.
class NoticePrinter {
public:
    explicit NoticePrinter(long long maxCount) : maxCount_(maxCount) {}

    void Print(const TagIPCMessageItem& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Done()) return;
        std::cout << "notice " << item.msgId << ' ' << NoticeName(item.msgId) << ' ' << IPCMessageToJson(item)
                  << std::endl;
        printed_.fetch_add(1);
    }
    bool Done() const { return maxCount_ > 0 && printed_.load() >= maxCount_; }

private:
    const long long maxCount_;  // 0: no limit
    std::mutex mutex_;          // one line at a time
    std::atomic<long long> printed_{0};
};

int RunMonitor(long long maxCount, double seconds) {
    if (!RunFolderUsable()) return EXIT_UNSAFE_RUN_FOLDER;
    // Before the client's thread exists, so only the wait below takes them.
    settingsctl::platform::StopRequests stopRequests;

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (seconds >= 0 && seconds <= kMaxMonitorSeconds)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    NoticePrinter printer(maxCount);
    {
        // The router delivers to every client of a module, so we listen
        // beside the host's own receiver.
        IPCMessageClient client(HOST_MODULE_CODE, false, false, HOST_PIPE_NAME);
        for (std::int32_t msgId : KNOWN_NOTICES)
            client.RegisterMessageCallback(msgId, [&printer](TagIPCMessageItem& item) { printer.Print(item); });

        std::optional<bool> reportedConnected;
        while (!printer.Done()) {
            const bool connected = client.IsConnected();
            if (reportedConnected != connected) {
                Error(connected ? "connected to the host, waiting for notices"
                                : "host not running, waiting for it to start");
                reportedConnected = connected;
            }
            auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kMonitorTick);
            if (deadline) {
                const auto left = *deadline - Clock::now();
                if (left <= Clock::duration::zero()) break;
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
            }
            if (stopRequests.WaitFor(wait)) break;
        }
        // No callback may be running into the printer once we leave.
        client.UnRegisterMessageCallbackAll();
    }
    return EXIT_OK;
}

int Run(int argc, char** argv) {
    CLI::App app{"Reads and writes the console user's smart-camera settings and prints the plug-in's notices."};
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(
        "Exit codes: 0 done, 2 bad usage or a run folder that is not yours alone (nothing written),\n"
        "1 any other failure.\n"
        "Without a running host, set still stores the settings; the plug-in reads them at its next start.");

    std::string sid;
    CLI::Option* sidOption =
        app.add_option("--sid", sid, "user whose settings to use (default: the user logged on at the console)");

    CLI::App* get = app.add_subcommand("get", "print the settings, one name=value a line");
    get->footer("Names: " + settingsctl::KnownNames() +
                ". A value that is not stored (or not of its kind)\n"
                "prints as the bare name and '=' with nothing after it.");

    std::vector<std::string> assignments;
    CLI::App* set = app.add_subcommand("set", "store settings and tell a running plug-in");
    set->add_option("assignments", assignments, settingsctl::AssignmentForms() + ", any subset in any order")
        ->required();
    set->footer(
        "background: 0 off, 1-3 preset pictures, 4 effect without a picture, 5 the file named by path.\n"
        "A relative FILE is made absolute against the current folder; a missing file is stored with a warning.");

    long long count = 0;
    double seconds = -1;
    CLI::App* monitor = app.add_subcommand("monitor", "print each notice of the plug-in as the host does");
    monitor->add_option("--count", count, "end after this many notices")->check(CLI::PositiveNumber);
    monitor->add_option("--seconds", seconds, "end after this many seconds")->check(CLI::NonNegativeNumber);
    monitor->footer(
        "Lines: notice <msgId> <NAME> <record as JSON>. Runs until SIGINT or SIGTERM unless --count or\n"
        "--seconds ends it; keeps waiting while the host is not running.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
    }

    std::optional<std::string> sidValue;
    if (sidOption->count() > 0) {
        if (sid.empty() || sid.find_first_of("\\/") != std::string::npos) {
            Error("--sid needs a SID such as S-1-22-1-1000");
            return EXIT_USAGE;
        }
        std::wstring wide;
        if (!settingsctl::platform::Utf8ToWide(sid, wide)) {
            Error("--sid is not valid UTF-8");
            return EXIT_USAGE;
        }
        sidValue = sid;
    }

    if (get->parsed()) {
        std::wstring key;
        if (!ResolveSettingsKey(sidValue, key)) return EXIT_FAILED;
        return RunGet(key);
    }
    if (set->parsed()) return RunSet(sidValue, assignments);
    if (monitor->parsed()) {
        if (std::isnan(seconds)) {
            Error("--seconds needs a number");
            return EXIT_USAGE;
        }
        return RunMonitor(count, seconds);
    }
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        Error(e.what());
    } catch (...) {
        Error("unexpected failure");
    }
    return EXIT_FAILED;
}
