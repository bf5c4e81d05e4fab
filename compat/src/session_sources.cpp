// The system's own records of who is logged in where: systemd-logind's
// state files when logind runs, else the utmp file. Each reader takes its
// locations as parameters so tests can read prepared files.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "linux_text.h"
#include "session_sources.h"

namespace compat {

namespace {

// logind ids that are not plain numbers ("c1") are placed above the numeric ones.
constexpr DWORD kNonNumericSessionBase = 0x40000000u;

std::map<std::string, std::string> ReadKeyValues(const std::string& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

bool ParseUnsigned(const std::string& s, unsigned long max, unsigned long& value) {
    if (s.empty() || s.size() > 10) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max) return false;
    value = v;
    return true;
}

// "7" -> 7, "c3" -> kNonNumericSessionBase + 3; false for anything else.
bool SessionIdFromName(const std::string& name, DWORD& id) {
    unsigned long v = 0;
    if (ParseUnsigned(name, kNonNumericSessionBase - 1, v) && v != 0) {
        id = static_cast<DWORD>(v);
        return true;
    }
    if (name.size() > 1 && name[0] == 'c' && ParseUnsigned(name.substr(1), 0x3FFFFFFEul, v)) {
        id = kNonNumericSessionBase + static_cast<DWORD>(v);
        return true;
    }
    return false;
}

bool IsVirtualConsole(const std::string& line) {
    if (line.size() < 4 || line.compare(0, 3, "tty") != 0) return false;
    return std::all_of(line.begin() + 3, line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Lines of a utmp entry that sit at the machine itself: the console, a
// virtual console, or a local X display (":0").
bool IsLocalLine(const std::string& line) {
    if (line == "console" || IsVirtualConsole(line)) return true;
    return line.size() > 1 && line[0] == ':' &&
           std::all_of(line.begin() + 1, line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ReadFirstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool LogindRunning() {
    struct stat st {};
    // The test systemd itself uses: its runtime folder exists only when it is PID 1.
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) &&
           ::stat("/run/systemd/sessions", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool UidOf(const std::string& user, unsigned& uid) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return false;
    uid = pw.pw_uid;
    return true;
}

std::vector<SessionRecord> ReadLogindSessions(const std::string& runDir) {
    std::vector<SessionRecord> out;
    const std::string activeOnSeat0 = ReadKeyValues(runDir + "/seats/seat0")["ACTIVE"];
    DIR* dir = ::opendir((runDir + "/sessions").c_str());
    if (dir == nullptr) return out;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.find('.') == std::string::npos) names.push_back(name);  // skips ".", "..", "<id>.ref"
    }
    ::closedir(dir);

    for (const auto& name : names) {
        SessionRecord r{};
        if (!SessionIdFromName(name, r.id)) continue;
        auto kv = ReadKeyValues(runDir + "/sessions/" + name);
        if (kv.empty()) continue;
        const std::string& seat = kv["SEAT"];
        r.onSeat0 = seat == "seat0";
        const std::string& state = kv["STATE"];
        // "online": logged in but not in the foreground of its seat, which
        // Windows calls disconnected; "closing": logged out, processes lingering.
        if (state == "active")
            r.state = WTSActive;
        else if (state == "online" || state == "closing")
            r.state = WTSDisconnected;
        else
            r.state = WTSDown;
        // The seat's own record of its foreground session wins over a stale STATE.
        if (r.onSeat0 && !activeOnSeat0.empty())
            r.state = (name == activeOnSeat0) ? WTSActive : (r.state == WTSActive ? WTSDisconnected : r.state);
        unsigned long uid = 0;
        r.hasUser = ParseUnsigned(kv["UID"], UINT_MAX, uid);
        r.uid = static_cast<unsigned>(uid);
        const std::string& tty = kv["TTY"];
        r.stationName = r.onSeat0 ? L"Console" : ToWide(tty.empty() ? seat : tty);
        out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(), [](const SessionRecord& a, const SessionRecord& b) { return a.id < b.id; });
    return out;
}

std::vector<SessionRecord> ReadUtmpSessions(const std::string& utmpFile, const std::string& activeVt) {
    // The utmpx reader keeps one global cursor per process.
    static std::mutex utmpMutex;
    std::lock_guard<std::mutex> lock(utmpMutex);
    std::vector<SessionRecord> out;
    if (!utmpFile.empty() && ::utmpxname(utmpFile.c_str()) != 0) return out;
    ::setutxent();
    while (struct utmpx* u = ::getutxent()) {
        if (u->ut_type != USER_PROCESS) continue;
        const std::string line(u->ut_line, ::strnlen(u->ut_line, sizeof u->ut_line));
        const std::string user(u->ut_user, ::strnlen(u->ut_user, sizeof u->ut_user));
        SessionRecord r{};
        // The session leader's pid stands for the session for its lifetime.
        if (u->ut_pid <= 0) continue;
        r.id = static_cast<DWORD>(u->ut_pid);
        r.stationName = ToWide(line);
        r.onSeat0 = IsLocalLine(line);
        // Of the virtual consoles only the foreground one is active, when the
        // kernel says which; other lines (terminals, remote logins) are active.
        r.state = (IsVirtualConsole(line) && !activeVt.empty() && line != activeVt) ? WTSDisconnected : WTSActive;
        r.hasUser = !user.empty() && UidOf(user, r.uid);
        out.push_back(std::move(r));
    }
    ::endutxent();
    if (!utmpFile.empty()) ::utmpxname(_PATH_UTMPX);
    return out;
}

std::vector<SessionRecord> ReadSystemSessions() {
    if (LogindRunning()) return ReadLogindSessions("/run/systemd");
    return ReadUtmpSessions(std::string(), ReadFirstLine("/sys/class/tty/tty0/active"));
}

}  // namespace compat
