#include "vaultclient/core/detail/Kernels.h"
#include "vaultclient/core/detail/Pages.h"
#include "vaultclient/core/detail/SystemCalls.h"
#include "vaultclient/core/detail/TraceLine.h"
#include "vaultclient/services/PRAXVaultServices.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using vaultclient::detail::trace;

namespace {

// Reads of 128 KiB: past 64 KiB the read calls stop mattering next to the CRC pass. The buffer
// is too large for every thread's stack, so each thread allocates it once, on its first call,
// and keeps it: later calls allocate nothing. It is page-aligned (pageBuffer).
constexpr std::size_t kReadSize = std::size_t{128} << 10;

uint8_t* threadBuffer() {
    thread_local vaultclient::detail::PageBuffer<uint8_t> buffer;
    if (!buffer) buffer = vaultclient::detail::pageBuffer<uint8_t>(kReadSize);
    return buffer.get();
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) vaultclient::detail::sys::close(fd);
    }
};

} // namespace

int32_t PRAXVaultServices::getCKSum(const QORUnicodeString& path, uint32_t& checksum,
                                    uint32_t& length, PRAXIVaultError& error) {
    uint64_t full = 0;
    int32_t r = getCKSum(path, checksum, full, error);
    length = static_cast<uint32_t>(full);
    return r;
}

int32_t PRAXVaultServices::getCKSum(const QORUnicodeString& path, uint32_t& checksum,
                                    uint64_t& length, PRAXIVaultError&) {
    trace("PRAXVaultServices::getCRC");
    errno = 0;
    Fd file{vaultclient::detail::sys::open(path.ConvertToChar(), O_RDONLY | O_CLOEXEC)};
    checksum = 0;
    length = 0;
    if (file.fd < 0) return E_FAIL;
    uint8_t* buffer = threadBuffer();
    if (!buffer) {
        trace("ERROR: getCKSum: out of memory!!!");
        return E_FAIL;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    vaultclient::detail::sys::posixFadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    const vaultclient::detail::CrcKernel kernel = vaultclient::detail::activeCrcKernel();
    uint32_t crc = 0;
    uint64_t total = 0;
    for (;;) {
        ssize_t n = vaultclient::detail::sys::read(file.fd, buffer, kReadSize);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int why = errno;
            if (vaultclient::detail::tracing())
                trace("ERROR: read failed: <", FileErrorMsg(), ">!!!");
            errno = why;
            return E_FAIL;
        }
        crc = vaultclient::detail::crcUpdate(kernel, crc, buffer, static_cast<std::size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    checksum = vaultclient::detail::crcFinish(crc, total);
    length = total;
    return 0;
}

uint32_t PRAXVaultServices::CksumUpdate(uint32_t state, const void* data, std::size_t size) {
    if (size == 0) return state;
    return vaultclient::detail::crcUpdate(vaultclient::detail::activeCrcKernel(), state,
                                          static_cast<const uint8_t*>(data), size);
}

uint32_t PRAXVaultServices::CksumFinish(uint32_t state, uint64_t length) {
    return vaultclient::detail::crcFinish(state, length);
}

namespace {

// a * b modulo the checksum's polynomial, most significant bit first (bit 31 is x^31).
uint32_t multiplyModulo(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int bit = 31; bit >= 0; --bit) {
        r = (r << 1) ^ ((r & 0x80000000u) ? 0x04C11DB7u : 0u);
        if ((b >> bit) & 1u) r ^= a;
    }
    return r;
}

} // namespace

// With no initial value and no final complement, the state of A then B is the state of A times
// x^(8 |B|), plus the state of B, modulo the polynomial.
uint32_t PRAXVaultServices::CksumCombine(uint32_t stateA, uint32_t stateB, uint64_t lengthB) {
    uint32_t power = 1, square = 0x100; // x^0, x^8
    for (uint64_t n = lengthB; n != 0; n >>= 1) {
        if (n & 1) power = multiplyModulo(power, square);
        square = multiplyModulo(square, square);
    }
    return multiplyModulo(stateA, power) ^ stateB;
}
