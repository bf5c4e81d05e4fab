// The run folder and the sockets in it, reachable by this user alone.
//
// Linux-side helpers of the layer for everything that listens on or
// connects to a socket of <run>: the layer's device client, the IPC router
// and client, the driver stand-in and the tools. Plug-in code never calls
// these.
//
// A folder is used only when it is a real folder (a symbolic link is not),
// owned by this user and writable by nobody else; anything else may hold a
// socket another user planted, or receive one of ours where that user can
// reach it. Both ends of every connection also check who the other end is.
#pragma once

#include <string>

struct iovec;

namespace compat {

inline constexpr const char* kDevicesFolder = "devices";
inline constexpr const char* kPipesFolder = "pipes";

// A checked folder of the run folder, held open: what is bound or connected
// through it lands in the folder that was checked, even if its path is
// renamed or replaced afterwards. Move-only.
class SocketFolder {
public:
    SocketFolder() = default;
    ~SocketFolder() { Close(); }
    SocketFolder(SocketFolder&& other) noexcept;
    SocketFolder& operator=(SocketFolder&& other) noexcept;
    SocketFolder(const SocketFolder&) = delete;
    SocketFolder& operator=(const SocketFolder&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // For the *at calls (fstatat, unlinkat, fchmodat) on entries of the folder.
    int Fd() const { return fd_; }
    // Its path, for messages.
    const std::string& Path() const { return path_; }
    // An address for bind() or connect() that reaches `file` inside this very
    // folder; empty when it does not fit a Unix socket address.
    std::string Entry(const std::string& file) const;
    void Close() noexcept;

private:
    friend struct SocketFolderAccess;
    int fd_ = -1;
    std::string path_;
    std::string viaDescriptor_;  // "/proc/self/fd/N" when it reaches the folder, else empty
};

enum class FolderResult {
    Ready,    // open and checked
    Missing,  // <run> or <run>/<sub> is not there (and was not to be created)
    Refused,  // it exists but is not this user's alone
    Failed,   // it could not be looked at (errno says why)
};

// Opens <run>/<sub> after checking <run> and then <run>/<sub>. With create,
// a missing one is made with mode 0700 (<run>'s missing parents too) and
// checked again. Refused and Failed come with a one-line reason.
FolderResult OpenSocketFolder(const char* sub, bool create, SocketFolder& folder, std::string& reason) noexcept;

// For a program about to use the run folder: <run> is created (mode 0700)
// when missing; it, and its devices/ and pipes/ where present, must pass
// the checks. False with a one-line reason.
bool CheckRunDir(std::string& reason) noexcept;

// True when the other end of a connected Unix socket runs as this user or
// as root; otherwise false with a one-line reason.
bool CheckPeer(int fd, std::string& reason) noexcept;

// Writes "<program>: <context><reason>" to standard error, once per line in
// the process: a client retrying every few milliseconds says it once.
void ReportRefusal(const char* context, const std::string& reason) noexcept;
inline void ReportRefusal(const std::string& reason) noexcept { ReportRefusal("", reason); }

// Sends every byte of an I/O vector on a stream socket (one sendmsg in the
// usual case; EINTR and short sends continue); false when the connection is
// gone. Never raises SIGPIPE. The vector is consumed.
bool SendAll(int fd, struct ::iovec* iov, int count);

// The socket file of a Win32 name inside its folder: "\\.\NAME" ->
// "NAME.sock" in devices/, "\\.\Pipe\NAME" -> "NAME.sock" in pipes/.
// Empty when the name is not of that form.
std::string DeviceSocketFile(const std::wstring& win32Name);
std::string PipeSocketFile(const std::wstring& win32Name);

}  // namespace compat
