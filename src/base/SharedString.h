// A wide string shared between the host's thread, the IPC callback thread
// and the process thread: it is never read while being replaced.
#pragma once

#include <mutex>
#include <string>

class SharedWString {
public:
    SharedWString() = default;
    SharedWString(const SharedWString&) = delete;
    SharedWString& operator=(const SharedWString&) = delete;

    std::wstring Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void Set(std::wstring value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
    }
    // Replaces the value when it differs; true if it was replaced.
    bool SetIfDifferent(const std::wstring& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (value_ == value) return false;
        value_ = value;
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::wstring value_;
};
