/*
 * Replaces the global operator new and delete with versions that sit on malloc and free and keep
 * two counters. The throwing forms go through allocate or allocateAligned, and every delete form
 * ends in release, so a block is counted once on each side. Nothing on these paths may itself use
 * operator new, or it would call itself.
 */
#include "tests/support/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Initialised at compile time, so blocks taken by static constructors before main are counted
// correctly.
std::atomic<int64_t> live{0};
// Does not go down on release, so it also shows blocks that were taken and given back in between.
std::atomic<int64_t> total{0};

void* allocate(std::size_t size) {
    // malloc(0) may return null, which would look like running out of memory, so an empty request
    // asks for one byte.
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    live.fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void release(void* p) noexcept {
    // Deleting null is allowed and must not lower the count.
    if (!p) return;
    live.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    auto a = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc requires: 100 bytes
    // at 64 become 163 / 64 * 64 = 128.
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (!p) throw std::bad_alloc();
    live.fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
    return p;
}
} // namespace

namespace vctest {
int64_t liveAllocations() {
    return live.load();
}
int64_t totalAllocations() {
    return total.load();
}
} // namespace vctest

// The nothrow and sized forms of the standard library forward to these.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
// Calls malloc directly because allocate throws, which would end the program in a noexcept
// function. A failed request returns null and is not counted.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    void* p = std::malloc(size ? size : 1);
    if (p) {
        live.fetch_add(1, std::memory_order_relaxed);
        total.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
// Memory from aligned_alloc is given back with free like any other, so the alignment is not needed
// here.
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
