// smartcamctl: reads and writes the console user's smart-camera settings,
// tells a running plug-in that they changed, and prints the notices the
// plug-in sends to the host.
//
// It goes through the same registry class, key and user lookup as the
// plug-in, so what it writes is exactly what the plug-in reads.
#include <signal.h>
#include <time.h>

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

#include "HostMessages.h"
#include "IPCMessage.h"
#include "KxFileUtil.h"
#include "session/ConsoleSession.h"
#include "settings/SmartCameraSettings.h"
#include "win32compat.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Our own code for posting, so the router never hands us the plug-in's or
// the host's traffic.
constexpr std::int32_t TOOL_MODULE_CODE = 0xCF0000;

constexpr std::array<std::int32_t, 4> KNOWN_NOTICES = {MSG_SETTINGS_CHANGED, MSG_BACKGROUND_LOAD_FAILED,
                                                      MSG_BACKGROUND_MISSING, MSG_DRIVER_UNAVAILABLE};

// The client constructor already waits briefly for the router's answer; a
// host that is up but busy gets this much longer before we call it absent.
constexpr auto kRouterAnswerWait = std::chrono::milliseconds(1500);
constexpr auto kConnectPollInterval = std::chrono::milliseconds(20);
// How often the monitor looks at its count, its deadline and the connection.
constexpr auto kMonitorTick = std::chrono::milliseconds(50);
// Longer than any session; beyond it (infinity included) a --seconds value
// means "no limit" and cannot overflow the clock arithmetic.
constexpr double kMaxMonitorSeconds = 1e9;

enum class Kind { Integer, Path };

struct Setting {
    const char* name;          // as typed on the command line
    const wchar_t* valueName;  // as stored in the registry
    Kind kind;
    int min;
    int max;
};

constexpr std::array<Setting, 5> SETTINGS = {{
    {"switch", L"smart_camera_switch", Kind::Integer, 0, 1},
    {"background", L"smart_camera_background_replacement", Kind::Integer, BACKGROUND_OFF, BACKGROUND_USER_FILE},
    {"path", L"smart_camera_background_image_path", Kind::Path, 0, 0},
    {"track", L"smart_camera_person_track", Kind::Integer, 0, 1},
    {"eye", L"smart_camera_eye_correction", Kind::Integer, 0, 1},
}};

void Error(const std::string& message) { std::cerr << "smartcamctl: " << message << '\n'; }

const Setting* FindSetting(std::string_view name) {
    for (const Setting& setting : SETTINGS)
        if (name == setting.name) return &setting;
    return nullptr;
}

std::string KnownNames() {
    std::string names;
    for (const Setting& setting : SETTINGS) {
        if (!names.empty()) names += ", ";
        names += setting.name;
    }
    return names;
}

// Where the registry class keeps its store; only for telling the user.
std::string StoreLocation() {
    const char* env = std::getenv("SMARTCAM_REGISTRY");
    if (env != nullptr && env[0] != '\0') return env;
    return compat::StateDir() + "/registry.db";
}

// HKEY_USERS sub-key of the user's settings, as the plug-in builds it.
bool ResolveSettingsKey(const std::optional<std::string>& sidOption, std::wstring& key) {
    std::wstring sid;
    if (sidOption) {
        if (!compat::Utf8ToWide(*sidOption, sid)) return false;
    } else {
        sid = GetConsoleUserSid();
        if (sid.empty()) {
            Error("no user is logged on at the console; name one with --sid SID");
            return false;
        }
    }
    key = sid + SETTINGS_KEY;
    return true;
}

// ------------------------------------------------------------------ get

int RunGet(const std::wstring& key) {
    for (const Setting& setting : SETTINGS) {
        std::cout << setting.name << '=';
        if (setting.kind == Kind::Integer) {
            int value = 0;
            if (Registry::GetValue(HKEY_USERS, key, setting.valueName, value, KEY_ALL_ACCESS)) std::cout << value;
        } else {
            std::wstring value;
            std::string text;
            if (Registry::GetValue(HKEY_USERS, key, setting.valueName, value, KEY_ALL_ACCESS) &&
                compat::WideToUtf8(value, text))
                std::cout << text;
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

struct Assignment {
    const Setting* setting = nullptr;
    int number = 0;
    std::wstring path;  // absolute
};

// Checks one "name=value"; on failure says why in one line and gives nullopt.
std::optional<Assignment> ParseAssignment(const std::string& arg, std::string& error) {
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        error = "'" + arg + "' is not name=value";
        return std::nullopt;
    }
    const std::string name = arg.substr(0, eq);
    const std::string value = arg.substr(eq + 1);
    Assignment result;
    result.setting = FindSetting(name);
    if (result.setting == nullptr) {
        error = "unknown setting '" + name + "' (known: " + KnownNames() + ")";
        return std::nullopt;
    }
    const Setting& setting = *result.setting;
    if (value.empty()) {
        error = name + " needs a value";
        return std::nullopt;
    }
    if (setting.kind == Kind::Integer) {
        const char* first = value.data();
        const char* last = value.data() + value.size();
        const auto [end, ec] = std::from_chars(first, last, result.number);
        if (ec == std::errc::result_out_of_range) {
            error = arg + ": out of range " + std::to_string(setting.min) + ".." + std::to_string(setting.max);
            return std::nullopt;
        }
        if (ec != std::errc() || end != last) {
            error = arg + ": not a whole number";
            return std::nullopt;
        }
        if (result.number < setting.min || result.number > setting.max) {
            error = arg + ": out of range " + std::to_string(setting.min) + ".." + std::to_string(setting.max);
            return std::nullopt;
        }
        return result;
    }

    // The plug-in runs in another folder: it needs the full path.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(value, ec).lexically_normal();
    if (ec) {
        error = arg + ": cannot make the path absolute (" + ec.message() + ")";
        return std::nullopt;
    }
    if (!compat::Utf8ToWide(absolute.string(), result.path)) {
        error = arg + ": the path is not valid UTF-8";
        return std::nullopt;
    }
    return result;
}

// A background file that is not there yet is still stored (the user may be
// about to copy it), but the user should know.
void WarnAboutPath(const std::wstring& path) {
    const std::string native = compat::ToUtf8(path);
    std::error_code ec;
    const auto status = std::filesystem::status(native, ec);
    if (!std::filesystem::exists(status))
        Error("warning: " + native + " does not exist; stored anyway");
    else if (!std::filesystem::is_regular_file(status))
        Error("warning: " + native + " is not a regular file; stored anyway");
}

int WriteRank(const Setting& setting) {
    if (setting.kind == Kind::Path) return 0;
    if (std::string_view(setting.name) == "background") return 2;
    return 1;
}

bool WriteAssignment(const std::wstring& key, const Assignment& assignment) {
    const Setting& setting = *assignment.setting;
    if (setting.kind == Kind::Integer)
        return Registry::SetValue(HKEY_USERS, key, setting.valueName, assignment.number, KEY_ALL_ACCESS);
    return Registry::SetValue(HKEY_USERS, key, setting.valueName, assignment.path, KEY_ALL_ACCESS);
}

// True when the router took the message for the plug-in.
bool NotifyPlugin() {
    IPCMessageClient client(TOOL_MODULE_CODE, false, false, HOST_PIPE_NAME);
    const std::string socketPath = compat::PipeSocketPath(HOST_PIPE_NAME);
    const auto deadline = std::chrono::steady_clock::now() + kRouterAnswerWait;
    // No socket file: nobody listens, and waiting would not change that.
    while (!client.IsConnected() && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (!std::filesystem::exists(socketPath, ec)) break;
        std::this_thread::sleep_for(kConnectPollInterval);
    }
    TagIPCMessageItem item;
    item.targetModule = PLUGIN_MODULE_CODE;
    item.sourceModule = TOOL_MODULE_CODE;
    item.msgId = MSG_SETTINGS_CHANGED;
    item.msgParam = 0;
    item.data = "1";  // the plug-in ignores the message without data
    return client.PostIPCMessage(item);
}

int RunSet(const std::optional<std::string>& sidOption, const std::vector<std::string>& args) {
    // Everything is checked before the first write, so a typo changes nothing.
    std::vector<Assignment> assignments;
    for (const std::string& arg : args) {
        std::string error;
        std::optional<Assignment> assignment = ParseAssignment(arg, error);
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

    std::wstring key;
    if (!ResolveSettingsKey(sidOption, key)) return EXIT_FAILED;

    // The path goes first and the mode last: a plug-in that starts between
    // two writes and finds mode 5 without a path turns the background off.
    std::stable_sort(assignments.begin(), assignments.end(), [](const Assignment& a, const Assignment& b) {
        return WriteRank(*a.setting) < WriteRank(*b.setting);
    });
    bool wroteAny = false;
    for (const Assignment& assignment : assignments) {
        if (assignment.setting->kind == Kind::Path) WarnAboutPath(assignment.path);
        if (!WriteAssignment(key, assignment)) {
            // Each value is its own transaction: say what is already in.
            Error(std::string("cannot write ") + assignment.setting->name + " to the settings store " +
                  StoreLocation() + (wroteAny ? " (the values before it were written)" : ""));
            return EXIT_FAILED;
        }
        wroteAny = true;
    }

    if (!NotifyPlugin()) Error("host not running: the plug-in reads the settings at its next start");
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
    // Blocked before the client's thread exists so that it inherits the
    // mask and only the wait below takes the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
            const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
            const timespec timeout{static_cast<time_t>(wholeSeconds.count()),
                                   static_cast<long>((wait - wholeSeconds).count())};
            if (sigtimedwait(&stopSignals, nullptr, &timeout) >= 0) break;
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
        "Exit codes: 0 done, 2 bad usage (nothing written), 1 any other failure.\n"
        "Without a running host, set still stores the settings; the plug-in reads them at its next start.");

    std::string sid;
    CLI::Option* sidOption =
        app.add_option("--sid", sid, "user whose settings to use (default: the user logged on at the console)");

    CLI::App* get = app.add_subcommand("get", "print the five settings, one name=value a line");
    get->footer(
        "Names: switch, background, path, track, eye. A value that is not stored (or not of its kind)\n"
        "prints as the bare name and '=' with nothing after it.");

    std::vector<std::string> assignments;
    CLI::App* set = app.add_subcommand("set", "store settings and tell a running plug-in");
    set->add_option("assignments", assignments,
                    "switch=0|1 background=0..5 path=FILE track=0|1 eye=0|1, any subset in any order")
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
        if (!compat::Utf8ToWide(sid, wide)) {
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
