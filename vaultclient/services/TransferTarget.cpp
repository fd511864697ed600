#include "vaultclient/services/detail/TransferTarget.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vaultclient::detail {

namespace {

// TARGET + suffix, or, where that name would pass the file system's limit of 255 bytes, the
// name cut short with a digest of the whole name, so that long names still have their part.
std::string sidecar(const std::string& target, const std::string& suffix) {
    const std::size_t limit = 255;
    std::size_t slash = target.rfind('/');
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = target.substr(start);
    if (name.size() + suffix.size() + 4 <= limit) return target + suffix; // 4: ".new"
    uint64_t h = 1469598103934665603ull;                                  // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    char digest[20];
    std::snprintf(digest, sizeof digest, "~%016llx", static_cast<unsigned long long>(h));
    return target.substr(0, start) + name.substr(0, limit - 4 - suffix.size() - 17) + digest +
           suffix;
}

bool writeAllTo(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

namespace {
// Whether another open file description holds a lock on fd's file.
bool locked(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}
} // namespace

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// The process's umask, read once without changing it (/proc/self/status names it; elsewhere the
// umask(2) pair, once): the mode of a new file that a published part takes.
mode_t processUmask() {
    static const mode_t mask = [] {
        if (FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, status))
                found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(status);
            if (found) return static_cast<mode_t>(value & 0777);
        }
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

} // namespace

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
}

PartFile::Open PartFile::open(const std::string& target, bool keep, std::string& why) {
    path_ = sidecar(target, ".part");
    statePath_ = sidecar(target, ".part.state");
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        bool created = false;
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            created = fd >= 0;
            if (fd < 0 && errno == EEXIST) continue; // another run created it: look again
            if (fd < 0) {
                why = "cannot create '" + path_ + "': " + std::strerror(errno);
                return Open::Error;
            }
        }
        struct stat st {};
        bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (regular && st.st_nlink > 1 && locked(fd)) { // another run's part, linked elsewhere
            ::close(fd);
            return Open::Busy;
        }
        regular = regular && st.st_nlink == 1;
        if (!regular) { // a symbolic link, a folder, a FIFO, a socket or a hard link
            int err = fd < 0 ? errno : 0;
            if (fd >= 0) ::close(fd);
            if (err != 0 && err != ELOOP && err != EISDIR && err != ENXIO) {
                why = "cannot open '" + path_ + "': " + std::strerror(err);
                return Open::Error;
            }
            if (keep || err == EISDIR) {
                why = "'" + path_ + "' is not a regular file of one link; it is left alone";
                return Open::NotRegular;
            }
            if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
                why = "cannot remove '" + path_ + "': " + std::strerror(errno);
                return Open::Error;
            }
            continue;
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            int err = errno;
            ::close(fd);
            if (err == EAGAIN || err == EACCES) return Open::Busy;
            why = "cannot lock '" + path_ + "': " + std::strerror(err);
            return Open::Error;
        }
        fd_ = fd;
        if (!stillOurs()) { // removed or replaced between the open and the lock
            ::close(fd_);
            fd_ = -1;
            continue;
        }
        int flags = created ? 0 : ::fcntl(fd_, F_GETFL); // a new one was opened blocking
        if (flags > 0 && (flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        // A part made here has 0600 already, unless the umask takes some of it away; one found
        // here is set to 0600 once its journal names it ours (a user's file keeps its mode).
        const bool setMode = created ? (processUmask() & 0600) != 0 : hasState();
        if (setMode && ::fchmod(fd_, 0600) != 0) {
            why = "cannot set the mode of '" + path_ + "': " + std::strerror(errno);
            return Open::Error;
        }
        return Open::Ok;
    }
    why = "'" + path_ + "' keeps being replaced";
    return Open::Error;
}

bool PartFile::stillOurs() const {
    struct stat a {
    }, b{};
    return fd_ >= 0 && ::fstat(fd_, &a) == 0 && ::lstat(path_.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

uint64_t PartFile::length() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool PartFile::readState(Journal& state) const {
    int fd = ::open(statePath_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 65536) {
        std::vector<char> buf(65536);
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) text.assign(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return decodeJournal(text, state);
}

bool PartFile::hasState() const {
    struct stat st {};
    return ::lstat(statePath_.c_str(), &st) == 0;
}

bool PartFile::dense() const {
    return written(0, length());
}

bool PartFile::written(uint64_t first, uint64_t end) const {
    if (first >= end) return true;
    if (end > length()) return false;
    off_t hole = ::lseek(fd_, static_cast<off_t>(first), SEEK_HOLE);
    return hole >= 0 && static_cast<uint64_t>(hole) >= end;
}

bool PartFile::setAside(const std::string& target, std::string& kept, std::string& why) {
    for (int n = 0; n < 100; ++n) {
        kept = sidecar(target, ".part.kept" + (n == 0 ? std::string() : "." + std::to_string(n)));
        if (::link(path_.c_str(), kept.c_str()) == 0) break; // never over an existing name
        if (errno != EEXIST) {
            why = "cannot keep '" + path_ + "' as '" + kept + "': " + std::strerror(errno);
            return false;
        }
        kept.clear();
    }
    if (kept.empty() || ::unlink(path_.c_str()) != 0) {
        why = "cannot move '" + path_ + "' aside: " + std::strerror(errno);
        return false;
    }
    ::close(fd_);
    fd_ = -1;
    return open(target, false, why) == Open::Ok;
}

bool PartFile::writeState(const Journal& state, std::string& why) {
    std::string text;
    if (!encodeJournal(state, text)) {
        why = "the address or the validator holds a line break";
        return false;
    }
    const std::string temporary = statePath_ + ".new";
    const int how = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporary.c_str(), how, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0) // left by a crash
        fd = ::open(temporary.c_str(), how, 0600);
    bool ok = fd >= 0 && writeAllTo(fd, text) && ::fdatasync(fd) == 0;
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (ok) stateGone_ = false;
    if (ok && ::rename(temporary.c_str(), statePath_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (fd >= 0) ::unlink(temporary.c_str());
        why = "cannot write '" + (fd < 0 ? temporary : statePath_) + "': " + std::strerror(err);
    }
    return ok;
}

void PartFile::removeStateIfAny() {
    if (!stateGone_ && hasState()) ::unlink(statePath_.c_str());
    stateGone_ = true;
}

void PartFile::removeState() {
    if (stateGone_) return; // removed already, none written since
    ::unlink(statePath_.c_str());
    stateGone_ = true;
}

bool PartFile::publish(const std::string& target, uint64_t size, std::string& why, bool synced,
                       bool syncFolder) {
    if (!synced && ::fdatasync(fd_) != 0) {
        why = "cannot sync '" + path_ + "': " + std::strerror(errno);
        return false;
    }
    uint64_t holds = length();
    if (holds != size) {
        why = "'" + path_ + "' holds " + std::to_string(holds) + " bytes, not the content's " +
              std::to_string(size);
        return false;
    }
    // A file that is replaced keeps its permissions (not set-id bits); a new one gets those of
    // a new file (0666 less the umask).
    struct stat existing {};
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                            ? existing.st_mode & 0777
                            : 0666 & ~processUmask();
    if (::fchmod(fd_, mode) != 0) {
        why = "cannot set the mode of '" + path_ + "': " + std::strerror(errno);
        return false;
    }
    if (!stillOurs()) {
        why = "'" + path_ + "' was replaced during the download";
        return false;
    }
    int folder =
        syncFolder ? ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    int folderErr = errno;
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        why = "cannot rename '" + path_ + "' to '" + target + "': " + std::strerror(errno);
        if (folder >= 0) ::close(folder);
        return false;
    }
    renamed_ = true;
    removeState();
    // TARGET is complete and synced; only the durability of its name is at stake here.
    if (syncFolder && (folder < 0 || (::fsync(folder) != 0 && errno != EINVAL))) {
        notice = "cannot sync the folder of '" + target + "' (" +
                 std::strerror(folder < 0 ? folderErr : errno) +
                 "): the new name may not survive a power cut";
    }
    if (folder >= 0) ::close(folder);
    return true;
}

bool PartFile::keepOrDiscard() {
    Journal state;
    if (renamed_ || !stillOurs()) return false; // not ours to keep or remove any more
    if (fd_ >= 0 && length() > 0 && readState(state)) {
        ::fdatasync(fd_);
        return true;
    }
    ::unlink(path_.c_str());
    removeState();
    return false;
}

} // namespace vaultclient::detail
