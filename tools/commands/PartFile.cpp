/*
 * Keeps an unfinished download beside its target, as a part file with the content and a state file
 * that says what the part holds. open takes the part under a lock, and the descriptor in fd_
 * carries that lock until the object is destroyed. While it is held, writeState replaces the state
 * and readState reads it back for a later run. At the end, publish renames a complete part to the
 * target, or keepOrDiscard decides whether an incomplete one stays. Since others can replace the
 * path at any time, stillOurs compares it with the open file before the steps that rename or
 * discard the part.
 */
#include "tools/commands/PartFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vctool {

namespace {

// readState compares this line exactly, so a change of format needs a new number here, or old
// files would be misread.
const char kStateHeader[] = "vaultclient-download-state 3";
const char kEarlierHeader[] = "vaultclient-download-state 2"; // no ranges: the whole length

bool parseNumber(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// "A-B C-D ...": ranges in order, apart, none empty.
bool parseRanges(const std::string& text, std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    ranges.clear();
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(at, end - at);
        std::size_t dash = item.find('-');
        uint64_t a = 0, b = 0;
        // Starts must lie beyond the previous end, so "0-5 6-9" passes, while "0-5 5-9" is
        // refused: ranges that touch have to be written as one. An empty text is valid and gives
        // no ranges.
        if (dash == std::string::npos || !parseNumber(item.substr(0, dash), a) ||
            !parseNumber(item.substr(dash + 1), b) || a >= b ||
            (!ranges.empty() && a <= ranges.back().second))
            return false;
        ranges.emplace_back(a, b);
        at = end + 1;
    }
    return true;
}

// TARGET + suffix, or, where that name would pass the file system's limit of 255 bytes, the
// name cut short with a digest of the whole name, so that long names still have their part.
std::string sidecar(const std::string& target, const std::string& suffix) {
    const std::size_t limit = 255;
    std::size_t slash = target.rfind('/');
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = target.substr(start);
    // For ".part.state", 11 bytes, names up to 240 bytes stay whole; for ".part" the limit is 246.
    // The four spare bytes are for the temporary name in writeState.
    if (name.size() + suffix.size() + 4 <= limit) return target + suffix; // 4: ".new"
    uint64_t h = 1469598103934665603ull;                                  // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    char digest[20];
    std::snprintf(digest, sizeof digest, "~%016llx", static_cast<unsigned long long>(h));
    // 17 is the tilde plus 16 digits. For ".part" the cut leaves 229 bytes of the name, and 229 +
    // 17 + 5 = 251 still has room for ".new". The folder is not part of the digest.
    return target.substr(0, start) + name.substr(0, limit - 4 - suffix.size() - 17) + digest +
           suffix;
}

bool writeAllTo(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        // An interrupted write is repeated and a short one goes on from where it stopped; a write
        // of 0 bytes counts as failure, so the loop cannot spin.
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
    // Zeroed because these lock calls require l_pid to be 0, and a length of 0 covers the whole
    // file. The query changes l_type to F_UNLCK when nothing stands in the way.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}
} // namespace

// "f" gives ".", "/f" gives "/" and "d/f" gives "d", so the result can always be opened as a
// folder.
std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Closing also releases the lock. The part stays on disk unless publish or keepOrDiscard has dealt
// with it.
PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
}

PartFile::Open PartFile::open(const std::string& target, bool keep, std::string& why) {
    path_ = sidecar(target, ".part");
    statePath_ = sidecar(target, ".part.state");
    // Each retry answers a path that changed under our hands; the limit keeps a path that is
    // replaced again and again from holding the run forever.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // O_EXCL makes sure that a file created here is new, and mode 0600 keeps its content
            // private until publish.
            fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) continue; // another run created it: look again
            if (fd < 0) {
                why = "cannot create '" + path_ + "': " + std::strerror(errno);
                return Open::Error;
            }
        }
        struct stat st {};
        bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        // Checked before the link count leads to removal below, so a part that another run has
        // locked is not taken away from it.
        if (regular && st.st_nlink > 1 && locked(fd)) { // another run's part, linked elsewhere
            ::close(fd);
            return Open::Busy;
        }
        regular = regular && st.st_nlink == 1;
        if (!regular) { // a symbolic link, a folder, a FIFO, a socket or a hard link
            // Zero when the open succeeded but the file is of the wrong kind; that passes the
            // error test below and goes on to the keep decision.
            int err = fd < 0 ? errno : 0;
            if (fd >= 0) ::close(fd);
            if (err != 0 && err != ELOOP && err != EISDIR && err != ENXIO) {
                why = "cannot open '" + path_ + "': " + std::strerror(err);
                return Open::Error;
            }
            // A folder is left alone even without keep, since unlink does not remove folders.
            // Anything else that is unfit is unlinked, and the next round creates a new part.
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
        // Does not wait: a lock held elsewhere gives EAGAIN or EACCES, which means that another
        // run is at work. The lock belongs to this open file, not to the process, so closing some
        // other descriptor of the same file does not drop it.
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            int err = errno;
            ::close(fd);
            if (err == EAGAIN || err == EACCES) return Open::Busy;
            why = "cannot lock '" + path_ + "': " + std::strerror(err);
            return Open::Error;
        }
        // Set before the check because stillOurs reads fd_; when the check fails, it goes back to
        // -1 for the next round.
        fd_ = fd;
        if (!stillOurs()) { // removed or replaced between the open and the lock
            ::close(fd_);
            fd_ = -1;
            continue;
        }
        int flags = ::fcntl(fd_, F_GETFL);
        // Non-blocking mode was only needed for the open, before the type of the file was known.
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        if (::fchmod(fd_, 0600) != 0) {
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
    // lstat, not stat, so a symbolic link put in place of the part counts as a replacement even
    // when it points to the same file.
    return fd_ >= 0 && ::fstat(fd_, &a) == 0 && ::lstat(path_.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

uint64_t PartFile::length() const {
    struct stat st {};
    // A failure also reads as 0, which publish refuses for any non-empty content and keepOrDiscard
    // treats as nothing worth keeping.
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool PartFile::readState(PartState& state) const {
    int fd = ::open(statePath_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string text;
    // The limit is below the buffer's size, so one read can take the whole file. Anything else
    // leaves text empty, which fails the header test further down.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 65536) {
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The header, "url U", "digest D", "size N", "validator V", "ranges A-B ..." (the earlier
    // form has no ranges line).
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // A last line without its line feed means that the file was cut short, and a seventh line
        // fits neither form; both are refused.
        if (end == std::string::npos || lines.size() == 6) return false;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    auto field = [](const std::string& line, const char* name, std::string& value) {
        // The blank is part of the prefix, so an empty validator, written as "validator " with
        // nothing behind it, still reads back as an empty value.
        std::string prefix = std::string(name) + " ";
        if (line.rfind(prefix, 0) != 0) return false;
        value = line.substr(prefix.size());
        return true;
    };
    bool earlier = lines.size() == 5 && lines[0] == kEarlierHeader;
    bool current = lines.size() == 6 && lines[0] == kStateHeader;
    std::string size, ranges;
    if ((!earlier && !current) || !field(lines[1], "url", state.url) ||
        !field(lines[2], "digest", state.digest) || !field(lines[3], "size", size) ||
        !field(lines[4], "validator", state.validator) || !parseNumber(size, state.size))
        return false;
    // False for the earlier form, which says nothing about ranges, so an empty list there must not
    // be read as nothing held.
    state.held = current;
    state.ranges.clear();
    if (!current) return true;
    // What writeState writes for an empty list: the bare word without a blank, which field would
    // refuse.
    if (lines[5] == "ranges") return true;
    return field(lines[5], "ranges", ranges) && parseRanges(ranges, state.ranges) &&
           (state.ranges.empty() || state.ranges.back().second <= state.size);
}

bool PartFile::writeState(const PartState& state, std::string& why) {
    // The format has one value per line; a line break inside a value would shift the lines that
    // readState expects.
    if (state.url.find('\n') != std::string::npos ||
        state.validator.find('\n') != std::string::npos) {
        why = "the address or the validator holds a line break";
        return false;
    }
    std::string text = std::string(kStateHeader) + "\nurl " + state.url + "\ndigest " +
                       state.digest + "\nsize " + std::to_string(state.size) + "\nvalidator " +
                       state.validator + "\nranges";
    for (const auto& [first, end] : state.ranges)
        text += " " + std::to_string(first) + "-" + std::to_string(end);
    text += "\n";
    // The new state is written beside the old one and renamed over it, so a reader finds either
    // the old text or the new one, not half of each. A leftover from an earlier run is removed
    // first, because O_EXCL would fail on it.
    const std::string temporary = statePath_ + ".new";
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Synced before the rename, so that after a power cut the name does not lead to a file whose
    // content never reached the disk.
    bool ok = fd >= 0 && writeAllTo(fd, text) && ::fdatasync(fd) == 0;
    // Saved before close can change errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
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

void PartFile::removeState() {
    ::unlink(statePath_.c_str());
}

bool PartFile::publish(const std::string& target, uint64_t size, std::string& why, bool synced,
                       bool syncFolder) {
    // synced tells that the caller has already synced the content, which must be on disk before
    // the target's name points to it.
    if (!synced && ::fdatasync(fd_) != 0) {
        why = "cannot sync '" + path_ + "': " + std::strerror(errno);
        return false;
    }
    uint64_t holds = length();
    // The part must have exactly the expected length, neither shorter nor longer, before it may
    // take the target's name.
    if (holds != size) {
        why = "'" + path_ + "' holds " + std::to_string(holds) + " bytes, not the content's " +
              std::to_string(size);
        return false;
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The private 0600 gives way to the mode of an ordinary new file: a umask of 022 makes it
    // 0644.
    if (::fchmod(fd_, 0666 & ~mask) != 0) {
        why = "cannot set the mode of '" + path_ + "': " + std::strerror(errno);
        return false;
    }
    // Checked right before the rename, which goes by path and would otherwise put a foreign file
    // in the target's place.
    if (!stillOurs()) {
        why = "'" + path_ + "' was replaced during the download";
        return false;
    }
    int folder =
        syncFolder ? ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    // Kept because the rename and the calls after it may change errno; it is used only when the
    // folder could not be opened.
    int folderErr = errno;
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        why = "cannot rename '" + path_ + "' to '" + target + "': " + std::strerror(errno);
        if (folder >= 0) ::close(folder);
        return false;
    }
    // From here on path_ no longer names our file, and this tells keepOrDiscard to leave it alone.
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
    PartState state;
    if (renamed_ || !stillOurs()) return false; // not ours to keep or remove any more
    // A part is worth keeping only with some content and a state that can be read; without the
    // state a later run could not tell which bytes are valid. True means that both files stay for
    // it.
    if (fd_ >= 0 && length() > 0 && readState(state)) {
        ::fdatasync(fd_);
        return true;
    }
    ::unlink(path_.c_str());
    removeState();
    return false;
}

} // namespace vctool
