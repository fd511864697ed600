// copy and the file services: df, stat, touch, truncate, rm, chmod. Figures are the system's
// 64-bit ones (sizes, times, free space); a target that is not a regular file is refused, never
// opened in a way that waits.

#include "tools/commands/Common.h"
#include "tools/commands/FileIo.h"
#include "tools/commands/FileParsing.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <memory>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace vctool {
namespace {

// One wording shared by copy and truncate, for a target found unfit before the open as well as
// after it.
const char kNotRegular[] = "not a regular file";

using io::Descriptor;

// Opens path for writing without truncating it, creating it with mode (less the umask) when
// flags say O_CREAT, and never waits on a FIFO or a device. -1 with errno set when it cannot be
// opened; -1 with notRegular set for anything but a regular file (a FIFO without a reader fails
// to open with ENXIO: that, too).
int openRegularForWriting(const std::string& path, int flags, mode_t mode, bool& notRegular) {
    notRegular = false;
    int fd = io::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, mode);
    if (fd < 0) {
        notRegular = errno == ENXIO; // a FIFO with no reader, a device without its unit
        return -1;
    }
    struct stat st {};
    if (io::fstat(fd, st) != 0 || !S_ISREG(st.st_mode)) {
        notRegular = true;
        io::close(fd);
        return -1;
    }
    return fd;
}

// UTC to the second, the fraction dropped: 0 seconds gives 1970-01-01T00:00:00Z. A time whose year
// does not fit struct tm makes gmtime_r return null, and the raw seconds are printed after an @.
std::string isoTime(const struct timespec& t) {
    struct tm tm {};
    char buf[64];
    if (!gmtime_r(&t.tv_sec, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "@" + std::to_string(static_cast<long long>(t.tv_sec)); // past the calendar's years
    return buf;
}

// umask can only be read by setting it, and it belongs to the whole process, so the second call
// puts the old mask back at once.
mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The last path segment of path, without trailing slashes.
std::string baseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "a/b/" has become "a/b" here and gives "b"; a name without a slash is returned whole, and
    // "/" alone gives an empty name.
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The signal that asked a copy to stop (SIGINT, SIGTERM, SIGHUP), 0 while none did.
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void noteStopSignal(int signal) {
    stopSignal = signal;
}

// While it lives, SIGINT, SIGTERM and SIGHUP only note themselves: the copy stops at its next
// block, removes what it made and exits with 128 + the signal's number. The earlier actions
// come back after.
class StopSignals {
public:
    StopSignals() {
        struct sigaction note {};
        note.sa_handler = noteStopSignal;
        sigemptyset(&note.sa_mask);
        for (std::size_t i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &note, &earlier_[i]);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals() {
        for (std::size_t i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &earlier_[i], nullptr);
    }

private:
    static constexpr std::size_t kCount = 3;
    static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction earlier_[kCount] {};
};

// Why copyBytes failed.
std::string copyFailure() {
    if (stopSignal) return "interrupted";
    return errno ? std::strerror(errno) : "the source ended early";
}

// Copies size bytes from in to out in blocks of at most block bytes. False with errno set (0
// when the source ended before size bytes), or when a stop signal came.
bool copyBytes(int in, int out, uint64_t size, uint64_t block) {
    std::vector<char> buffer(
        static_cast<std::size_t>(std::min<uint64_t>(block, std::max<uint64_t>(size, 1))));
    for (uint64_t left = size; left > 0;) {
        if (stopSignal) return false;
        const ssize_t n = io::read(
            in, buffer.data(), static_cast<std::size_t>(std::min<uint64_t>(left, buffer.size())));
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        if (!io::writeAll(out, buffer.data(), static_cast<std::size_t>(n))) return false;
        left -= static_cast<uint64_t>(n);
    }
    return true;
}

// The folder part of path ("." for none), with no trailing slash but for "/".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file of our own beside path, created empty with mode 0600: "." NAME ".copy-XXXXXX".
int createBeside(const std::string& path, std::string& temporary) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
    const std::string folder = folderOf(path);
    const std::string name = baseName(path).substr(0, 200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        for (int i = 0; i < 6; ++i) suffix += kLetters[letter(pick)];
        temporary = folder == "/" ? "" : folder;
        temporary += "/." + name;
        temporary += ".copy-" + suffix;
        const int fd =
            io::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The final file that path names: the file a symbolic link leads to (a copy writes what the link
// names, as cp does), else path itself.
std::string finalPath(const std::string& path) {
    struct stat st {};
    if (io::lstat(path, st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

// The source's bytes into an existing target, written where it stands (truncated first), as cp
// writes it.
int copyInPlace(int in, const struct stat& from, const std::string& dst, uint64_t block,
                const std::string& what) {
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    Descriptor out(io::open(dst, O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!out.valid()) return fail("copy", what, std::strerror(errno));
    if (!copyBytes(in, out.get(), static_cast<uint64_t>(from.st_size), block))
        return fail("copy", what, copyFailure());
    if (io::futimens(out.get(), times) != 0)
        return fail("copy", "cannot set the times of " + quote(dst), std::strerror(errno));
    if (out.reset() != 0) return fail("copy", what, std::strerror(errno));
    return kOk;
}

// The source's bytes into an existing target: into a file of our own beside it, with the
// target's mode and owner, renamed over it at the end, so that a failure (a full disk) leaves
// the target as it was. Where that file cannot be the target's in all but its content, the
// target is written in place, as cp writes it: when it has other hard links (they share it),
// when its folder takes no new file from us, or when its owner or group cannot be kept.
int copyOver(int in, const struct stat& from, const std::string& dst, const struct stat& to,
             uint64_t block, const std::string& what) {
    if (to.st_nlink > 1) return copyInPlace(in, from, dst, block, what);
    const std::string target = finalPath(dst);
    std::string temporary;
    Descriptor out(createBeside(target, temporary));
    if (!out.valid() && (errno == EACCES || errno == EPERM || errno == EROFS))
        return copyInPlace(in, from, dst, block, what);
    if (!out.valid()) return fail("copy", what, std::strerror(errno));
    struct Leftover {
        std::string path;
        ~Leftover() {
            if (!path.empty()) io::remove(path);
        }
    } leftover{temporary};
    // The target's owner and group, then its mode (set-ID bits do not survive a change of
    // owner).
    struct stat made {};
    io::fchown(out.get(), to.st_uid, to.st_gid);
    if (io::fstat(out.get(), made) != 0) return fail("copy", what, std::strerror(errno));
    if (made.st_uid != to.st_uid || made.st_gid != to.st_gid) {
        out.reset();
        return copyInPlace(in, from, dst, block, what);
    }
    if (io::fchmod(out.get(), to.st_mode & 07777) != 0)
        return fail("copy", what, std::strerror(errno));
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    if (!copyBytes(in, out.get(), static_cast<uint64_t>(from.st_size), block))
        return fail("copy", what, copyFailure());
    if (io::futimens(out.get(), times) != 0)
        return fail("copy", "cannot set the times of " + quote(dst), std::strerror(errno));
    if (out.reset() != 0) return fail("copy", what, std::strerror(errno));
    if (io::rename(temporary, target) != 0) return fail("copy", what, std::strerror(errno));
    leftover.path.clear();
    return kOk;
}

// One copy of src to dst, dst a file's path.
int copyOne(const std::string& src, const std::string& dst, uint64_t block, bool noClobber) {
    const std::string what = "cannot copy " + quote(src) + " to " + quote(dst);
    Descriptor in(io::open(src, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat from {};
    if (!in.valid() || io::fstat(in.get(), from) != 0)
        return fail("copy", what, std::strerror(errno));
    if (S_ISDIR(from.st_mode)) return fail("copy", what, std::strerror(EISDIR));
    if (!S_ISREG(from.st_mode))
        return fail("copy", what, "not a regular file: it cannot be copied by size");
    char probe = 0;
    if (from.st_size == 0 && io::read(in.get(), &probe, 1) > 0)
        return fail("copy", what, "its size is 0 but it has content: it cannot be copied by size");

    for (;;) {
        struct stat to {};
        const bool existed = io::stat(dst, to) == 0;
        if (existed && PRAXVaultServices::IsSameFile(src.c_str(), dst.c_str())) {
            std::cerr << "vaultclient: copy: " << quote(src) << " and " << quote(dst)
                      << " are the same file" << std::endl;
            return kFailed;
        }
        if (existed && noClobber) return kOk;
        if (existed && S_ISDIR(to.st_mode)) return fail("copy", what, std::strerror(EISDIR));
        if (existed && !S_ISREG(to.st_mode)) return fail("copy", what, kNotRegular);
        if (existed) return copyOver(in.get(), from, dst, to, block, what);
        // A new target has its final mode from the start: the source's, without set-user-ID and
        // set-group-ID, less the umask (as cp does); a failed copy leaves no part of it.
        bool notRegular = false;
        Descriptor out(
            openRegularForWriting(dst, O_CREAT | O_EXCL, from.st_mode & 01777, notRegular));
        if (!out.valid() && errno == EEXIST && !notRegular) continue; // made meanwhile
        if (!out.valid())
            return fail("copy", what, notRegular ? kNotRegular : std::strerror(errno));
        const struct timespec times[2] = {from.st_atim, from.st_mtim};
        int rc = kOk;
        if (!copyBytes(in.get(), out.get(), static_cast<uint64_t>(from.st_size), block))
            rc = fail("copy", what, copyFailure());
        else if (io::futimens(out.get(), times) != 0)
            rc = fail("copy", "cannot set the times of " + quote(dst), std::strerror(errno));
        else if (out.reset() != 0)
            rc = fail("copy", what, std::strerror(errno));
        if (rc != kOk) io::remove(dst);
        return rc;
    }
}

// copy's usage line: "SRC... DST". The parser gives every word to SRC; the last one is DST.
class CopyFormatter : public CLI::Formatter {
public:
    // DST is not marked as required, because its word first lands in SRC, and the stock formatter
    // puts optional arguments in brackets; here it is shown bare.
    std::string make_option_usage(const CLI::Option* opt) const override {
        return opt->get_name() == "DST" ? "DST" : CLI::Formatter::make_option_usage(opt);
    }
};

void addCopy(CLI::App& app, Actions& actions) {
    struct Options {
        std::vector<std::string> sources;
        std::string target, blockSize = "1M";
        bool noClobber = false;
    };
    auto o = std::make_shared<Options>();
    auto* copy = app.add_subcommand(
        "copy", "Copy a file in blocks, keeping its times (a new target gets the source's mode "
                "less the umask; an existing one is replaced by a rename at the end, so that a "
                "failure leaves it as it was); several sources, or a DIR target, copy into DIR");
    copy->add_option("SRC", o->sources, "Source file(s)")->required()->type_name("FILE");
    copy->add_option("DST", o->target, "Target file, or directory (with several SRC, a directory)")
        ->type_name("FILE|DIR");
    copy->formatter(std::make_shared<CopyFormatter>());
    copy->add_option("--block-size", o->blockSize, "Bytes per block: N, NK, NM, NG (default 1M)")
        ->type_name("SIZE");
    copy->add_flag("-n,--no-clobber", o->noClobber, "Leave an existing target as it is");
    actions.emplace_back(copy, [o] {
        if (o->target.empty() && o->sources.size() > 1) {
            o->target = o->sources.back();
            o->sources.pop_back();
        }
        if (o->target.empty())
            return usage("copy", "missing destination after " + quote(o->sources.back()) +
                                     " (see vaultclient copy --help)");
        uint64_t block = 0;
        std::string why;
        if (!parseSize("--block-size", o->blockSize, 1, INT32_MAX, block, why))
            return usage("copy", why);
        struct stat st {};
        const bool intoDir = io::stat(o->target, st) == 0 && S_ISDIR(st.st_mode);
        if (o->sources.size() > 1 && !intoDir)
            return fail("copy", "target " + quote(o->target), std::strerror(ENOTDIR));
        int rc = kOk;
        const StopSignals stop;
        for (const auto& src : o->sources) {
            std::string dst = o->target;
            if (intoDir) dst += (dst.back() == '/' ? "" : "/") + baseName(src);
            if (copyOne(src, dst, block, o->noClobber) != kOk) rc = kFailed;
            if (stopSignal) return 128 + static_cast<int>(stopSignal);
        }
        return rc;
    });
}

// The space of the file system that holds path, as the options say.
int freeSpace(const std::string& path, const BlockSize& size, bool kib) {
    struct statvfs fs {};
    if (io::statvfs(path, fs) != 0) return fail("df", quote(path), std::strerror(errno));
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(fs.f_bavail) * (fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    std::string figure = formatBlocks(bytes, size);
    if (kib)
        std::cout << figure << " KiB free\n";
    else if (size.autoscale || size.suffix || size.unit == 1)
        std::cout << figure << (size.unit == 1 && !size.autoscale ? " bytes" : "") << " free\n";
    else
        std::cout << figure << " blocks of " << size.unit << " bytes free\n";
    return kOk;
}

void addDf(CLI::App& app, Actions& actions) {
    struct Options {
        std::string path, blockSize;
        bool human = false, si = false, kib = false;
    };
    auto o = std::make_shared<Options>();
    auto* df = app.add_subcommand(
        "df", "Free space of the file system that holds PATH, for an unprivileged user (in KiB "
              "unless an option says otherwise; figures rounded up, as df prints them)");
    // Takes the short -h away from help. It has to come before the -h flag is added below, as the
    // parser refuses a name already in use.
    df->set_help_flag("--help", "Print this help message and exit");
    df->add_option("PATH", o->path, "A file or directory on the file system")
        ->required()
        ->type_name("");
    df->add_flag("-h,--human-readable", o->human,
                 "In powers of 1024, with a unit letter (such as 1.5G)");

    df->add_flag("-H,--si", o->si, "In powers of 1000, with a unit letter (such as 1.6G)");
    df->add_flag("-k", o->kib, "In KiB (the default)");
    // The option is kept to ask later whether -B was given at all, which an empty blockSize could
    // not tell. It belongs to the app, so the app must outlive the action.
    CLI::Option* b =
        df->add_option("-B,--block-size", o->blockSize,
                       "In units of SIZE: N, with K, M, G, T, P, E (powers of 1024) or KB, "
                       "MB ... (powers of 1000); a unit without N is printed after the "
                       "figure (-BM: 1234M)")
            ->type_name("SIZE");
    actions.emplace_back(df, [o, b] {
        const bool blocks = b->count() > 0;
        // Each kind given counts as 1, so -h with -k makes 2 and is refused, while no option at
        // all makes 0 and means KiB.
        if (int(o->human) + int(o->si) + int(o->kib) + int(blocks) > 1)
            return usage("df", "-h, -H, -k and -B exclude each other");
        BlockSize size;
        if (o->human || o->si) {
            size.autoscale = true;
            size.base = o->human ? 1024 : 1000;
            // Set to 1 because the scaling starts from plain bytes, not from the default of 1024.
            size.unit = 1;
        } else if (blocks) {
            std::string why;
            if (!parseBlockSize(o->blockSize, size, why)) return usage("df", "-B: " + why);
        }
        // True for -k and for no option alike; size then still has its default unit of 1024.
        return freeSpace(o->path, size, !o->human && !o->si && !blocks);
    });
}

// "-rw-r--r--": the file's type letter and its permission bits, as ls and stat -c %A show them.
std::string modeText(mode_t mode) {
    std::string t = S_ISDIR(mode)    ? "d"
                    : S_ISLNK(mode)  ? "l"
                    : S_ISCHR(mode)  ? "c"
                    : S_ISBLK(mode)  ? "b"
                    : S_ISFIFO(mode) ? "p"
                    : S_ISSOCK(mode) ? "s"
                                     : "-";
    const char* letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) t += (mode & (0400u >> i)) ? letters[i] : '-';
    auto special = [&t](int at, bool set, char withX, char withoutX) {
        if (set) t[at] = t[at] == 'x' ? withX : withoutX;
    };
    special(3, mode & S_ISUID, 's', 'S');
    special(6, mode & S_ISGID, 's', 'S');
    special(9, mode & S_ISVTX, 't', 'T');
    return t;
}

std::string typeText(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return st.st_size == 0 ? "regular empty file" : "regular file";
    if (S_ISDIR(st.st_mode)) return "directory";
    if (S_ISLNK(st.st_mode)) return "symbolic link";
    if (S_ISCHR(st.st_mode)) return "character special file";
    if (S_ISBLK(st.st_mode)) return "block special file";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISSOCK(st.st_mode)) return "socket";
    return "weird file";
}

// "2026-01-02 03:04:05.123456789 +0100", in the local time zone, as stat -c %y shows it.
std::string localTime(const struct timespec& t) {
    struct tm tm {};
    char date[64], zone[16];
    if (!localtime_r(&t.tv_sec, &tm) ||
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm) == 0 ||
        std::strftime(zone, sizeof zone, "%z", &tm) == 0)
        return std::to_string(static_cast<long long>(t.tv_sec));
    char nanos[16];
    std::snprintf(nanos, sizeof nanos, ".%09ld ", static_cast<long>(t.tv_nsec));
    return std::string(date) + nanos + zone;
}

std::string userName(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {
    }, *found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return pw.pw_name;
    return "UNKNOWN";
}

std::string groupName(gid_t gid) {
    std::vector<char> buf(16384);
    struct group gr {
    }, *found = nullptr;
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) return gr.gr_name;
    return "UNKNOWN";
}

// stat -c FORMAT's line for one file: its directives as GNU stat reads them (%n %s %a %A %F %u
// %U %g %G %h %i %b %B %o %d %f %x %X %y %Y %z %Z %%); an unknown one prints '?'.
std::string formatStat(const std::string& format, const std::string& path, const struct stat& st) {
    std::string out;
    auto num = [](auto n) { return std::to_string(n); };
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        char oct[32];
        switch (format[++i]) {
        case '%':
            out += '%';
            break;
        case 'n':
            out += path;
            break;
        case 's':
            out += num(static_cast<long long>(st.st_size));
            break;
        case 'a':
            std::snprintf(oct, sizeof oct, "%o", static_cast<unsigned>(st.st_mode & 07777));
            out += oct;
            break;
        case 'A':
            out += modeText(st.st_mode);
            break;
        case 'F':
            out += typeText(st);
            break;
        case 'f':
            std::snprintf(oct, sizeof oct, "%x", static_cast<unsigned>(st.st_mode));
            out += oct;
            break;
        case 'u':
            out += num(static_cast<unsigned long>(st.st_uid));
            break;
        case 'U':
            out += userName(st.st_uid);
            break;
        case 'g':
            out += num(static_cast<unsigned long>(st.st_gid));
            break;
        case 'G':
            out += groupName(st.st_gid);
            break;
        case 'h':
            out += num(static_cast<unsigned long>(st.st_nlink));
            break;
        case 'i':
            out += num(static_cast<unsigned long long>(st.st_ino));
            break;
        case 'b':
            out += num(static_cast<long long>(st.st_blocks));
            break;
        case 'B':
            out += "512";
            break;
        case 'o':
            out += num(static_cast<long>(st.st_blksize));
            break;
        case 'd':
            out += num(static_cast<unsigned long long>(st.st_dev));
            break;
        case 'x':
            out += localTime(st.st_atim);
            break;
        case 'y':
            out += localTime(st.st_mtim);
            break;
        case 'z':
            out += localTime(st.st_ctim);
            break;
        case 'X':
            out += num(static_cast<long long>(st.st_atim.tv_sec));
            break;
        case 'Y':
            out += num(static_cast<long long>(st.st_mtim.tv_sec));
            break;
        case 'Z':
            out += num(static_cast<long long>(st.st_ctim.tv_sec));
            break;
        default:
            out += '?';
            break;
        }
    }
    return out;
}

int statOne(const std::string& path, bool named, const std::string* format) {
    struct stat st {};
    if (io::stat(path, st) != 0) return fail("stat", quote(path), std::strerror(errno));
    if (format) {
        std::cout << formatStat(*format, path, st) << "\n";
        return kOk;
    }
    if (named) std::cout << "file:   " << path << "\n";
    std::cout << "size:   " << static_cast<long long>(st.st_size)
              << "\naccess: " << isoTime(st.st_atim) << "\nmodify: " << isoTime(st.st_mtim)
              << "\nchange: " << isoTime(st.st_ctim) << "\n";
    return kOk;
}

void addStat(CLI::App& app, Actions& actions) {
    struct Options {
        std::vector<std::string> paths;
        std::string format;
    };
    auto o = std::make_shared<Options>();
    auto* st = app.add_subcommand(
        "stat", "Size and times of each file (UTC); with several, each headed by its file: line");
    st->add_option("PATH", o->paths, "Files")->required()->type_name("");
    CLI::Option* format =
        st->add_option("-c,--format", o->format,
                       "One line per file in FORMAT, as stat -c: %n name, %s size, %a mode in "
                       "octal, %A as ls, %F type, %u %U owner, %g %G group, %h links, %i inode, "
                       "%b blocks of %B bytes, %o I/O block, %d device, %f raw mode, %x %y %z "
                       "access, modify, change (local time), %X %Y %Z the same in seconds, %% %")
            ->type_name("FORMAT");
    actions.emplace_back(st, [o, format] {
        int rc = kOk;
        const std::string* f = format->count() ? &o->format : nullptr;
        for (const auto& p : o->paths)
            if (statOne(p, o->paths.size() > 1, f) != kOk) rc = kFailed;
        return rc;
    });
}

// Sets a file's times to now, creating it empty when it is missing. "Now" is the one setting of
// times that the system grants to whoever may write the file, not only to its owner.
int touchOne(const std::string& path) {
    struct stat st {};
    int openError = 0;
    if (io::stat(path, st) != 0 && errno == ENOENT) {
        // Missing: created empty (opening neither waits nor truncates).
        Descriptor fd(io::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
        if (!fd.valid()) openError = errno;
    }
    if (io::utimens(path, nullptr) != 0) {
        const int err = errno == ENOENT && openError != 0 ? openError : errno;
        return fail("touch", "cannot touch " + quote(path), std::strerror(err));
    }
    return kOk;
}

void addTouch(CLI::App& app, Actions& actions) {
    auto paths = std::make_shared<std::vector<std::string>>();
    auto* touch = app.add_subcommand(
        "touch", "Create each missing file; set an existing file's times to now (content kept)");
    touch->add_option("PATH", *paths, "Files")->required()->type_name("");
    actions.emplace_back(touch, [paths] {
        int rc = kOk;
        for (const auto& p : *paths)
            if (touchOne(p) != kOk) rc = kFailed;
        return rc;
    });
}

void addTruncate(CLI::App& app, Actions& actions) {
    auto path = std::make_shared<std::string>();
    auto* truncate = app.add_subcommand(
        "truncate", "Create a file, or empty an existing one (a regular file only)");
    truncate->add_option("PATH", *path, "File")->required()->type_name("");
    actions.emplace_back(truncate, [path] {
        bool notRegular = false;
        Descriptor fd(openRegularForWriting(*path, O_CREAT, 0666, notRegular));
        if (!fd.valid() && notRegular)
            return fail("truncate", "cannot truncate " + quote(*path), kNotRegular);
        if (!fd.valid())
            return fail("truncate", "cannot open " + quote(*path) + " for writing",
                        std::strerror(errno));
        if (io::ftruncate(fd.get(), 0) != 0)
            return fail("truncate", "cannot truncate " + quote(*path), std::strerror(errno));
        return kOk;
    });
}

// The names in a folder, without "." and "..", read through a descriptor that does not follow a
// link. False with errno set.
bool namesIn(const std::string& folder, std::vector<std::string>& names) {
    const int fd = io::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        io::close(fd);
        errno = err;
        return false;
    }
    errno = 0;
    while (const struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    errno = err;
    return err == 0;
}

// Whether path ends in "." or ".." (with any slashes after it), which rm -r refuses.
bool isDotOrDotDot(const std::string& path) {
    const std::string base = baseName(path);
    return base == "." || base == "..";
}

int removeOne(const std::string& path, bool force, bool recursive) {
    const std::string what = "cannot remove " + quote(path);
    struct stat st {};
    if (io::lstat(path, st) != 0) {
        if (force && errno == ENOENT) return kOk;
        return fail("rm", what, std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        if (!recursive) return fail("rm", what, std::strerror(EISDIR));
        std::vector<std::string> names;
        if (!namesIn(path, names)) return fail("rm", what, std::strerror(errno));
        int rc = kOk;
        const std::string prefix = path.back() == '/' ? path : path + "/";
        for (const auto& name : names)
            if (removeOne(prefix + name, force, true) != kOk) rc = kFailed;
        if (rc != kOk) return rc; // what failed inside was reported; the folder stays
        if (io::remove(path) != 0) return fail("rm", what, std::strerror(errno));
        return kOk;
    }
    PRAXIVaultError e;
    errno = 0;
    int32_t r = PRAXVaultServices::RemoveFile(path.c_str(), e);
    if (r < 0) return fail("rm", what, reasonOf(errno, e, r), r);
    return kOk;
}

void addRm(CLI::App& app, Actions& actions) {
    struct Options {
        std::vector<std::string> paths;
        bool force = false, recursive = false;
    };
    auto o = std::make_shared<Options>();
    auto* rm =
        app.add_subcommand("rm", "Remove each file (with -r, each folder and what it holds)");
    rm->add_option("PATH", o->paths, "Files")->type_name("");
    rm->add_flag("-f,--force", o->force, "No error for a missing file (nor for no PATH)");
    rm->add_flag("-r,-R,--recursive", o->recursive,
                 "Remove folders and what they hold (a link is removed, never followed)");
    actions.emplace_back(rm, [o] {
        if (o->paths.empty() && !o->force) return usage("rm", "missing operand");
        int rc = kOk;
        for (const auto& p : o->paths) {
            if (o->recursive && isDotOrDotDot(p)) {
                rc = fail("rm", "refusing to remove '.' or '..' directory", "skipping " + quote(p));
                continue;
            }
            if (o->recursive && p.find_first_not_of('/') == std::string::npos) {
                rc = fail("rm", "it is dangerous to operate recursively on " + quote(p), "refused");
                continue;
            }
            if (removeOne(p, o->force, o->recursive) != kOk) rc = kFailed;
        }
        return rc;
    });
}

int chmodOne(const std::string& text, const std::string& path, mode_t mask, bool recursive) {
    const std::string what = "changing permissions of " + quote(path);
    struct stat st {};
    // Below the named files, a link is left alone (as chmod -R does): it has no mode of its own.
    if (io::stat(path, st) != 0) return fail("chmod", what, std::strerror(errno));
    uint32_t mode = 0;
    applyMode(text, st.st_mode, S_ISDIR(st.st_mode), mask, mode);
    PRAXIVaultError e;
    errno = 0;
    int32_t r = PRAXVaultServices::ChangeMod(path.c_str(), static_cast<int32_t>(mode), e);
    if (r < 0) return fail("chmod", what, reasonOf(errno, e, r), r);
    if (!recursive || !S_ISDIR(st.st_mode)) return kOk;
    std::vector<std::string> names;
    if (!namesIn(path, names))
        return fail("chmod", "cannot read directory " + quote(path), std::strerror(errno));
    int rc = kOk;
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const auto& name : names) {
        struct stat link {};
        if (io::lstat(prefix + name, link) == 0 && S_ISLNK(link.st_mode)) continue;
        if (chmodOne(text, prefix + name, mask, true) != kOk) rc = kFailed;
    }
    return rc;
}

void addChmod(CLI::App& app, Actions& actions) {
    struct Options {
        std::string mode;
        std::vector<std::string> paths;
        bool recursive = false;
    };
    auto o = std::make_shared<Options>();
    auto* chmodCmd = app.add_subcommand("chmod", "Change the permission bits of each file");
    chmodCmd
        ->add_option("MODE", o->mode,
                     "Octal (such as 640) or symbolic, as chmod takes it: [ugoa]*[-+=][rwxXst]* "
                     "clauses, comma-separated (such as u+x,go-w, a=r or -w)")
        ->required()
        ->type_name("");
    chmodCmd->add_option("PATH", o->paths, "Files")->required()->type_name("");
    chmodCmd->add_flag("-R,--recursive", o->recursive,
                       "Change folders and what they hold (links below are left alone)");
    actions.emplace_back(chmodCmd, [o] {
        uint32_t check = 0;
        if (!applyMode(o->mode, 0, false, 0, check))
            return usage("chmod", "invalid mode: " + quote(o->mode) +
                                      " (octal 0 to 7777, or such as u+x,go-w)");
        const mode_t mask = currentUmask();
        int rc = kOk;
        for (const auto& p : o->paths)
            if (chmodOne(o->mode, p, mask, o->recursive) != kOk) rc = kFailed;
        return rc;
    });
}

} // namespace

// Help lists the subcommands in the order in which they are added here.
void addFileCommands(CLI::App& app, Actions& actions) {
    addCopy(app, actions);
    addDf(app, actions);
    addStat(app, actions);
    addTouch(app, actions);
    addTruncate(app, actions);
    addRm(app, actions);
    addChmod(app, actions);
}

} // namespace vctool
