// Events and waits. A manual-reset event wakes every waiter and stays
// signalled; an auto-reset event lets exactly one waiter through and resets.
//
// Closing an event while a thread waits on it: the waiter holds its own
// reference, so nothing is freed under it. As on Windows, the wait is not
// ended by the close; it goes on until its time-out (or a signal that was
// already under way when the handle was closed).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "errors.h"
#include "guard.h"
#include "handles.h"

namespace compat {

namespace {

class Event final : public KernelObject {
public:
    Event(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

    ObjectKind Kind() const override { return ObjectKind::Event; }

    void Set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            signalled_ = true;
        }
        if (manualReset_)
            cv_.notify_all();
        else
            cv_.notify_one();
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
    }

    // True when the event was (or became) signalled within the time-out.
    bool Wait(DWORD timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto ready = [this] { return signalled_; };
        if (timeoutMs == INFINITE) {
            cv_.wait(lock, ready);
        } else {
            // steady_clock waits run on CLOCK_MONOTONIC: a wall-clock jump
            // neither shortens nor stretches the time-out.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            if (!cv_.wait_until(lock, deadline, ready)) return false;
        }
        if (!manualReset_) signalled_ = false;
        return true;
    }

private:
    const bool manualReset_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;  // guarded by mutex_
};

}  // namespace

bool SignalEventHandle(HANDLE handle) {
    auto event = LookupHandleAs<Event>(handle, ObjectKind::Event);
    if (!event) return false;
    event->Set();
    return true;
}

}  // namespace compat

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCWSTR lpName) {
    // Security attributes carry nothing that means anything inside one
    // process (no inheritance across exec), so they are accepted and ignored.
    (void)lpEventAttributes;
    return compat::Guarded<HANDLE>(nullptr, [&]() -> HANDLE {
        // Named events are shared across processes on Windows; not modelled.
        if (lpName != nullptr && lpName[0] != L'\0') return compat::SetError(ERROR_NOT_SUPPORTED), nullptr;
        auto event = std::make_shared<compat::Event>(bManualReset != FALSE, bInitialState != FALSE);
        HANDLE h = compat::InsertHandle(std::move(event));
        if (h == nullptr) return compat::SetError(ERROR_NOT_ENOUGH_MEMORY), nullptr;
        // A successful unnamed create clears the last error, as on Windows.
        compat::SetError(ERROR_SUCCESS);
        return h;
    });
}

extern "C" BOOL WINAPI SetEvent(HANDLE hEvent) {
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!compat::SignalEventHandle(hEvent)) return compat::SetError(ERROR_INVALID_HANDLE), FALSE;
        return TRUE;
    });
}

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) {
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto event = compat::LookupHandleAs<compat::Event>(hEvent, compat::ObjectKind::Event);
        if (!event) return compat::SetError(ERROR_INVALID_HANDLE), FALSE;
        event->Reset();
        return TRUE;
    });
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return compat::Guarded<DWORD>(WAIT_FAILED, [&]() -> DWORD {
        // Only events are waitable here; devices and tokens are not.
        auto event = compat::LookupHandleAs<compat::Event>(hHandle, compat::ObjectKind::Event);
        if (!event) return compat::SetError(ERROR_INVALID_HANDLE), WAIT_FAILED;
        return event->Wait(dwMilliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    });
}

extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
