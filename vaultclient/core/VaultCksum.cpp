#include "vaultclient/core/VaultCksum.h"

#include "vaultclient/core/detail/Kernels.h"

VaultCksum& VaultCksum::update(const void* data, std::size_t size) {
    if (size == 0) return *this;
    state_ = vaultclient::detail::crcUpdate(vaultclient::detail::activeCrcKernel(), state_,
                                            static_cast<const uint8_t*>(data), size);
    length_ += size;
    return *this;
}

VaultCksum& VaultCksum::updateZeroes(uint64_t count) {
    state_ = vaultclient::detail::crcShift(state_, count);
    length_ += count;
    return *this;
}

// With no initial value and no final complement, the state of A then B is the state of A
// followed by |B| zero bytes, plus the state of B.
VaultCksum& VaultCksum::combine(const VaultCksum& after) {
    state_ = vaultclient::detail::crcShift(state_, after.length_) ^ after.state_;
    length_ += after.length_;
    return *this;
}

uint32_t VaultCksum::finish() const {
    return vaultclient::detail::crcFinish(state_, length_);
}
