// Where things are on Linux: Windows-style paths as Linux paths, the
// installation, run and state folders, and the socket files behind the
// Win32 device and pipe names. Linux-side helpers of the layer for the host
// stand-ins, the driver stand-in, the tools and the tests; plug-in code
// never calls these.
#pragma once

#include <string>

namespace compat {

// A Windows-style path (either separator) as a Linux path with '/'.
std::string NativePath(const std::wstring& path);
std::string NativePath(const std::string& path);

// The installation, socket and state folders.
std::string ExecutablePath();  // full path of the running executable
std::string ExecutableDir();   // its folder, no trailing '/'
std::string HomeDir();         // $SMARTCAM_HOME or the executable's folder, no trailing '/'
std::string RunDir();          // sockets: $SMARTCAM_RUN_DIR, $XDG_RUNTIME_DIR/smartcam, /tmp/smartcam-<uid>
std::string StateDir();        // data: $SMARTCAM_STATE_DIR, $XDG_STATE_HOME/smartcam, ~/.local/state/smartcam
// Creates a folder and its missing parents with the given mode; true if it exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode);

// Socket paths of the Win32 namespaces: "\\.\NAME" -> <run>/devices/NAME.sock,
// "\\.\Pipe\NAME" -> <run>/pipes/NAME.sock. Empty when the name is not of that form.
std::string DeviceSocketPath(const std::wstring& win32Name);
std::string PipeSocketPath(const std::wstring& win32Name);

}  // namespace compat
