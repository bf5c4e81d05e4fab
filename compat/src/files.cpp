// Files: CreateFileW on an ordinary path opens an existing file for reading,
// as a synchronous Windows handle, with one difference that matters on
// Linux: nothing waits. The descriptor is opened non-blocking, so a FIFO
// without a writer blocks neither the open nor a read, and whoever controls
// the path cannot hold the caller's thread. Folders fail as they do on
// Windows without FILE_FLAG_BACKUP_SEMANTICS; sockets cannot be opened at
// all. Share modes are accepted but not enforced: Linux has no share locks.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "errors.h"
#include "guard.h"
#include "handles.h"
#include "linux_paths.h"
#include "linux_text.h"
#include "unique_fd.h"

namespace compat {

namespace {

// One open file. The descriptor is closed with the object, not with the
// handle, so a read still running on another thread never sees a number the
// process has reused.
class File final : public KernelObject {
public:
    File(UniqueFd& fd, DWORD type) : fd_(fd.Release()), type_(type) {}
    ~File() override { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    ObjectKind Kind() const override { return ObjectKind::File; }
    DWORD Type() const { return type_; }
    int Fd() const { return fd_; }

    BOOL Read(unsigned char* buffer, DWORD count, LPDWORD done);

private:
    const int fd_;
    const DWORD type_;
    std::mutex readMutex_;  // reads share the file position; one at a time
};

DWORD ReadError(int err) {
    switch (err) {
        case EFAULT:
            return ERROR_INVALID_PARAMETER;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

BOOL File::Read(unsigned char* buffer, DWORD count, LPDWORD done) {
    std::lock_guard<std::mutex> lock(readMutex_);
    DWORD got = 0;
    while (got < count) {
        const ssize_t r = ::read(fd_, buffer + got, count - got);
        if (r > 0) {
            got += static_cast<DWORD>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            // The end of a file (success, fewer bytes); on a FIFO, no writer
            // is left, which a Windows pipe reports as broken.
            if (got == 0 && type_ == FILE_TYPE_PIPE) return SetError(ERROR_BROKEN_PIPE), FALSE;
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Nothing more to read now: what came is the result; nothing at
            // all is what a non-waiting Windows pipe reports.
            if (got == 0) return SetError(ERROR_NO_DATA), FALSE;
            break;
        }
        *done = got;
        return SetError(ReadError(errno)), FALSE;
    }
    *done = got;
    return TRUE;
}

DWORD OpenError(int err, const std::string& path) {
    switch (err) {
        case ENOENT: {
            // Windows tells a missing file from a missing folder on the way.
            const std::size_t slash = path.find_last_of('/');
            const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            struct stat st {};
            const bool folderThere = ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            return folderThere ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        }
        case ENOTDIR:
        case ENAMETOOLONG:
            return ERROR_PATH_NOT_FOUND;
        case ELOOP:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case ENXIO:  // a socket, or a device with nothing behind it
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// The Win32 type of what the descriptor names; false for what a file handle
// must not be (a folder, a socket).
bool TypeOf(const struct stat& st, DWORD& type) {
    if (S_ISREG(st.st_mode)) {
        type = FILE_TYPE_DISK;
    } else if (S_ISCHR(st.st_mode)) {
        type = FILE_TYPE_CHAR;
    } else if (S_ISFIFO(st.st_mode)) {
        type = FILE_TYPE_PIPE;
    } else if (S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)) {
        return false;
    } else {
        type = FILE_TYPE_UNKNOWN;
    }
    return true;
}

constexpr DWORD kShareMask = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Which arguments are modelled: reading an existing file. Anything else is
// refused rather than silently ignored.
DWORD CheckArguments(DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                     HANDLE templateFile) {
    if ((share & ~kShareMask) != 0) return ERROR_INVALID_PARAMETER;
    if (access != GENERIC_READ) return ERROR_NOT_SUPPORTED;
    if (security != nullptr && security->bInheritHandle != FALSE) return ERROR_NOT_SUPPORTED;
    if (disposition != OPEN_EXISTING) return ERROR_NOT_SUPPORTED;
    // FILE_FLAG_BACKUP_SEMANTICS (folders) among them.
    if (flags != 0 && flags != FILE_ATTRIBUTE_NORMAL) return ERROR_NOT_SUPPORTED;
    if (templateFile != nullptr) return ERROR_NOT_SUPPORTED;
    return ERROR_SUCCESS;
}

std::shared_ptr<File> LookupFile(HANDLE handle, DWORD& err) {
    auto object = LookupHandle(handle);
    if (!object) {
        err = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (object->Kind() != ObjectKind::File) {
        // A device is a handle these calls could take on Windows; the layer
        // does not model that.
        err = object->Kind() == ObjectKind::Device ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return std::static_pointer_cast<File>(object);
}

}  // namespace

bool IsDeviceNamespaceName(const wchar_t* name, std::size_t length) {
    auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    return name != nullptr && length >= 4 && sep(name[0]) && sep(name[1]) && name[2] == L'.' && sep(name[3]);
}

HANDLE OpenFileForReading(const std::wstring& path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
    const DWORD argumentError = CheckArguments(access, share, security, disposition, flags, templateFile);
    if (argumentError != ERROR_SUCCESS) return SetError(argumentError), INVALID_HANDLE_VALUE;
    if (path.empty()) return SetError(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
    std::string narrow;
    if (!WideToUtf8(path, narrow)) return SetError(ERROR_NO_UNICODE_TRANSLATION), INVALID_HANDLE_VALUE;
    const std::string native = NativePath(narrow);

    // Non-blocking: a FIFO opens at once, writer or not, and its reads never
    // wait. No controlling terminal may come with a terminal device.
    int fd = -1;
    do {
        fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return SetError(OpenError(errno, native)), INVALID_HANDLE_VALUE;
    UniqueFd owner(fd);

    // The type of what was opened, not of what the path named a moment
    // earlier: the path may change in between.
    struct stat st {};
    if (::fstat(owner.Get(), &st) != 0) return SetError(ERROR_GEN_FAILURE), INVALID_HANDLE_VALUE;
    DWORD type = FILE_TYPE_UNKNOWN;
    if (!TypeOf(st, type)) return SetError(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;

    auto file = std::make_shared<File>(owner, type);
    HANDLE handle = InsertHandle(file);
    if (handle == nullptr) return SetError(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
    SetError(ERROR_SUCCESS);
    return handle;
}

}  // namespace compat

extern "C" DWORD WINAPI GetFileType(HANDLE hFile) {
    return compat::Guarded<DWORD>(FILE_TYPE_UNKNOWN, [&]() -> DWORD {
        DWORD err = ERROR_SUCCESS;
        const auto file = compat::LookupFile(hFile, err);
        if (!file) return compat::SetError(err), FILE_TYPE_UNKNOWN;
        // Success is told from failure by the last error, also for a type
        // that is unknown.
        compat::SetError(ERROR_SUCCESS);
        return file->Type();
    });
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        using compat::SetError;
        DWORD err = ERROR_SUCCESS;
        const auto file = compat::LookupFile(hFile, err);
        if (!file) return SetError(err), FALSE;
        if (lpFileSize == nullptr) return SetError(ERROR_INVALID_PARAMETER), FALSE;
        // Only a file on disk has a size; a pipe or a device has a stream.
        if (file->Type() != FILE_TYPE_DISK) return SetError(ERROR_INVALID_FUNCTION), FALSE;
        struct stat st {};
        if (::fstat(file->Fd(), &st) != 0) return SetError(ERROR_GEN_FAILURE), FALSE;
        lpFileSize->QuadPart = static_cast<LONGLONG>(st.st_size);
        return TRUE;
    });
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        using compat::SetError;
        if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
        DWORD err = ERROR_SUCCESS;
        const auto file = compat::LookupFile(hFile, err);
        if (!file) return SetError(err), FALSE;
        // Handles are never opened for overlapped I/O.
        if (lpOverlapped != nullptr) return SetError(ERROR_NOT_SUPPORTED), FALSE;
        // A synchronous read always reports its byte count.
        if (lpNumberOfBytesRead == nullptr) return SetError(ERROR_INVALID_PARAMETER), FALSE;
        if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) return SetError(ERROR_INVALID_PARAMETER), FALSE;
        return file->Read(static_cast<unsigned char*>(lpBuffer), nNumberOfBytesToRead, lpNumberOfBytesRead);
    });
}
