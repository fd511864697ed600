#pragma once

// Internal: every system call of the library goes through this one table (memory advice too), so
// that an internal test build can put faults in its place (an interrupted or short read, EIO, a
// failing stat). The table's type is public (core/SystemCalls.h: the tool and its fault tests use
// it through PRAXVaultServices::SystemCallTable()). The functions in namespace sys call through
// the table; systemCalls() is the table in use.

#include "vaultclient/core/SystemCalls.h"
#include "vaultclient/platform/QORFileInfo.h"

#include <cstddef>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <utime.h>

namespace vaultclient::detail {

using SystemCalls = ::VaultSystemCalls;

// The real calls.
const SystemCalls& realSystemCalls();
// The table in use; tests replace entries while no other thread calls the library.
SystemCalls& systemCalls();

namespace sys {
inline int open(const char* path, int flags) {
    return systemCalls().open(path, flags);
}
inline ssize_t read(int fd, void* buffer, std::size_t count) {
    return systemCalls().read(fd, buffer, count);
}
inline int close(int fd) {
    return systemCalls().close(fd);
}
inline int fstat(int fd, struct stat* out) {
    return systemCalls().fstat(fd, out);
}
inline int stat(const char* path, struct stat* out) {
    return systemCalls().stat(path, out);
}
inline int utime(const char* path, const struct utimbuf* times) {
    return systemCalls().utime(path, times);
}
inline int chmod(const char* path, mode_t mode) {
    return systemCalls().chmod(path, mode);
}
inline int remove(const char* path) {
    return systemCalls().remove(path);
}
inline int statvfs(const char* path, struct statvfs* out) {
    return systemCalls().statvfs(path, out);
}
inline int posixFadvise(int fd, off_t offset, off_t length, int advice) {
    return systemCalls().posixFadvise(fd, offset, length, advice);
}
inline int32_t fileInfo(const char* path, QORFileInfo& info) {
    return systemCalls().fileInfo(path, info);
}
inline int32_t fileAccess(const char* path, int32_t mode) {
    return systemCalls().fileAccess(path, mode);
}
inline ssize_t write(int fd, const void* buffer, std::size_t count) {
    return systemCalls().write(fd, buffer, count);
}
inline ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
    return systemCalls().pwrite(fd, buffer, count, offset);
}
inline int adviseMemory(void* address, std::size_t length, int advice) {
    return systemCalls().adviseMemory(address, length, advice);
}
inline int openMode(const char* path, int flags, mode_t mode) {
    return systemCalls().openMode(path, flags, mode);
}
inline int lstat(const char* path, struct stat* out) {
    return systemCalls().lstat(path, out);
}
inline int rename(const char* from, const char* to) {
    return systemCalls().rename(from, to);
}
inline int ftruncate(int fd, off_t length) {
    return systemCalls().ftruncate(fd, length);
}
inline int fchmod(int fd, mode_t mode) {
    return systemCalls().fchmod(fd, mode);
}
inline int fchown(int fd, uid_t owner, gid_t group) {
    return systemCalls().fchown(fd, owner, group);
}
inline int utimens(const char* path, const struct timespec* times) {
    return systemCalls().utimens(path, times);
}
inline int futimens(int fd, const struct timespec* times) {
    return systemCalls().futimens(fd, times);
}
inline ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
    return systemCalls().pread(fd, buffer, count, offset);
}
} // namespace sys

} // namespace vaultclient::detail
