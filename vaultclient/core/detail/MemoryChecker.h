#pragma once

// Internal: VAULTCLIENT_MEMORY_CHECKER is 1 under a memory or thread checker (AddressSanitizer,
// MemorySanitizer, ThreadSanitizer). The kernels that read a whole 16-byte block past the end of
// a text, where the block stays inside one page and so cannot fault, keep to the text's bytes
// then (blockInPage in Kernels.h).

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VAULTCLIENT_MEMORY_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) ||                         \
    __has_feature(thread_sanitizer)
#define VAULTCLIENT_MEMORY_CHECKER 1
#endif
#endif
#ifndef VAULTCLIENT_MEMORY_CHECKER
#define VAULTCLIENT_MEMORY_CHECKER 0
#endif

// Storage that the library hands out in pieces of its own (the reader's node blocks) marks the
// pieces not in use as dead under AddressSanitizer, so that a use of a freed or never handed
// out piece is reported as it is for memory from operator new. Nothing elsewhere.
#if defined(__SANITIZE_ADDRESS__)
#define VAULTCLIENT_ADDRESS_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VAULTCLIENT_ADDRESS_CHECKER 1
#endif
#endif
#ifndef VAULTCLIENT_ADDRESS_CHECKER
#define VAULTCLIENT_ADDRESS_CHECKER 0
#endif

#if VAULTCLIENT_ADDRESS_CHECKER
#include <sanitizer/asan_interface.h>
#endif

#include <cstddef>

namespace vaultclient::detail {

inline void poisonMemory([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#if VAULTCLIENT_ADDRESS_CHECKER
    __asan_poison_memory_region(p, n);
#endif
}

inline void unpoisonMemory([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#if VAULTCLIENT_ADDRESS_CHECKER
    __asan_unpoison_memory_region(p, n);
#endif
}

} // namespace vaultclient::detail
