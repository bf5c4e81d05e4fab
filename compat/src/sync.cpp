// Events and waits, with the Windows rules for who a SetEvent releases:
//
// - Manual reset: SetEvent releases every thread waiting at that moment and
//   leaves the event signalled for later waits until ResetEvent. A waiter
//   released by a SetEvent stays released even if ResetEvent follows at once.
// - Auto reset: SetEvent with a thread waiting releases exactly one of them
//   and the event stays non-signalled; with nobody waiting the event stays
//   signalled until one wait takes it. Setting a signalled event does nothing.
//
// A release is handed to a particular waiter under the event's lock, so two
// SetEvent calls made before either woken thread runs release two threads,
// and a waiter whose time-out expires as it is being released returns
// signalled: the release is neither lost nor given twice. A wait that times
// out takes nothing.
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
#include "test_hooks.h"

namespace compat {

namespace {

class Event final : public KernelObject {
public:
    Event(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

    ObjectKind Kind() const override { return ObjectKind::Event; }

    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (manualReset_) {
            signalled_ = true;
            while (first_ != nullptr) Release(first_);
        } else if (first_ != nullptr) {
            Release(first_);  // the longest waiting thread; the event stays reset
        } else {
            signalled_ = true;
        }
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
    }

    // True when the event was (or became) signalled within the time-out.
    bool Wait(DWORD timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (signalled_) {
            if (!manualReset_) signalled_ = false;
            return true;
        }
        if (timeoutMs == 0) return false;

        Waiter self;
        Link(self);
        // Leaves the list on every way out, the lock still held.
        struct Unlinker {
            Event& event;
            Waiter& waiter;
            ~Unlinker() {
                if (!waiter.released) event.Unlink(waiter);
            }
        } unlinker{*this, self};

        if (timeoutMs == INFINITE) {
            while (!self.released) self.cv.wait(lock);
            return true;
        }
        // steady_clock waits run on CLOCK_MONOTONIC: a wall-clock jump
        // neither shortens nor stretches the time-out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!self.released) {
            if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
        }
        // Checked under the lock after the time-out too: a release given at
        // the same moment belongs to this waiter and is taken.
        return self.released;
    }

    // Threads blocked in Wait and not yet released.
    std::size_t WaiterCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const Waiter* w = first_; w != nullptr; w = w->next) ++n;
        return n;
    }

private:
    // One per blocked thread, on that thread's stack; linked in arrival order.
    // Each has its own condition variable so a release wakes its waiter and
    // no other.
    struct Waiter {
        std::condition_variable cv;
        bool released = false;  // guarded by mutex_
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
    };

    void Link(Waiter& w) {
        w.prev = last_;
        if (last_ != nullptr)
            last_->next = &w;
        else
            first_ = &w;
        last_ = &w;
    }

    void Unlink(Waiter& w) {
        if (w.prev != nullptr)
            w.prev->next = w.next;
        else
            first_ = w.next;
        if (w.next != nullptr)
            w.next->prev = w.prev;
        else
            last_ = w.prev;
        w.prev = w.next = nullptr;
    }

    // Under mutex_. Notified before the lock is dropped: once released is
    // visible and the lock free, the waiter may return and its Waiter is gone.
    void Release(Waiter* w) {
        Unlink(*w);
        w->released = true;
        w->cv.notify_one();
    }

    const bool manualReset_;
    std::mutex mutex_;
    bool signalled_;             // guarded by mutex_
    Waiter* first_ = nullptr;    // guarded by mutex_
    Waiter* last_ = nullptr;     // guarded by mutex_
};

}  // namespace

bool SignalEventHandle(HANDLE handle) {
    auto event = LookupHandleAs<Event>(handle, ObjectKind::Event);
    if (!event) return false;
    event->Set();
    return true;
}

std::size_t EventWaiterCountForTesting(HANDLE event) {
    auto e = LookupHandleAs<Event>(event, ObjectKind::Event);
    return e ? e->WaiterCount() : 0;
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
    compat::Guarded([&] {
        if (dwMilliseconds == 0) {
            std::this_thread::yield();
            return;
        }
        if (dwMilliseconds == INFINITE) {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
    });
}
