// copy and the file services: df, stat, touch, truncate, rm, chmod.

#include "tools/commands/Common.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vctool {
namespace {

std::string isoTime(int32_t t) {
    time_t v = t;
    struct tm tm {};
    gmtime_r(&v, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

} // namespace

void addFileCommands(CLI::App& app, Actions& actions) {
    struct State {
        std::string src, dst, blockSize = "1M", path, mode;
    };
    auto s = std::make_shared<State>();

    auto* copy = app.add_subcommand(
        "copy", "Copy a file in blocks, keeping its times (and, on a new target, its mode)");
    copy->add_option("SRC", s->src, "Source file")->required();
    copy->add_option("DST", s->dst, "Target file")->required();
    copy->add_option("--block-size", s->blockSize, "Bytes per block: N, NK, NM, NG (default 1M)");
    actions.emplace_back(copy, [s] {
        uint64_t block = 0;
        std::string why;
        if (!parseSize("--block-size", s->blockSize, 1, INT32_MAX, block, why))
            return usage("copy", why);
        const std::string what = "cannot copy " + quote(s->src) + " to " + quote(s->dst);
        struct stat from {
        }, to{};
        if (::stat(s->src.c_str(), &from) != 0) return fail("copy", what, std::strerror(errno));
        if (S_ISDIR(from.st_mode)) return fail("copy", what, std::strerror(EISDIR));
        bool existed = ::stat(s->dst.c_str(), &to) == 0;
        if (existed && to.st_dev == from.st_dev && to.st_ino == from.st_ino) {
            std::cerr << "vaultclient: copy: " << quote(s->src) << " and " << quote(s->dst)
                      << " are the same file" << std::endl;
            return kFailed;
        }
        if (existed && S_ISDIR(to.st_mode)) return fail("copy", what, std::strerror(EISDIR));
        PRAXIVaultError e;
        errno = 0;
        int32_t r = PRAXVaultServices::CopyFile(s->src.c_str(), s->dst.c_str(), e,
                                                static_cast<int32_t>(block));
        if (r < 0) return fail("copy", what, reasonOf(errno, e, r), r);
        if (!existed) {
            mode_t mask = ::umask(0);
            ::umask(mask);
            if (::chmod(s->dst.c_str(), from.st_mode & 07777 & ~mask) != 0)
                return fail("copy", "cannot set the mode of " + quote(s->dst),
                            std::strerror(errno));
        }
        return kOk;
    });

    auto* df = app.add_subcommand(
        "df", "Free space of the file system that holds PATH (PATH itself for a directory)");
    auto* statCmd = app.add_subcommand("stat", "Size and times of a file");
    auto* touch = app.add_subcommand(
        "touch", "Create a missing file; set an existing file's times to now (content kept)");
    auto* truncate = app.add_subcommand("truncate", "Create a file, or empty an existing one");
    auto* rm = app.add_subcommand("rm", "Remove a file (not a directory)");
    auto* chmodCmd = app.add_subcommand("chmod", "Change a file's permission bits");
    chmodCmd->add_option("MODE", s->mode, "Octal mode, such as 640")->required();
    for (auto* sc : {df, statCmd, touch, truncate, rm, chmodCmd})
        sc->add_option("PATH", s->path, "Path")->required();

    actions.emplace_back(df, [s] {
        struct stat st {};
        bool isDir = ::stat(s->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (!isDir) {
            // A file, or a path still to be made: the file system of its directory.
            std::string dir = s->path.substr(0, s->path.rfind('/') + 1);
            if (dir.empty()) dir = ".";
            if (::stat(dir.c_str(), &st) != 0)
                return fail("df", quote(s->path), std::strerror(errno));
        }
        // The service looks at the path's directory: give a directory as "DIR/".
        std::string query = s->path;
        if (isDir && query.back() != '/') query += '/';
        uint32_t a = 0, b = 0, freeKiB = 0;
        errno = 0;
        int32_t r = PRAXVaultServices::GetstatvfsInfos(query.c_str(), a, b, freeKiB);
        if (r < 0) {
            PRAXIVaultError none;
            return fail("df", quote(s->path), reasonOf(errno, none, r), r);
        }
        std::cout << freeKiB << " KiB free\n";
        return kOk;
    });
    actions.emplace_back(statCmd, [s] {
        PRAXIVaultError e;
        int32_t at = 0, mt = 0, ct = 0;
        errno = 0;
        int32_t r = PRAXVaultServices::FileTimeInfo(s->path.c_str(), at, mt, ct, e);
        if (r < 0) return fail("stat", quote(s->path), reasonOf(errno, e, r), r);
        uint64_t size = 0;
        errno = 0;
        r = PRAXVaultServices::GetFileSize(s->path.c_str(), size, e);
        if (r < 0) return fail("stat", quote(s->path), reasonOf(errno, e, r), r);
        std::cout << "size:   " << size << "\naccess: " << isoTime(at)
                  << "\nmodify: " << isoTime(mt) << "\nchange: " << isoTime(ct) << "\n";
        return kOk;
    });
    actions.emplace_back(touch, [s] {
        PRAXIVaultError e;
        struct stat st {};
        errno = 0;
        if (::stat(s->path.c_str(), &st) != 0) {
            // Missing: created empty.
            int32_t r = PRAXVaultServices::TouchFile(s->path.c_str(), e);
            if (r < 0)
                return fail("touch", "cannot touch " + quote(s->path), reasonOf(errno, e, r), r);
            return kOk;
        }
        auto now = static_cast<int32_t>(std::time(nullptr));
        errno = 0;
        int32_t r = PRAXVaultServices::UTime(s->path.c_str(), now, now, e);
        if (r < 0)
            return fail("touch", "setting times of " + quote(s->path), reasonOf(errno, e, r), r);
        return kOk;
    });
    actions.emplace_back(truncate, [s] {
        PRAXIVaultError e;
        errno = 0;
        int32_t r = PRAXVaultServices::TouchFile(s->path.c_str(), e);
        if (r < 0)
            return fail("truncate", "cannot open " + quote(s->path) + " for writing",
                        reasonOf(errno, e, r), r);
        return kOk;
    });
    actions.emplace_back(rm, [s] {
        struct stat st {};
        if (::lstat(s->path.c_str(), &st) != 0)
            return fail("rm", "cannot remove " + quote(s->path), std::strerror(errno));
        if (S_ISDIR(st.st_mode))
            return fail("rm", "cannot remove " + quote(s->path), std::strerror(EISDIR));
        PRAXIVaultError e;
        errno = 0;
        int32_t r = PRAXVaultServices::RemoveFile(s->path.c_str(), e);
        if (r < 0) return fail("rm", "cannot remove " + quote(s->path), reasonOf(errno, e, r), r);
        return kOk;
    });
    actions.emplace_back(chmodCmd, [s] {
        char* end = nullptr;
        long mode = std::strtol(s->mode.c_str(), &end, 8);
        if (s->mode.empty() || *end || mode < 0 || mode > 07777)
            return usage("chmod", "not an octal mode: " + quote(s->mode) + " (0 to 7777)");
        PRAXIVaultError e;
        errno = 0;
        int32_t r = PRAXVaultServices::ChangeMod(s->path.c_str(), static_cast<int32_t>(mode), e);
        if (r < 0)
            return fail("chmod", "changing permissions of " + quote(s->path), reasonOf(errno, e, r),
                        r);
        return kOk;
    });
}

} // namespace vctool
