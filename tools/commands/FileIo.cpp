/*
 * Passes file operations on to the library's table of system calls, which is asked for again at
 * each call rather than kept. Opening, reading, writing and truncating share one loop that repeats
 * an interrupted call; the others run once and hand back the result as it is, with the reason of a
 * failure in errno.
 */
#include "tools/commands/FileIo.h"

#include "vaultclient/services/PRAXVaultServices.h"

#include <cerrno>

namespace vctool::io {
namespace {

VaultSystemCalls& calls() {
    return PRAXVaultServices::SystemCallTable();
}

// The call again while a signal interrupts it.
template <typename Call> auto retried(Call call) {
    // errno is looked at only after a negative result, as a success may leave an old value in it.
    // There is no limit on the repeats.
    for (;;) {
        auto r = call();
        if (r >= 0 || errno != EINTR) return r;
    }
}

} // namespace

int open(const std::string& path, int flags, mode_t mode) {
    return retried([&] { return calls().openMode(path.c_str(), flags, mode); });
}

ssize_t read(int fd, void* buffer, std::size_t count) {
    return retried([&] { return calls().read(fd, buffer, count); });
}

ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
    return retried([&] { return calls().pread(fd, buffer, count, offset); });
}

// If a write of 10 bytes takes 4, the next one offers the other 6 from at + 4. After false, a part
// of the bytes may already be written. A count of 0 succeeds without a call.
bool writeAll(int fd, const void* buffer, std::size_t count) {
    const char* at = static_cast<const char*>(buffer);
    while (count > 0) {
        const ssize_t n = retried([&] { return calls().write(fd, at, count); });
        if (n < 0) return false;
        if (n == 0) { // a write that takes nothing and says nothing: the disk's end
            errno = ENOSPC;
            return false;
        }
        at += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Not retried: on Linux the descriptor is released even when close reports EINTR, and a second
// close could hit one that another thread has just opened.
int close(int fd) {
    return calls().close(fd);
}
int fstat(int fd, struct stat& out) {
    return calls().fstat(fd, &out);
}
int stat(const std::string& path, struct stat& out) {
    return calls().stat(path.c_str(), &out);
}
int lstat(const std::string& path, struct stat& out) {
    return calls().lstat(path.c_str(), &out);
}
int statvfs(const std::string& path, struct statvfs& out) {
    return calls().statvfs(path.c_str(), &out);
}
int rename(const std::string& from, const std::string& to) {
    return calls().rename(from.c_str(), to.c_str());
}
int remove(const std::string& path) {
    return calls().remove(path.c_str());
}
int ftruncate(int fd, off_t length) {
    return retried([&] { return calls().ftruncate(fd, length); });
}
int fchmod(int fd, mode_t mode) {
    return calls().fchmod(fd, mode);
}
int fchown(int fd, uid_t owner, gid_t group) {
    return calls().fchown(fd, owner, group);
}
int utimens(const std::string& path, const struct timespec* times) {
    return calls().utimens(path.c_str(), times);
}
int futimens(int fd, const struct timespec* times) {
    return calls().futimens(fd, times);
}

// fd_ is cleared even when the close fails, so the destructor cannot close the number again. The
// destructor drops the result; a caller that must know of a failed close calls this itself.
int Descriptor::reset() {
    if (fd_ < 0) return 0;
    const int r = calls().close(fd_);
    fd_ = -1;
    return r;
}

} // namespace vctool::io
