// Internal: the process-wide handle table. Every kernel object lives behind a
// shared pointer so a thread still using an object (a waiter, a pending
// request) keeps it alive after its handle has been closed.
#pragma once

#include <memory>

#include "win32compat.h"

namespace compat {

enum class ObjectKind { Event, Device, Token, File };

class KernelObject {
public:
    virtual ~KernelObject() = default;
    virtual ObjectKind Kind() const = 0;
    // Called once when the last handle to the object is closed, outside the
    // table's lock (a device shuts its connection and joins its reader here).
    virtual void OnClose() {}
};

// Adds an object; the value is pointer-sized, never null or
// INVALID_HANDLE_VALUE, and never reused within the process.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The live object behind a handle, or null for an unknown or closed one.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle, ObjectKind kind) {
    auto object = LookupHandle(handle);
    if (!object || object->Kind() != kind) return nullptr;
    return std::static_pointer_cast<T>(object);
}

// Signals the event behind a handle value if it is a live event of this
// process; false (and nothing done) otherwise. Used for driver SIGNALs.
bool SignalEventHandle(HANDLE handle);

}  // namespace compat
