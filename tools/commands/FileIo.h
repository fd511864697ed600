#pragma once

// The tool's own file work, through the library's system-call table
// (PRAXVaultServices::SystemCallTable()), so that a test can put faults in place of its calls
// as it does for the library's. Each call is the system call of its name, retried when a signal
// interrupts it where retrying is right (open, read, write).

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

namespace vctool::io {

int open(const std::string& path, int flags, mode_t mode = 0);
// At most count bytes; -1 with errno on a failure other than EINTR.
ssize_t read(int fd, void* buffer, std::size_t count);
// At most count bytes at offset (the descriptor's position stays); as read.
ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset);
// All count bytes, through short writes; false with errno set.
bool writeAll(int fd, const void* buffer, std::size_t count);
int close(int fd);
int fstat(int fd, struct stat& out);
int stat(const std::string& path, struct stat& out);
int lstat(const std::string& path, struct stat& out);
int statvfs(const std::string& path, struct statvfs& out);
int rename(const std::string& from, const std::string& to);
int remove(const std::string& path);
int ftruncate(int fd, off_t length);
int fchmod(int fd, mode_t mode);
int fchown(int fd, uid_t owner, gid_t group);
// Both times of path (links followed); null: now.
int utimens(const std::string& path, const struct timespec* times);
int futimens(int fd, const struct timespec* times);

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes it now; the close's result (0, or -1 with errno).
    int reset();

private:
    int fd_;
};

} // namespace vctool::io
