#pragma once

// Test names and messages show a checksum kernel by its name.

#include "vaultclient/core/detail/Kernels.h"

#include <ostream>

namespace vaultclient::detail {
inline void PrintTo(CrcKernel kernel, std::ostream* out) {
    *out << crcKernelName(kernel);
}
} // namespace vaultclient::detail
