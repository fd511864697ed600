#pragma once

/// \file
/// VaultCksum: the checksum that POSIX cksum prints, as a value over a run of bytes that grows by
/// bytes, by zero bytes and by whole runs checked apart.

#include "vaultclient/platform/Export.h"

#include <cstddef>
#include <cstdint>

/// The checksum of POSIX cksum over a run of bytes: the CRC with the polynomial 0x04C11DB7,
/// most significant bit first, from 0; then the run's length folded in as cksum does (its bytes
/// from the least significant one, while the rest is not 0) and the result complemented.
///
/// A value holds the running state (the CRC of the bytes, before the length and the complement)
/// and the number of bytes. Runs checked apart, on any thread and in any order, combine into the
/// run of their bytes one after the other:
///
///     VaultCksum head, tail;
///     head.update(bytes, cut);
///     tail.update(bytes + cut, size - cut);
///     uint32_t sum = head.combine(tail).finish(); // what cksum prints for the size bytes
///
/// A plain value (no allocation, nothing traced, trivially copyable); the operations never fail.
class VAULTCLIENT_API VaultCksum {
public:
    /// The empty run: no bytes (finish() gives 4294967295, cksum's sum of no bytes).
    constexpr VaultCksum() = default;
    /// A run of `length` bytes whose running state is `state` (state() and length() of a run
    /// kept, for example, in a journal).
    constexpr VaultCksum(uint32_t state, uint64_t length) : state_(state), length_(length) {}

    /// Extends the run by the `size` bytes at data (none when size is 0; data may then be null).
    VaultCksum& update(const void* data, std::size_t size);
    /// Extends the run by `count` zero bytes, in steps that grow with the number of count's
    /// bits, not with count (a sparse file's holes).
    VaultCksum& updateZeroes(uint64_t count);
    /// Extends the run by the run `after`, which started empty: the result is the run of this
    /// run's bytes followed by after's.
    VaultCksum& combine(const VaultCksum& after);

    /// What POSIX cksum prints as the checksum of the run's bytes.
    uint32_t finish() const;
    /// The running state: the CRC of the bytes, before the length and the complement.
    constexpr uint32_t state() const { return state_; }
    /// The number of bytes of the run.
    constexpr uint64_t length() const { return length_; }

    /// Whether two runs have the same state and length.
    friend constexpr bool operator==(const VaultCksum& a, const VaultCksum& b) {
        return a.state_ == b.state_ && a.length_ == b.length_;
    }
    /// Whether two runs differ in state or length.
    friend constexpr bool operator!=(const VaultCksum& a, const VaultCksum& b) { return !(a == b); }

private:
    uint32_t state_ = 0;
    uint64_t length_ = 0;
};
