// Internal: keeps C++ exceptions (in practice std::bad_alloc) from crossing
// the C boundary of an exported call.
#pragma once

#include <new>

#include "errors.h"

namespace compat {

// Runs body(); if it throws, sets ERROR_NOT_ENOUGH_MEMORY and returns onThrow.
template <class R, class F>
R Guarded(R onThrow, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return onThrow;
    }
}

// The same for a call with no result: the failure is only recorded.
template <class F>
void Guarded(F&& body) noexcept {
    try {
        body();
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
    }
}

}  // namespace compat
