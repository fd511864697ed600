/*
 * Forwards each file-system call to the operating system through a small function of fixed
 * signature, and gathers these functions in a table. The constant table keeps the real calls,
 * while a writable copy of it is what systemCalls() hands out. Replacing an entry of the copy
 * redirects the code that calls through it, and the constant table still holds the function to put
 * back.
 */
#include "vaultclient/core/detail/SystemCalls.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vaultclient::detail {

namespace {

// The system's open is variadic, so its address does not fit a two-argument entry. No mode is
// passed here, so flags that create a file belong with openWithMode.
int openFile(const char* path, int flags) {
    return ::open(path, flags);
}
ssize_t readFile(int fd, void* buffer, std::size_t count) {
    return ::read(fd, buffer, count);
}
ssize_t writeFile(int fd, const void* buffer, std::size_t count) {
    return ::write(fd, buffer, count);
}
int closeFile(int fd) {
    return ::close(fd);
}
int statFd(int fd, struct stat* out) {
    return ::fstat(fd, out);
}
int statPath(const char* path, struct stat* out) {
    return ::stat(path, out);
}
int setTimes(const char* path, const struct utimbuf* times) {
    return ::utime(path, times);
}
int setMode(const char* path, mode_t mode) {
    return ::chmod(path, mode);
}
int removePath(const char* path) {
    return std::remove(path);
}
int statFileSystem(const char* path, struct statvfs* out) {
    return ::statvfs(path, out);
}
// posix_fadvise returns the error number itself and leaves errno alone, unlike the calls around
// it. Without the call, the advice counts as taken.
int adviseFile(int fd, off_t offset, off_t length, int advice) {
#ifdef POSIX_FADV_SEQUENTIAL
    return ::posix_fadvise(fd, offset, length, advice);
#else
    (void)fd, (void)offset, (void)length, (void)advice;
    return 0;
#endif
}

// The descriptor's own file position is neither used nor moved, and the count written may be
// short.
ssize_t writeAt(int fd, const void* buffer, std::size_t count, off_t offset) {
    return ::pwrite(fd, buffer, count, offset);
}
int adviseMemory(void* address, std::size_t length, int advice) {
#if defined(__linux__)
    return ::madvise(address, length, advice);
#else
    (void)address, (void)length, (void)advice;
    return 0;
#endif
}

int openWithMode(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int statLink(const char* path, struct stat* out) {
    return ::lstat(path, out);
}
int renamePath(const char* from, const char* to) {
    return ::rename(from, to);
}
int truncateFd(int fd, off_t length) {
    return ::ftruncate(fd, length);
}
int setModeFd(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int setOwnerFd(int fd, uid_t owner, gid_t group) {
    return ::fchown(fd, owner, group);
}
int setTimesNs(const char* path, const struct timespec* times) {
    return ::utimensat(AT_FDCWD, path, times, 0);
}
int setTimesFd(int fd, const struct timespec* times) {
    return ::futimens(fd, times);
}
ssize_t readAt(int fd, void* buffer, std::size_t count, off_t offset) {
    return ::pread(fd, buffer, count, offset);
}

// Entries match the table's fields by position, not by the order of definition above: writeFile
// comes thirteenth. statPath and statLink share a signature, so swapping them would still compile.
constexpr SystemCalls kReal{openFile,       readFile,      closeFile,  statFd,         statPath,
                            setTimes,       setMode,       removePath, statFileSystem, adviseFile,
                            QORGetFileInfo, QORFileAccess, writeFile,  writeAt,        adviseMemory,
                            openWithMode,   statLink,      renamePath, truncateFd,     setModeFd,
                            setOwnerFd,     setTimesNs,    setTimesFd, readAt};

// One copy for the whole process, with no lock around it.
SystemCalls current = kReal;

} // namespace

const SystemCalls& realSystemCalls() {
    return kReal;
}

SystemCalls& systemCalls() {
    return current;
}

} // namespace vaultclient::detail
