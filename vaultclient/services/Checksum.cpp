#include "vaultclient/core/VaultCksum.h"
#include "vaultclient/core/detail/Pages.h"
#include "vaultclient/core/detail/SystemCalls.h"
#include "vaultclient/core/detail/TraceLine.h"
#include "vaultclient/services/PRAXVaultServices.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using vaultclient::detail::trace;

namespace {

// Reads go first into a buffer on the stack, 8 KiB, so that a small file costs no allocation;
// past 1 MiB, into a page-aligned buffer of 128 KiB for the rest of the call (past 64 KiB the
// read calls stop mattering next to the CRC pass). Where that buffer cannot be had, the reading
// goes on through the stack buffer. Nothing outlives the call.
constexpr std::size_t kStackRead = 8192;
constexpr std::size_t kLargeRead = std::size_t{128} << 10;
constexpr uint64_t kLargeFrom = uint64_t{1} << 20;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) vaultclient::detail::sys::close(fd);
    }
};

// The checksum of the bytes from where fd stands to its end: 0, or E_FAIL with errno (the
// read's failure traced).
int32_t fold(int fd, VaultCksum& sum) {
    alignas(64) uint8_t small[kStackRead];
    vaultclient::detail::PageBuffer<uint8_t> large;
    uint8_t* buffer = small;
    std::size_t size = sizeof small;
    for (;;) {
        if (!large && sum.length() >= kLargeFrom) {
            large = vaultclient::detail::pageBuffer<uint8_t>(kLargeRead);
            if (large) {
                buffer = large.get();
                size = kLargeRead;
            }
        }
        ssize_t n = vaultclient::detail::sys::read(fd, buffer, size);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int why = errno;
            if (vaultclient::detail::tracing())
                trace("ERROR: read failed: <", PRAXVaultServices::FileErrorMsg(), ">!!!");
            errno = why;
            return E_FAIL;
        }
        sum.update(buffer, static_cast<std::size_t>(n));
    }
}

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
#ifdef POSIX_FADV_SEQUENTIAL
    vaultclient::detail::sys::posixFadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    VaultCksum sum;
    if (fold(file.fd, sum) < 0) return E_FAIL;
    checksum = sum.finish();
    length = sum.length();
    return 0;
}

int32_t PRAXVaultServices::getCKSum(int fd, uint32_t& checksum, uint64_t& length,
                                    PRAXIVaultError&) {
    trace("PRAXVaultServices::getCRC");
    checksum = 0;
    length = 0;
    if (fd < 0) {
        errno = EBADF;
        return E_FAIL;
    }
    errno = 0;
    VaultCksum sum;
    if (fold(fd, sum) < 0) return E_FAIL;
    checksum = sum.finish();
    length = sum.length();
    return 0;
}

uint32_t PRAXVaultServices::CksumUpdate(uint32_t state, const void* data, std::size_t size) {
    return VaultCksum(state, 0).update(data, size).state();
}

uint32_t PRAXVaultServices::CksumFinish(uint32_t state, uint64_t length) {
    return VaultCksum(state, length).finish();
}

uint32_t PRAXVaultServices::CksumCombine(uint32_t stateA, uint32_t stateB, uint64_t lengthB) {
    return VaultCksum(stateA, 0).combine(VaultCksum(stateB, lengthB)).state();
}
