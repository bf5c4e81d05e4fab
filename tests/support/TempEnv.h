// A private installation, run and state folder for one test, set through the
// environment variables the stand-ins read; removed again afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Construction makes a uniquely named folder and points the environment at subfolders of it;
// destruction deletes the whole tree. The environment belongs to the process and is inherited by
// children started later, so code and tools run during the test see the same paths. The variables
// stay set afterwards, and a second object redirects them.
class TempEnv {
public:
    TempEnv() {
        std::string pattern = (std::filesystem::temp_directory_path() / "smartcam-test.XXXXXX").string();
        // mkdtemp fills in the X characters in place. A failure leaves root_ empty, and the
        // destructor then deletes nothing.
        root_ = mkdtemp(pattern.data()) ? pattern : std::string();
        Set("SMARTCAM_HOME", Path("home"));
        Set("SMARTCAM_RUN_DIR", Path("run"));
        Set("SMARTCAM_STATE_DIR", Path("state"));
        // Cleared so that values from the caller's shell cannot reach the test.
        unsetenv("SMARTCAM_REGISTRY");
        unsetenv("SMARTCAM_LOG");
        unsetenv("SMARTCAM_TELEMETRY");
        std::filesystem::create_directories(Path("home"));
        std::filesystem::create_directories(Path("state"));
    }
    ~TempEnv() {
        // With an error code, remove_all reports a failed deletion without throwing from the
        // destructor.
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
    std::string Home() const { return Path("home"); }
    std::string LogFile() const { return Path("state/smartcam.log"); }
    std::string TelemetryFile() const { return Path("state/telemetry.jsonl"); }

    static void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

    static void WriteFile(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::vector<std::string> ReadLines(const std::string& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::string root_;
};

// "<time> <LEVEL> <thread> <text>" -> "<LEVEL> <text>", the part a test checks.
inline std::vector<std::string> LogEntries(const std::string& logFile) {
    std::vector<std::string> entries;
    for (const auto& line : TempEnv::ReadLines(logFile)) {
        std::istringstream in(line);
        std::string time, level, thread;
        in >> time >> level >> thread;
        std::string text;
        std::getline(in, text);
        // getline starts at the blank after the thread field. Only that one is dropped, so further
        // indentation survives: "9:00 INFO 7 opened" becomes "INFO opened".
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        entries.push_back(level + " " + text);
    }
    return entries;
}
