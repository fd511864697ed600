/*
 * Gathers text pieces in one heap buffer that usually doubles when full, so many small appends
 * cost few copies.
 */
#include "vaultclient/message/VaultString.h"

#include "vaultclient/core/detail/TraceLine.h"

#include <cstring>
#include <limits>

VaultString::VaultString(int32_t size) {
    if (size <= 0) size = 1024;
    buffer = new char[static_cast<std::size_t>(size)];
    capacity = size;
    textLength = 0;
}

VaultString::~VaultString() {
    delete[] buffer;
}

void VaultString::Append(const char* text) {
    if (text) Append(text, std::strlen(text));
}

void VaultString::Append(const char* text, std::size_t n) {
    if (n == 0 || !text) return;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    int64_t need = static_cast<int64_t>(textLength) + static_cast<int64_t>(n) + 1;
    if (need >= kMax - 10) {
        vaultclient::detail::trace("ERROR: VaultString: text longer than 2 GiB, piece dropped!!!");
        return;
    }
    // Equality grows too: at capacity 1024 and length 1000, 23 more bytes make need 1024 and the
    // buffer 2048, while 5000 more get 6010.
    if (need >= capacity) {
        int64_t doubled = 2 * static_cast<int64_t>(capacity);
        int64_t grown = need < doubled
                            ? doubled
                            : static_cast<int64_t>(textLength) + static_cast<int64_t>(n) + 10;
        // Only doubling can pass the limit, and need is already known to lie below the clamped
        // size.
        if (grown > kMax) grown = kMax;
        // Allocated before the old buffer is freed, so a throwing new leaves the text intact.
        char* fresh = new char[static_cast<std::size_t>(grown)];
        std::memcpy(fresh, buffer, static_cast<std::size_t>(textLength));
        delete[] buffer;
        buffer = fresh;
        capacity = static_cast<int32_t>(grown);
    }
    std::memcpy(buffer + textLength, text, n);
    textLength += static_cast<int32_t>(n);
}

const char* VaultString::GetString() const {
    // The terminator isn't counted in textLength, so the next Append overwrites it.
    buffer[textLength] = 0;
    return buffer;
}
