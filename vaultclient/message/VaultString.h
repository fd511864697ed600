#pragma once

/// \file
/// The writer's text buffer: VaultString.

#include "vaultclient/platform/Export.h"

#include <cstdint>

/// Growable 8-bit text buffer in which the message writer assembles its text. After every
/// Append the text is shorter than the capacity, leaving room for GetString's terminator.
class VAULTCLIENT_API VaultString {
public:
    /// A size of 0 or less becomes 1,024.
    explicit VaultString(int32_t size = 1024);
    /// Not copyable: the buffer has one owner.
    VaultString(const VaultString&) = delete;
    /// Not copyable: the buffer has one owner.
    VaultString& operator=(const VaultString&) = delete;
    /// Frees the buffer.
    ~VaultString();

    /// Appends a zero-terminated text (null: nothing), growing the buffer as needed.
    void Append(const char* text);
    /// Appends n characters (which may hold zero bytes).
    void Append(const char* text, std::size_t n);
    /// The text, zero-terminated; valid until the next Append.
    const char* GetString() const;
    /// Empties the text; the capacity stays.
    void Reset() { textLength = 0; }

    /// The buffer's size in bytes.
    int32_t GetCapacity() const { return capacity; }
    /// The text's length in bytes.
    int32_t GetLength() const { return textLength; }

private:
    char* buffer;
    int32_t capacity;
    int32_t textLength;
};
