// Internal: memory the layer hands to callers, to be given back through the
// matching Win32 release call. Each block remembers which call releases it,
// so a foreign, double or mismatched release is refused instead of
// corrupting the heap.
#pragma once

#include <cstddef>

namespace compat {

enum class AllocKind { Local, Wts };

// Zeroed block of `bytes` (at least 1), or null when out of memory.
void* AllocateForCaller(std::size_t bytes, AllocKind kind);

// Frees a block made by AllocateForCaller with the same kind; false (and
// nothing done) for anything else.
bool FreeForCaller(void* block, AllocKind kind);

}  // namespace compat
