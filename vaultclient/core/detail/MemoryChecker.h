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
