// Preloaded into the installed tool by its fault tests (LD_PRELOAD): puts the fault that
// VAULTCLIENT_TEST_FAULT names in the place of an entry of the library's system-call table,
// which the tool's own file work goes through. Not linked with the library: the tool's copy of
// it answers PRAXVaultServices::SystemCallTable().
//
//   full-after=N   writes to files (descriptors past 2) fail with ENOSPC past N bytes in all
//   eio-after=N    reads of files (read, pread) fail with EIO past N bytes in all
//   interrupted    every other read, pread and write is interrupted (EINTR) before it starts
//   rename-eio     every rename fails with EIO
//   pause-after=N  the first write to a file past N bytes in all writes a byte to the FIFO that
//                  VAULTCLIENT_TEST_FAULT_READY names, then waits for SIGINT, SIGTERM or SIGHUP
//                  (held back until it waits) and fails with EINTR after it, as a write that a
//                  signal interrupted

#include "vaultclient/services/PRAXVaultServices.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

VaultSystemCalls real;
unsigned long long limit = 0;
std::atomic<unsigned long long> used{0}, calls{0}; // the checksum reads on two threads

// How many of count bytes fit below the limit (0: none), taken from it at once.
std::size_t take(std::size_t count) {
    unsigned long long before = used.load();
    for (;;) {
        const unsigned long long room =
            before >= limit ? 0 : std::min<unsigned long long>(count, limit - before);
        if (used.compare_exchange_weak(before, before + room))
            return static_cast<std::size_t>(room);
    }
}

ssize_t fullWrite(int fd, const void* buffer, std::size_t count) {
    if (fd <= 2) return real.write(fd, buffer, count);
    const std::size_t room = take(count);
    if (room == 0 && count > 0) {
        errno = ENOSPC;
        return -1;
    }
    return real.write(fd, buffer, room);
}

ssize_t failingRead(int fd, void* buffer, std::size_t count) {
    if (fd <= 2) return real.read(fd, buffer, count);
    const std::size_t room = take(count);
    if (room == 0 && count > 0) {
        errno = EIO;
        return -1;
    }
    return real.read(fd, buffer, room);
}

ssize_t failingReadAt(int fd, void* buffer, std::size_t count, off_t offset) {
    const std::size_t room = take(count);
    if (room == 0 && count > 0) {
        errno = EIO;
        return -1;
    }
    return real.pread(fd, buffer, room, offset);
}

ssize_t interruptedRead(int fd, void* buffer, std::size_t count) {
    if (++calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return real.read(fd, buffer, count);
}

ssize_t interruptedReadAt(int fd, void* buffer, std::size_t count, off_t offset) {
    if (++calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return real.pread(fd, buffer, count, offset);
}

ssize_t interruptedWrite(int fd, const void* buffer, std::size_t count) {
    if (++calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return real.write(fd, buffer, count);
}

std::atomic<bool> paused{false};

ssize_t pausingWrite(int fd, const void* buffer, std::size_t count) {
    if (fd <= 2 || paused.load()) return real.write(fd, buffer, count);
    if (take(count) == count) return real.write(fd, buffer, count);
    paused = true;
    // The signals wait until the pause has begun, whenever the test sends them.
    sigset_t stops, earlier;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    ::pthread_sigmask(SIG_BLOCK, &stops, &earlier);
    const char* ready = std::getenv("VAULTCLIENT_TEST_FAULT_READY");
    const int told = ready ? ::open(ready, O_WRONLY | O_CLOEXEC) : -1;
    if (told >= 0) {
        const char byte = 'p';
        (void)!::write(told, &byte, 1);
        ::close(told);
    }
    ::sigsuspend(&earlier);
    ::pthread_sigmask(SIG_SETMASK, &earlier, nullptr);
    errno = EINTR;
    return -1;
}

int failingRename(const char*, const char*) {
    errno = EIO;
    return -1;
}

__attribute__((constructor)) void installFault() {
    const char* setting = std::getenv("VAULTCLIENT_TEST_FAULT");
    if (!setting) return;
    VaultSystemCalls& table = PRAXVaultServices::SystemCallTable();
    real = table;
    const std::string fault = setting;
    const std::size_t eq = fault.find('=');
    const std::string name = fault.substr(0, eq);
    if (eq != std::string::npos) limit = std::strtoull(fault.c_str() + eq + 1, nullptr, 10);
    if (name == "full-after") table.write = fullWrite;
    if (name == "eio-after") {
        table.read = failingRead;
        table.pread = failingReadAt;
    }
    if (name == "interrupted") {
        table.read = interruptedRead;
        table.pread = interruptedReadAt;
        table.write = interruptedWrite;
    }
    if (name == "rename-eio") table.rename = failingRename;
    if (name == "pause-after") table.write = pausingWrite;
}

} // namespace
