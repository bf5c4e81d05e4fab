// A camera device that only accepts connections: enough for the device
// handle to open. Listens on <run>/devices/NAME.sock.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Binds a Unix stream socket in the constructor and accepts on a background thread until
// destruction, never reading or writing a byte. Connections stay open until the destructor, so a
// client sees no hang-up while the listener lives. If bind or listen fails, no thread starts and
// the count stays 0.
class DeviceListener {
public:
    explicit DeviceListener(const std::string& runDir, const std::string& name = "AICamerFilter") {
        const std::string dir = runDir + "/devices";
        std::filesystem::create_directories(dir);
        // Made under the umask; the layer uses only folders nobody else can write.
        ::chmod(runDir.c_str(), 0700);
        ::chmod(dir.c_str(), 0700);
        path_ = dir + "/" + name + ".sock";
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 16) == 0) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    ~DeviceListener() {
        stop_ = true;
        // Joined before the descriptors are closed: until then the thread may still poll listener_
        // and append to accepted_.
        if (thread_.joinable()) thread_.join();
        for (int fd : accepted_) ::close(fd);
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    DeviceListener(const DeviceListener&) = delete;
    DeviceListener& operator=(const DeviceListener&) = delete;

    // Can lag behind a client's connect(), which succeeds from the backlog before Run() accepts
    // it.
    int Accepted() const { return acceptedCount_; }

private:
    void Run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 20 ms limit lets the loop notice stop_ when no client comes.
            if (::poll(&p, 1, 20) > 0) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    accepted_.push_back(fd);
                    ++acceptedCount_;
                }
            }
        }
    }

    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    // Separate from accepted_, which has no lock, so that other threads can read the count while
    // Run() appends.
    std::atomic<int> acceptedCount_{0};
    std::vector<int> accepted_;
    std::thread thread_;
};
