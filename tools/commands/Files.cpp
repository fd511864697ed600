// copy and the file services: df, stat, touch, truncate, rm, chmod. Figures are the system's
// 64-bit ones (sizes, times, free space); a target that is not a regular file is refused, never
// opened in a way that waits.

#include "tools/commands/Common.h"
#include "tools/commands/FileParsing.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vctool {
namespace {

// One wording shared by copy and truncate, for a target found unfit before the open as well as
// after it.
const char kNotRegular[] = "not a regular file";

// A descriptor closed when it goes out of scope.
struct Descriptor {
    // A negative number means that no file is held, so the result of a failed open can be stored
    // here and tested by the caller.
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    // A copy would close the same number twice, and the second close could hit a file opened in
    // between.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens path for writing without truncating it, creating it with mode (less the umask) when
// flags say O_CREAT, and never waits on a FIFO or a device. -1 with errno set when it cannot be
// opened; -1 with notRegular set for anything but a regular file (a FIFO without a reader fails
// to open with ENXIO: that, too).
int openRegularForWriting(const std::string& path, int flags, mode_t mode, bool& notRegular) {
    notRegular = false;
    // The caller's flags are added to a fixed set: O_NOCTTY keeps a terminal from becoming the
    // controlling one, and O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, mode);
    if (fd < 0) {
        notRegular = errno == ENXIO; // a FIFO with no reader, a device without its unit
        return -1;
    }
    struct stat st {};
    // The open descriptor is checked, not the path, so the file judged is the very one that will
    // be written. A failed fstat counts as not regular too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        notRegular = true;
        ::close(fd);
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

// One copy of src to dst, dst a file's path.
int copyOne(const std::string& src, const std::string& dst, int32_t block, bool noClobber) {
    const std::string what = "cannot copy " + quote(src) + " to " + quote(dst);
    // Opened without waiting, so that a FIFO given as the source reaches the type check below
    // instead of blocking. This descriptor serves only for the checks; the copy itself goes by
    // path.
    Descriptor in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat from {};
    // When the open fails, fstat is not called, so errno still holds the open's reason.
    if (in.fd < 0 || ::fstat(in.fd, &from) != 0) return fail("copy", what, std::strerror(errno));
    if (S_ISDIR(from.st_mode)) return fail("copy", what, std::strerror(EISDIR));
    if (!S_ISREG(from.st_mode))
        return fail("copy", what, "not a regular file: it cannot be copied by size");
    // Some files, such as those under /proc, report size 0 and yet yield bytes; one byte read
    // tells them from a truly empty file.
    char probe = 0;
    if (from.st_size == 0 && ::read(in.fd, &probe, 1) > 0)
        return fail("copy", what, "its size is 0 but it has content: it cannot be copied by size");

    struct stat to {};
    // stat follows links, so a target that is a link to the source also shows the source's device
    // and inode.
    const bool existed = ::stat(dst.c_str(), &to) == 0;
    // Device and inode together identify a file. This comes before the target is opened for
    // writing, and before the no-clobber test, so copying a file onto itself is an error even with
    // -n.
    if (existed && to.st_dev == from.st_dev && to.st_ino == from.st_ino) {
        std::cerr << "vaultclient: copy: " << quote(src) << " and " << quote(dst)
                  << " are the same file" << std::endl;
        return kFailed;
    }
    // A target left alone on request counts as success, so it does not turn the exit code of a run
    // with several sources into a failure.
    if (existed && noClobber) return kOk;
    if (existed && S_ISDIR(to.st_mode)) return fail("copy", what, std::strerror(EISDIR));
    if (existed && !S_ISREG(to.st_mode)) return fail("copy", what, kNotRegular);
    // A new target has its final mode from the start: the source's, without set-user-ID and
    // set-group-ID, less the umask (as cp does).
    bool notRegular = false;
    // The mask 01777 drops the bits 06000: a source of mode 04755 asks for 0755, and a umask of
    // 027 makes that 0750. An existing target keeps its mode, since open applies one only to a
    // file it creates.
    Descriptor out(openRegularForWriting(dst, O_CREAT | (noClobber ? O_EXCL : 0),
                                         from.st_mode & 01777, notRegular));
    // With O_EXCL, a target that appeared after the stat above makes the open fail with EEXIST;
    // that is the -n case again, so it ends as success.
    if (out.fd < 0 && noClobber && errno == EEXIST) return kOk;
    if (out.fd < 0) return fail("copy", what, notRegular ? kNotRegular : std::strerror(errno));

    PRAXIVaultError e;
    // Cleared so that a value left by an earlier call is not handed to reasonOf as the cause of
    // this failure.
    errno = 0;
    int32_t r = PRAXVaultServices::CopyFile(src.c_str(), dst.c_str(), e, block);
    if (r < 0) return fail("copy", what, reasonOf(errno, e, r), r);
    // The library carries 32-bit times over: the source's own, in full.
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    // Must follow the copy, since writing to the target changes its modification time. A failure
    // here makes the whole copy count as failed, although the content is already in place.
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0)
        return fail("copy", "cannot set the times of " + quote(dst), std::strerror(errno));
    return kOk;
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
    // The parser stores into this object by reference and the action runs after this function has
    // returned, so the lambda's shared pointer is what keeps it alive. The other subcommands hold
    // their options in the same way.
    auto o = std::make_shared<Options>();
    auto* copy = app.add_subcommand(
        "copy", "Copy a file in blocks, keeping its times (a new target gets the source's mode "
                "less the umask); several sources, or a DIR target, copy into DIR");
    copy->add_option("SRC", o->sources, "Source file(s)")->required()->type_name("FILE");
    copy->add_option("DST", o->target, "Target file, or directory (with several SRC, a directory)")
        ->type_name("FILE|DIR");
    copy->formatter(std::make_shared<CopyFormatter>());
    copy->add_option("--block-size", o->blockSize, "Bytes per block: N, NK, NM, NG (default 1M)")
        ->type_name("SIZE");
    copy->add_flag("-n,--no-clobber", o->noClobber, "Leave an existing target as it is");
    actions.emplace_back(copy, [o] {
        // For "a b c" the parser leaves all three in sources; c moves to target, and a and b stay.
        // A single word is not moved, so it is reported below as a source without a destination.
        if (o->target.empty() && o->sources.size() > 1) {
            o->target = o->sources.back();
            o->sources.pop_back();
        }
        if (o->target.empty())
            return usage("copy", "missing destination after " + quote(o->sources.back()) +
                                     " (see vaultclient copy --help)");
        uint64_t block = 0;
        std::string why;
        // The upper limit is that of the int32_t block that CopyFile takes, which makes the cast
        // below lossless: 1G passes, while 2G is 2147483648, one above the limit, and is refused.
        if (!parseSize("--block-size", o->blockSize, 1, INT32_MAX, block, why))
            return usage("copy", why);
        struct stat st {};
        const bool intoDir = ::stat(o->target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // A missing target fails here as well, since several sources need a directory that already
        // exists.
        if (o->sources.size() > 1 && !intoDir)
            return fail("copy", "target " + quote(o->target), std::strerror(ENOTDIR));
        int rc = kOk;
        // A failed source does not stop the loop; the rest are still copied, and one failure is
        // enough for the exit code.
        for (const auto& src : o->sources) {
            std::string dst = o->target;
            // target is not empty at this point, so back() is valid. With the directory "d" and
            // the source "x/y/", dst becomes "d/y".
            if (intoDir) dst += (dst.back() == '/' ? "" : "/") + baseName(src);
            if (copyOne(src, dst, static_cast<int32_t>(block), o->noClobber) != kOk) rc = kFailed;
        }
        return rc;
    });
}

// The space of the file system that holds path, as the options say.
int freeSpace(const std::string& path, const BlockSize& size, bool kib) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return fail("df", quote(path), std::strerror(errno));
    // The product of two 64-bit figures can pass 64 bits, so one factor is widened before
    // multiplying. Blocks are counted in units of f_frsize; f_bsize stands in where that is 0.
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(fs.f_bavail) * (fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    std::string figure = formatBlocks(bytes, size);
    // A figure that carries its own unit needs no more words, as in "1.5G free"; -B 1 gives "N
    // bytes free" and -B 4096 gives "N blocks of 4096 bytes free". Autoscaling also sets unit to
    // 1, which is why it is excluded from the "bytes" wording.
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

int statOne(const std::string& path, bool named) {
    struct stat st {};
    // Follows symbolic links, so the figures are those of the file a link points to.
    if (::stat(path.c_str(), &st) != 0) return fail("stat", quote(path), std::strerror(errno));
    if (named) std::cout << "file:   " << path << "\n";
    std::cout << "size:   " << static_cast<long long>(st.st_size)
              << "\naccess: " << isoTime(st.st_atim) << "\nmodify: " << isoTime(st.st_mtim)
              << "\nchange: " << isoTime(st.st_ctim) << "\n";
    return kOk;
}

void addStat(CLI::App& app, Actions& actions) {
    auto paths = std::make_shared<std::vector<std::string>>();
    auto* st = app.add_subcommand(
        "stat", "Size and times of each file (UTC); with several, each headed by its file: line");
    st->add_option("PATH", *paths, "Files")->required()->type_name("");
    actions.emplace_back(st, [paths] {
        int rc = kOk;
        // The file: heading depends on how many paths were given, not on how many succeed.
        for (const auto& p : *paths)
            if (statOne(p, paths->size() > 1) != kOk) rc = kFailed;
        return rc;
    });
}

// Sets a file's times to now, creating it empty when it is missing. "Now" is the one setting of
// times that the system grants to whoever may write the file, not only to its owner.
int touchOne(const std::string& path) {
    struct stat st {};
    int openError = 0;
    // Only a missing file is created; any other stat error is left for utimensat to meet and
    // report.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // Missing: created empty (opening neither waits nor truncates).
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::close(fd);
        else
            openError = errno;
    }
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
        // When creation failed, utimensat finds no file and says ENOENT. The open's own reason
        // says more: in a folder without write permission it is EACCES, and that is what gets
        // printed.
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
        // Opened without O_TRUNC, so nothing is emptied until the type check has passed; ftruncate
        // then acts on the checked descriptor.
        Descriptor fd(openRegularForWriting(*path, O_CREAT, 0666, notRegular));
        // Tested before the errno case, because errno need not say anything useful once a file was
        // opened and found not to be regular.
        if (fd.fd < 0 && notRegular)
            return fail("truncate", "cannot truncate " + quote(*path), kNotRegular);
        if (fd.fd < 0)
            return fail("truncate", "cannot open " + quote(*path) + " for writing",
                        std::strerror(errno));
        if (::ftruncate(fd.fd, 0) != 0)
            return fail("truncate", "cannot truncate " + quote(*path), std::strerror(errno));
        return kOk;
    });
}

int removeOne(const std::string& path, bool force) {
    struct stat st {};
    // lstat looks at the link itself: a dangling link is not taken for a missing file, and a link
    // to a directory passes the directory check below.
    if (::lstat(path.c_str(), &st) != 0) {
        // Force excuses only absence; a path that cannot be looked up for another reason, such as
        // permissions, still fails.
        if (force && errno == ENOENT) return kOk;
        return fail("rm", "cannot remove " + quote(path), std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode))
        return fail("rm", "cannot remove " + quote(path), std::strerror(EISDIR));
    PRAXIVaultError e;
    errno = 0;
    int32_t r = PRAXVaultServices::RemoveFile(path.c_str(), e);
    if (r < 0) return fail("rm", "cannot remove " + quote(path), reasonOf(errno, e, r), r);
    return kOk;
}

void addRm(CLI::App& app, Actions& actions) {
    struct Options {
        std::vector<std::string> paths;
        bool force = false;
    };
    auto o = std::make_shared<Options>();
    auto* rm = app.add_subcommand("rm", "Remove each file (not a directory)");
    // Not marked as required, so that rm -f without a path reaches the action and succeeds there.
    rm->add_option("PATH", o->paths, "Files")->type_name("");
    rm->add_flag("-f,--force", o->force, "No error for a missing file (nor for no PATH)");
    actions.emplace_back(rm, [o] {
        if (o->paths.empty() && !o->force) return usage("rm", "missing operand");
        int rc = kOk;
        for (const auto& p : o->paths)
            if (removeOne(p, o->force) != kOk) rc = kFailed;
        return rc;
    });
}

int chmodOne(const std::string& text, const std::string& path, mode_t mask) {
    const std::string what = "changing permissions of " + quote(path);
    struct stat st {};
    // Follows links, so the mode that symbolic clauses start from is that of the file pointed to.
    if (::stat(path.c_str(), &st) != 0) return fail("chmod", what, std::strerror(errno));
    uint32_t mode = 0;
    // The result is not tested here because the action has already tried the same text. The mode
    // is worked out anew for each file: g-w turns 0664 into 0644 but leaves 0600 as it is.
    applyMode(text, st.st_mode, S_ISDIR(st.st_mode), mask, mode);
    PRAXIVaultError e;
    errno = 0;
    int32_t r = PRAXVaultServices::ChangeMod(path.c_str(), static_cast<int32_t>(mode), e);
    if (r < 0) return fail("chmod", what, reasonOf(errno, e, r), r);
    return kOk;
}

void addChmod(CLI::App& app, Actions& actions) {
    struct Options {
        std::string mode;
        std::vector<std::string> paths;
    };
    auto o = std::make_shared<Options>();
    auto* chmodCmd = app.add_subcommand("chmod", "Change the permission bits of each file");
    chmodCmd
        ->add_option("MODE", o->mode,
                     "Octal (such as 640) or symbolic, as chmod takes it: [ugoa]*[-+=][rwxXst]* "
                     "clauses, comma-separated (such as u+x,go-w or a=r)")
        ->required()
        ->type_name("");
    chmodCmd->add_option("PATH", o->paths, "Files")->required()->type_name("");
    actions.emplace_back(chmodCmd, [o] {
        uint32_t check = 0;
        // A trial on mode 0 whose result is dropped: a bad MODE is refused as a usage error before
        // the first file is changed.
        if (!applyMode(o->mode, 0, false, 0, check))
            return usage("chmod", "invalid mode: " + quote(o->mode) +
                                      " (octal 0 to 7777, or such as u+x,go-w)");
        // Read once, so that the same mask applies to every path of the run.
        const mode_t mask = currentUmask();
        int rc = kOk;
        for (const auto& p : o->paths)
            if (chmodOne(o->mode, p, mask) != kOk) rc = kFailed;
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
