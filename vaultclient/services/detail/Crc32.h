#pragma once

// Internal: the CRC of POSIX cksum (polynomial 0x04C11DB7, most significant bit first, initial
// value 0, no final complement here), with kernels chosen at run time.

#include <cstddef>
#include <cstdint>

namespace vaultclient::detail {

enum class CrcKernel { Table, Slice16, Pclmul, Vpclmul };

// Whether this machine runs the kernel.
bool crcKernelAvailable(CrcKernel kernel);
// The fastest kernel this machine runs.
CrcKernel bestCrcKernel();
// The kernel the file checksum uses: the fastest, unless useCrcKernel chose another (tests and
// benchmarks measure each kernel on the same machine that way).
CrcKernel activeCrcKernel();
// Makes the file checksum use that kernel (an available one; others are ignored).
void useCrcKernel(CrcKernel kernel);
const char* crcKernelName(CrcKernel kernel);

// Continues the CRC `crc` over n bytes with the given kernel (which must be available).
uint32_t crcUpdate(CrcKernel kernel, uint32_t crc, const uint8_t* data, std::size_t n);
// The same with the fastest kernel.
uint32_t crcUpdate(uint32_t crc, const uint8_t* data, std::size_t n);
// Adds the length as cksum does (least significant byte first, while non-zero) and complements.
uint32_t crcFinish(uint32_t crc, uint64_t length);

} // namespace vaultclient::detail
