#pragma once

#include "vaultclient/platform/Export.h"

#include <cstdint>

// Growable 8-bit text buffer in which the message writer assembles its text. After every
// Append the text is shorter than the capacity, leaving room for GetString's terminator.
class VAULTCLIENT_API VaultString {
public:
    // A size of 0 or less becomes 1,024.
    explicit VaultString(int32_t size = 1024);
    VaultString(const VaultString&) = delete;
    VaultString& operator=(const VaultString&) = delete;
    ~VaultString();

    void Append(const char* text);
    // Appends n characters (which may hold zero bytes).
    void Append(const char* text, std::size_t n);
    // The text, zero-terminated; valid until the next Append.
    const char* GetString() const;
    void Reset() { textLength = 0; }

    int32_t GetCapacity() const { return capacity; }
    int32_t GetLength() const { return textLength; }

private:
    char* buffer;
    int32_t capacity;
    int32_t textLength;
};
