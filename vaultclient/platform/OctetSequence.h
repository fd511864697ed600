#pragma once

#include "vaultclient/platform/Export.h"

#include <cstdint>

// Byte sequence: a view over a buffer with a maximum and a length. With a release flag of 0 the
// buffer stays its owner's; with a non-zero flag the sequence frees it with delete[].
class VAULTPLATFORM_API _SEQUENCE_SEQUENCE_octet {
public:
    _SEQUENCE_SEQUENCE_octet() = default;
    _SEQUENCE_SEQUENCE_octet(uint32_t maximum, uint32_t length, uint8_t* buffer,
                             uint8_t release = 0);
    _SEQUENCE_SEQUENCE_octet(const _SEQUENCE_SEQUENCE_octet&) = delete;
    _SEQUENCE_SEQUENCE_octet& operator=(const _SEQUENCE_SEQUENCE_octet&) = delete;
    virtual ~_SEQUENCE_SEQUENCE_octet();

    uint32_t maximum() const { return maximum_; }
    uint32_t length() const { return length_; }
    // Sets the length, at most the maximum.
    void length(uint32_t newLength) { length_ = newLength <= maximum_ ? newLength : maximum_; }

    uint8_t& operator[](uint32_t i) { return buffer_[i]; }
    const uint8_t& operator[](uint32_t i) const { return buffer_[i]; }
    uint8_t* get_buffer() { return buffer_; }
    const uint8_t* get_buffer() const { return buffer_; }

private:
    uint32_t maximum_ = 0;
    uint32_t length_ = 0;
    uint8_t* buffer_ = nullptr;
    bool release_ = false;
};
