// Preloaded into the installed tool by its fault tests (LD_PRELOAD): puts the fault that
// VAULTCLIENT_TEST_FAULT names in the place of an entry of the library's system-call table,
// which the tool's own file work goes through. Not linked with the library: the tool's copy of
// it answers PRAXVaultServices::SystemCallTable().
//
//   full-after=N   writes to files (descriptors past 2) fail with ENOSPC past N bytes in all
//   eio-after=N    reads of files fail with EIO past N bytes in all
//   interrupted    every other read and write is interrupted (EINTR) before it starts
//   rename-eio     every rename fails with EIO

#include "vaultclient/services/PRAXVaultServices.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

VaultSystemCalls real;
unsigned long long limit = 0, used = 0, calls = 0;

ssize_t fullWrite(int fd, const void* buffer, std::size_t count) {
    if (fd <= 2) return real.write(fd, buffer, count);
    if (used >= limit) {
        errno = ENOSPC;
        return -1;
    }
    const std::size_t room =
        static_cast<std::size_t>(std::min<unsigned long long>(count, limit - used));
    const ssize_t n = real.write(fd, buffer, room);
    if (n > 0) used += static_cast<unsigned long long>(n);
    return n;
}

ssize_t failingRead(int fd, void* buffer, std::size_t count) {
    if (fd <= 2) return real.read(fd, buffer, count);
    if (used >= limit) {
        errno = EIO;
        return -1;
    }
    const std::size_t room =
        static_cast<std::size_t>(std::min<unsigned long long>(count, limit - used));
    const ssize_t n = real.read(fd, buffer, room);
    if (n > 0) used += static_cast<unsigned long long>(n);
    return n;
}

ssize_t interruptedRead(int fd, void* buffer, std::size_t count) {
    if (++calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return real.read(fd, buffer, count);
}

ssize_t interruptedWrite(int fd, const void* buffer, std::size_t count) {
    if (++calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return real.write(fd, buffer, count);
}

int failingRename(const char*, const char*) {
    errno = EIO;
    return -1;
}

__attribute__((constructor)) void installFault() {
    const char* spec = std::getenv("VAULTCLIENT_TEST_FAULT");
    if (!spec) return;
    VaultSystemCalls& table = PRAXVaultServices::SystemCallTable();
    real = table;
    const std::string fault = spec;
    const std::size_t eq = fault.find('=');
    const std::string name = fault.substr(0, eq);
    if (eq != std::string::npos) limit = std::strtoull(fault.c_str() + eq + 1, nullptr, 10);
    if (name == "full-after") table.write = fullWrite;
    if (name == "eio-after") table.read = failingRead;
    if (name == "interrupted") {
        table.read = interruptedRead;
        table.write = interruptedWrite;
    }
    if (name == "rename-eio") table.rename = failingRename;
}

} // namespace
