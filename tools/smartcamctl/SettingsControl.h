// The user settings as the control tools see them (the master switch, the
// background mode and file, then one per effect switch of the settings
// record): names, ranges,
// checking, and writing them where the plug-in reads them, followed by the
// settings-changed message. smartcamctl and the driver's preview page both
// go through here, so a value written from either is the same value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/SmartCameraSettings.h"

namespace settingsctl {

enum class Kind { Integer, Path };

struct Setting {
    const char* name;          // as typed on the command line or sent by the page
    const wchar_t* valueName;  // as stored in the registry
    Kind kind;
    int min;
    int max;
};

inline constexpr std::size_t kSettingCount = 3 + EFFECT_SWITCH_COUNT;
extern const std::array<Setting, kSettingCount> kSettings;

const Setting* FindSetting(const std::string& name);
// "switch, background, path, track, eye"
std::string KnownNames();
// "switch=0|1 background=0..5 path=FILE track=0|1 eye=0|1"
std::string AssignmentForms();

struct Assignment {
    const Setting* setting = nullptr;
    int number = 0;
    std::wstring path;  // absolute
};

// Checks one name and value; nullopt with a one-line reason otherwise.
// A relative path is made absolute against the current folder; whether the
// file exists is the caller's policy (see PathProblem).
std::optional<Assignment> ParseAssignment(const std::string& name, const std::string& value, std::string& error);
// The same for "name=value".
std::optional<Assignment> ParseAssignment(const std::string& arg, std::string& error);

// Empty when path names an existing regular file, else what is wrong with it.
std::string PathProblem(const std::wstring& path);

// HKEY_USERS sub-key of the settings: of sid when given, else of the user
// logged on at the console. False with a reason when there is none.
bool ResolveSettingsKey(const std::optional<std::string>& sid, std::wstring& key, std::string& error);

// Writes the assignments under key, path first and background mode last so
// that a plug-in reading in between never finds a mode without its path.
// False with a reason at the first value that cannot be written (the ones
// before it stay written).
bool WriteAssignments(const std::wstring& key, std::vector<Assignment> assignments, std::string& error);

// The stored values; a missing (or wrong-kind) value stays nullopt.
struct Values {
    std::array<std::optional<int>, kSettingCount> numbers;  // indexed like kSettings; unused for the path
    std::optional<std::string> path;            // UTF-8
};
Values ReadValues(const std::wstring& key);

// Posts the settings-changed message for the plug-in through the host's
// router. sourceModule identifies the sender. True when the router took it.
bool NotifyPlugin(std::int32_t sourceModule);

// Where the registry keeps its store; only for telling the user.
std::string StoreLocation();

}  // namespace settingsctl
