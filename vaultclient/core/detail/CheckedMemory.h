#pragma once

// Internal: VAULTCLIENT_CHECKED_MEMORY is 1 under a memory or thread checker (AddressSanitizer,
// MemorySanitizer, ThreadSanitizer). Scanners that read a whole 16-byte block past the end of a
// text, where the block stays inside one page and so cannot fault, keep to the text's bytes then.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VAULTCLIENT_CHECKED_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) ||                         \
    __has_feature(thread_sanitizer)
#define VAULTCLIENT_CHECKED_MEMORY 1
#endif
#endif
#ifndef VAULTCLIENT_CHECKED_MEMORY
#define VAULTCLIENT_CHECKED_MEMORY 0
#endif
