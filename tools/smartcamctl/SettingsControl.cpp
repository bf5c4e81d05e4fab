/*
 * Checks name=value settings against one table, stores them through the registry class under a
 * user's key and tells the plug-in through the host's router. A writer goes through
 * ParseAssignment, ResolveSettingsKey, WriteAssignments and then NotifyPlugin, in that order,
 * since the message carries none of the settings itself. kSettings drives the names, the ranges,
 * the help text and the index into Values, so a setting added there reaches them all.
 */
#include "SettingsControl.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "ControlPlatform.h"
#include "HostMessages.h"
#include "IPCMessage.h"
#include "KxFileUtil.h"
#include "session/ConsoleSession.h"
#include "settings/SmartCameraSettings.h"

namespace settingsctl {

namespace {

// The client constructor already waits briefly for the router's answer; a
// host that is up but busy gets this much longer before we call it absent.
constexpr auto kRouterAnswerWait = std::chrono::milliseconds(1500);
constexpr auto kConnectPollInterval = std::chrono::milliseconds(20);

// Lower ranks are written earlier, so background=5 switch=1 path=a.png is stored as path, switch,
// background.
int WriteRank(const Setting& setting) {
    if (setting.kind == Kind::Path) return 0;
    if (std::string_view(setting.name) == "background") return 2;
    return 1;
}

bool WriteAssignment(const std::wstring& key, const Assignment& assignment) {
    const Setting& setting = *assignment.setting;
    // The overload picked by number or path decides the kind of value stored, and ReadValues asks
    // for the same kind.
    if (setting.kind == Kind::Integer)
        return Registry::SetValue(HKEY_USERS, key, setting.valueName, assignment.number, KEY_ALL_ACCESS);
    return Registry::SetValue(HKEY_USERS, key, setting.valueName, assignment.path, KEY_ALL_ACCESS);
}

std::string Range(const Setting& setting) {
    return std::to_string(setting.min) + ".." + std::to_string(setting.max);
}

}  // namespace

namespace {

constexpr std::array<Setting, kSettingCount> MakeSettings() {
    std::array<Setting, kSettingCount> all{{
        {"switch", VALUE_SWITCH, Kind::Integer, 0, 1},
        {"background", VALUE_BACKGROUND, Kind::Integer, BACKGROUND_OFF, BACKGROUND_USER_FILE},
        {"path", VALUE_BACKGROUND_PATH, Kind::Path, 0, 0},
    }};
    // The effect switches follow the three fixed entries, so EFFECT_SWITCHES must hold no more
    // than kSettingCount - 3 elements.
    std::size_t next = 3;
    for (const EffectSwitch& effect : EFFECT_SWITCHES)
        all[next++] = {effect.controlName, effect.valueName, Kind::Integer, 0, 1};
    return all;
}

}  // namespace

// An Assignment points into this table, and two assignments name the same setting when their
// pointers are equal; the entries therefore have to stay put for the whole run.
const std::array<Setting, kSettingCount> kSettings = MakeSettings();

const Setting* FindSetting(const std::string& name) {
    for (const Setting& setting : kSettings)
        if (name == setting.name) return &setting;
    return nullptr;
}

std::string KnownNames() {
    std::string names;
    for (const Setting& setting : kSettings) {
        if (!names.empty()) names += ", ";
        names += setting.name;
    }
    return names;
}

std::string AssignmentForms() {
    std::string forms;
    for (const Setting& setting : kSettings) {
        if (!forms.empty()) forms += ' ';
        forms += setting.name;
        // A span of two values is shown as a choice, 0|1, and a wider one as a range, such as
        // 0..5.
        if (setting.kind == Kind::Path)
            forms += "=FILE";
        else if (setting.max - setting.min == 1)
            forms += "=" + std::to_string(setting.min) + "|" + std::to_string(setting.max);
        else
            forms += "=" + Range(setting);
    }
    return forms;
}

std::optional<Assignment> ParseAssignment(const std::string& name, const std::string& value, std::string& error) {
    const std::string arg = name + "=" + value;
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
        // from_chars skips no spaces and takes no plus sign, and it stops at the first character
        // that does not fit: for "5x" end is left on the x, which the later test rejects.
        const auto [end, ec] = std::from_chars(first, last, result.number);
        // Tested apart from the other errors, so that 99999999999 is called out of range and not a
        // malformed number.
        if (ec == std::errc::result_out_of_range) {
            error = arg + ": out of range " + Range(setting);
            return std::nullopt;
        }
        if (ec != std::errc() || end != last) {
            error = arg + ": not a whole number";
            return std::nullopt;
        }
        if (result.number < setting.min || result.number > setting.max) {
            error = arg + ": out of range " + Range(setting);
            return std::nullopt;
        }
        return result;
    }

    // The plug-in runs in another folder: it needs the full path.
    std::string problem;
    if (!platform::AbsolutePath(value, result.path, problem)) {
        error = arg + ": " + problem;
        return std::nullopt;
    }
    return result;
}

std::optional<Assignment> ParseAssignment(const std::string& arg, std::string& error) {
    // The first '=' splits, so a file name may hold more of them: path=a=b.png gives path and
    // a=b.png.
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        error = "'" + arg + "' is not name=value";
        return std::nullopt;
    }
    return ParseAssignment(arg.substr(0, eq), arg.substr(eq + 1), error);
}

std::string PathProblem(const std::wstring& path) { return platform::PathProblem(path); }

bool ResolveSettingsKey(const std::optional<std::string>& sidOption, std::wstring& key, std::string& error) {
    std::wstring sid;
    if (sidOption) {
        if (!platform::Utf8ToWide(*sidOption, sid)) {
            error = "the SID is not valid UTF-8";
            return false;
        }
    } else {
        sid = GetConsoleUserSid();
        if (sid.empty()) {
            error = "no user is logged on at the console; name one with --sid SID";
            return false;
        }
    }
    // SETTINGS_KEY is joined on with no separator added, so it has to begin with its own.
    key = sid + SETTINGS_KEY;
    return true;
}

bool WriteAssignments(const std::wstring& key, std::vector<Assignment> assignments, std::string& error) {
    // The sort works on this function's own copy of the list, and being stable it keeps the given
    // order among equal ranks.
    std::stable_sort(assignments.begin(), assignments.end(), [](const Assignment& a, const Assignment& b) {
        return WriteRank(*a.setting) < WriteRank(*b.setting);
    });
    bool wroteAny = false;
    for (const Assignment& assignment : assignments) {
        if (!WriteAssignment(key, assignment)) {
            // Each value is its own transaction: say what is already in.
            error = std::string("cannot write ") + assignment.setting->name + " to the settings store " +
                    StoreLocation() + (wroteAny ? " (the values before it were written)" : "");
            return false;
        }
        wroteAny = true;
    }
    return true;
}

Values ReadValues(const std::wstring& key) {
    Values values;
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        const Setting& setting = kSettings[i];
        if (setting.kind == Kind::Integer) {
            int value = 0;
            // The slot is filled only on success, which keeps a missing value apart from a stored
            // 0.
            if (Registry::GetValue(HKEY_USERS, key, setting.valueName, value, KEY_ALL_ACCESS)) values.numbers[i] = value;
        } else {
            std::wstring value;
            std::string text;
            // Text that cannot be turned into UTF-8 counts as missing too.
            if (Registry::GetValue(HKEY_USERS, key, setting.valueName, value, KEY_ALL_ACCESS) &&
                platform::WideToUtf8(value, text))
                values.path = std::move(text);
        }
    }
    return values;
}

bool NotifyPlugin(std::int32_t sourceModule) {
    IPCMessageClient client(sourceModule, false, false, HOST_PIPE_NAME);
    // The clock starts after the constructor's own wait, so the 1500 ms come on top of it. At 20
    // ms a round that is about 75 looks at most.
    const auto deadline = std::chrono::steady_clock::now() + kRouterAnswerWait;
    // No pipe at all: nobody listens, and waiting would not change that.
    while (!client.IsConnected() && std::chrono::steady_clock::now() < deadline) {
        // Leaving the loop early does not skip the post: it is still tried below, and its result
        // is what the caller gets.
        if (!platform::HostPipeMayExist()) break;
        std::this_thread::sleep_for(kConnectPollInterval);
    }
    TagIPCMessageItem item;
    item.targetModule = PLUGIN_MODULE_CODE;
    item.sourceModule = sourceModule;
    item.msgId = MSG_SETTINGS_CHANGED;
    item.msgParam = 0;
    item.data = "1";  // the plug-in ignores the message without data
    return client.PostIPCMessage(item);
}

std::string StoreLocation() { return platform::StoreLocation(); }

}  // namespace settingsctl
