#pragma once

/// \file
/// Byte sequences: _SEQUENCE_SEQUENCE_octet.

#include "vaultclient/platform/Export.h"

#include <cstdint>

/// Byte sequence: a view over a buffer with a maximum and a length. With a release flag of 0 the
/// buffer stays its owner's; with a non-zero flag the sequence frees it with delete[].
class VAULTPLATFORM_API _SEQUENCE_SEQUENCE_octet {
public:
    /// An empty sequence without a buffer.
    _SEQUENCE_SEQUENCE_octet() = default;
    /// A view over buffer, which holds maximum bytes of which length are in use (cut to maximum).
    /// With release non-zero the sequence owns the buffer and frees it with delete[].
    _SEQUENCE_SEQUENCE_octet(uint32_t maximum, uint32_t length, uint8_t* buffer,
                             uint8_t release = 0);
    /// Not copyable: the buffer has one owner.
    _SEQUENCE_SEQUENCE_octet(const _SEQUENCE_SEQUENCE_octet&) = delete;
    /// Not copyable: the buffer has one owner.
    _SEQUENCE_SEQUENCE_octet& operator=(const _SEQUENCE_SEQUENCE_octet&) = delete;
    /// Frees the buffer when the sequence owns it.
    virtual ~_SEQUENCE_SEQUENCE_octet();

    /// The number of bytes that the buffer holds.
    uint32_t maximum() const { return maximum_; }
    /// The number of bytes in use.
    uint32_t length() const { return length_; }
    /// Sets the length, at most the maximum.
    void length(uint32_t newLength) { length_ = newLength <= maximum_ ? newLength : maximum_; }

    /// The byte at i; i must be below maximum().
    uint8_t& operator[](uint32_t i) { return buffer_[i]; }
    /// The byte at i; i must be below maximum().
    const uint8_t& operator[](uint32_t i) const { return buffer_[i]; }
    /// The buffer (null when there is none), still owned as before.
    uint8_t* get_buffer() { return buffer_; }
    /// The buffer (null when there is none).
    const uint8_t* get_buffer() const { return buffer_; }

private:
    uint32_t maximum_ = 0;
    uint32_t length_ = 0;
    uint8_t* buffer_ = nullptr;
    bool release_ = false;
};
