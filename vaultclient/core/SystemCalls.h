#pragma once

/// \file
/// The table of system calls through which the library, and the vaultclient tool, reach the
/// file system (one of the library's extensions, listed in docs/conventions.md).
///
/// Every open, read, write, status query, time or mode change, rename and removal of the
/// library's file services goes through one VaultSystemCalls table, and so do the tool's own.
/// A test can therefore put a fault in the place of a call (an interrupted or short read, EIO,
/// a full disk) without root and without another copy of the code under test: save the entry,
/// set a function of the same signature, restore the entry afterwards.
/// PRAXVaultServices::SystemCallTable() is the table in use.
///
/// Replace entries only while no other thread calls the library. Entries are only ever
/// appended, so that a program built against an older header reads the entries it knows.

#include "vaultclient/platform/QORFileInfo.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <utime.h>

/// The system calls, one entry each, with the signatures and errno of the calls they name.
struct VaultSystemCalls {
    int (*open)(const char* path, int flags);                    ///< open(2), without a mode
    ssize_t (*read)(int fd, void* buffer, std::size_t count);    ///< read(2)
    int (*close)(int fd);                                        ///< close(2)
    int (*fstat)(int fd, struct stat* out);                      ///< fstat(2)
    int (*stat)(const char* path, struct stat* out);             ///< stat(2)
    int (*utime)(const char* path, const struct utimbuf* times); ///< utime(2)
    int (*chmod)(const char* path, mode_t mode);                 ///< chmod(2)
    int (*remove)(const char* path);                             ///< remove(3)
    int (*statvfs)(const char* path, struct statvfs* out);       ///< statvfs(3)
    int (*posixFadvise)(int fd, off_t offset, off_t length, int advice); ///< posix_fadvise(3)
    int32_t (*fileInfo)(const char* path, QORFileInfo& info);            ///< QORGetFileInfo
    int32_t (*fileAccess)(const char* path, int32_t mode);               ///< QORFileAccess
    ssize_t (*write)(int fd, const void* buffer, std::size_t count);     ///< write(2)
    ssize_t (*pwrite)(int fd, const void* buffer, std::size_t count, off_t offset); ///< pwrite(2)
    int (*adviseMemory)(void* address, std::size_t length, int advice);             ///< madvise(2)
    int (*openMode)(const char* path, int flags, mode_t mode); ///< open(2) with a mode
    int (*lstat)(const char* path, struct stat* out);          ///< lstat(2)
    int (*rename)(const char* from, const char* to);           ///< rename(2)
    int (*ftruncate)(int fd, off_t length);                    ///< ftruncate(2)
    int (*fchmod)(int fd, mode_t mode);                        ///< fchmod(2)
    int (*fchown)(int fd, uid_t owner, gid_t group);           ///< fchown(2)
    /// utimensat(2) relative to the current folder, following links; null times: now.
    int (*utimens)(const char* path, const struct timespec* times);
    int (*futimens)(int fd, const struct timespec* times);                   ///< futimens(3)
    ssize_t (*pread)(int fd, void* buffer, std::size_t count, off_t offset); ///< pread(2)
};
