// Every heap allocation of a program that includes this header (in exactly
// one of its sources) is shown to SeenAllocation(bytes) before the C
// library's allocator serves it: operator new and the aligned forms of
// libstdc++ reach malloc and memalign, and every shared library of the
// process binds to these names. The program defines SeenAllocation, which
// must not allocate. The sanitizers bring their own allocator and intercept
// the same names: there nothing is interposed and ALLOCATION_HOOK_ACTIVE is 0.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCATION_HOOK_ACTIVE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ALLOCATION_HOOK_ACTIVE 0
#endif
#endif
#ifndef ALLOCATION_HOOK_ACTIVE
#define ALLOCATION_HOOK_ACTIVE 1
#endif

void SeenAllocation(std::size_t bytes);

#if ALLOCATION_HOOK_ACTIVE
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) {
    SeenAllocation(n);
    return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count <= SIZE_MAX / size) SeenAllocation(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t n) {
    SeenAllocation(n);
    return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
    SeenAllocation(n);
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    SeenAllocation(n);
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    SeenAllocation(n);
    void* p = __libc_memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(std::size_t n) {
    SeenAllocation(n);
    return __libc_memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), n);
}
}
#endif
