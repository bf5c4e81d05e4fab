// The one guard for calls that report failure by throwing (OpenCV on bad
// input or want of memory, a string copy on want of memory) where the
// caller only understands a result: f's own bool, true for a void f, false
// when anything was thrown. Nothing thrown gets past it.
#pragma once

#include <type_traits>

template <class F>
bool NoThrow(F&& f) noexcept {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            return true;
        } else {
            return static_cast<bool>(f());
        }
    } catch (...) {
        return false;
    }
}
