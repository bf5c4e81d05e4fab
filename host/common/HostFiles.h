// What the Windows stand-ins share: text conversion, the installation and
// state folders, time stamps and appending to a file. The same folders and
// file shapes as the Linux stand-ins, in Windows terms.
#pragma once

#include <string>

namespace winhost {

// UTF-16 <-> UTF-8 and UTF-16 -> the ANSI code page. False for text that has
// no form in the target encoding (an unpaired surrogate, invalid UTF-8, a
// character the code page lacks).
bool WideToUtf8(const std::wstring& in, std::string& out);
bool Utf8ToWide(const std::string& in, std::wstring& out);
bool WideToAnsi(const std::wstring& in, std::string& out);
bool AnsiToWide(const std::string& in, std::wstring& out);
// UTF-16 -> UTF-8 that never fails: what has no UTF-8 form becomes U+FFFD.
std::string WideToUtf8Lossy(const std::wstring& in);

// An environment variable; empty when unset.
std::wstring Env(const wchar_t* name);

// Full path of the running executable, and its folder (no trailing '\').
std::wstring ExecutablePath();
// <home>: %SMARTCAM_HOME% or the executable's folder, no trailing separator.
std::wstring HomeFolder();
// <state>: %SMARTCAM_STATE_DIR%, else %LOCALAPPDATA%\smartcam.
std::wstring StateFolder();
// Creates a folder and its missing parents; true when it exists afterwards.
bool MakeFolders(const std::wstring& path);
// %envVariable% when set and not empty, else <state>\defaultName (the state
// folder is made then). Read at every call, as on Linux.
std::wstring StateFilePath(const wchar_t* envVariable, const wchar_t* defaultName);

// An event (a HANDLE) that Ctrl+C, Ctrl+Break, the console closing or the
// session ending set: a console program's request to stop. Made, and its
// handler installed, at the first call; it lives as long as the process.
// Null when either cannot be had.
void* ConsoleStopEvent();

// Local time with milliseconds: 2026-12-23T12:00:00.123
std::string LocalTimestamp();

// Appends data with one write at the end of the file, the appenders of all
// threads and processes taking turns, so that their records never
// interleave. True when every byte was written.
bool AppendToFile(const std::wstring& path, const std::string& data);

}  // namespace winhost
