// vaultclient copy and the file subcommands, run as a user runs them: on real files.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

// The steps on dst build on one another: copy creates it, stat, chmod and touch use it, truncate
// empties it and rm takes it away, so none can be moved without changing what the later ones
// expect.
TEST(Tool, FiltersAndFileServices) {
    // The length 3 is given because the data starts with a NUL byte, at which a string made from
    // the bare literal would end.
    Result hex = tool("hex encode", std::string("\x00\xAB\xFF", 3));
    EXPECT_EQ(hex.out, "00ABFF\n");
    // The encoder prints upper case and ends with a newline; the decoder has to take lower case
    // and skip the newline.
    Result back = tool("hex decode", "00abff\n");
    EXPECT_EQ(back.out, std::string("\x00\xAB\xFF", 3));
    // G is no hex digit. Bad data in the input gives status 1, while a bad command line gives 2,
    // as the size tests below show.
    EXPECT_EQ(tool("hex decode", "0G").status, 1);
    // Only the round trip is checked: the scrambled form is handed on as it came out, and the same
    // key must bring back the text with its newline.
    Result s = tool("scramble --key KY", "abc\n");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(tool("unscramble --key KY", s.out).out, "abc\n");

    vctest::TempDir dir;
    vctest::writeFile(dir.file("src"), "hello");
    // Five bytes in blocks of 2 are copied as 2, 2 and 1, so the last block is a short one.
    EXPECT_EQ(tool("copy " + shellQuote(dir.file("src")) + " " + shellQuote(dir.file("dst")) +
                   " --block-size 2")
                  .status,
              0);
    EXPECT_EQ(vctest::readFile(dir.file("dst")), "hello");
    Result st = tool("stat " + shellQuote(dir.file("dst")));
    EXPECT_EQ(st.status, 0);
    EXPECT_NE(st.out.find("size:   5"), std::string::npos) << st.out;
    EXPECT_EQ(tool("chmod 600 " + shellQuote(dir.file("dst"))).status, 0);
    EXPECT_EQ(tool("touch " + shellQuote(dir.file("dst"))).status, 0);
    EXPECT_EQ(vctest::readFile(dir.file("dst")), "hello");
    EXPECT_EQ(tool("truncate " + shellQuote(dir.file("dst"))).status, 0);
    EXPECT_EQ(vctest::readFile(dir.file("dst")), "");
    EXPECT_EQ(tool("rm " + shellQuote(dir.file("dst"))).status, 0);
    // The same command again: the file is gone now, and without -f that is an error.
    Result rm = tool("rm " + shellQuote(dir.file("dst")));
    EXPECT_EQ(rm.status, 1);
    EXPECT_NE(rm.err.find("No such file"), std::string::npos);
    // Asks about src, since dst no longer exists at this point.
    Result df = tool("df " + shellQuote(dir.file("src")));
    EXPECT_EQ(df.status, 0);
    EXPECT_NE(df.out.find("KiB free"), std::string::npos);
}

TEST(ToolInput, SizesTakeSuffixesAndNameTheirRange) {
    vctest::TempDir dir;
    // 5000 bytes divide evenly by none of the smaller sizes: blocks of 3 leave 2 bytes over (1666
    // x 3 = 4998), blocks of 1 KiB leave 904. From 64K upwards one block holds the whole file.
    std::string data = vctest::randomBytes(5000, 2);
    vctest::writeFile(dir.file("src"), data);
    for (const char* size : {"1M", "64K", "1KiB", "3", "1G", "2MiB"}) {
        // A new folder for each size, so that a copy which wrote nothing cannot pass on the
        // content left by the size before.
        vctest::TempDir out;
        Result r = tool("copy " + shellQuote(dir.file("src")) + " " + shellQuote(out.file("d")) +
                        " --block-size " + size);
        EXPECT_EQ(r.status, 0) << size << ": " << r.err;
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 5000 random
        // bytes.
        EXPECT_TRUE(vctest::readFile(out.file("d")) == data) << size;
    }
    // The upper limit is 2^31 - 1. 2G is 2147483648, one too many, while 1G passes above. The
    // number of 23 digits does not fit in 64 bits either and must be reported as out of range, not
    // wrapped into a size that is allowed. Each message is only a part of the expected line, so
    // the text around it may vary.
    struct Case {
        const char* size;
        const char* message;
    } bad[] = {
        {"0", "--block-size: 0 is out of range (allowed: 1 to 2147483647 bytes"},
        {"2G", "--block-size: 2G is out of range (allowed: 1 to 2147483647 bytes"},
        {"99999999999999999999999", "is out of range (allowed: 1 to 2147483647 bytes"},
        {"1X", "--block-size: unknown size suffix 'X' in '1X'"},
        {"-5", "--block-size: not a size: '-5'"},
    };
    for (const Case& c : bad) {
        // The size is joined with '=' here and was a separate argument above, so both spellings
        // are covered; joined, -5 cannot be taken for an option.
        Result r = tool("copy " + shellQuote(dir.file("src")) + " " +
                        shellQuote(dir.file("never")) + " --block-size=" + c.size);
        EXPECT_EQ(r.status, 2) << c.size;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.size << ": " << r.err;
        // Keeps the error short: a tool that printed its whole help text along with it would fail
        // here.
        EXPECT_LT(r.err.size(), 200u) << r.err;
    }
}

TEST(ToolFiles, TouchSetsTimesKeepingContentAndTruncateEmpties) {
    vctest::TempDir dir;
    const std::string f = dir.file("f");
    vctest::writeFile(f, "precious");
    // Both times are put back to 2001, so that the checks against before can hold only if touch
    // moved the access time as well as the modification time.
    struct utimbuf old {
        1000000000, 1000000000
    };
    ASSERT_EQ(::utime(f.c_str(), &old), 0);
    time_t before = ::time(nullptr);
    EXPECT_EQ(tool("touch " + shellQuote(f)).status, 0);
    struct stat st {};
    // The times are read before the content, because reading the file may itself move its access
    // time and so hide a touch that left it alone.
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(vctest::readFile(f), "precious");
    EXPECT_GE(st.st_mtime, before);
    EXPECT_GE(st.st_atime, before);

    // A path that does not exist yet is created as an empty file.
    EXPECT_EQ(tool("touch " + shellQuote(dir.file("new"))).status, 0);
    ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    EXPECT_EQ(tool("truncate " + shellQuote(f)).status, 0);
    EXPECT_EQ(vctest::readFile(f), "");
}

TEST(ToolFiles, RmRefusesDirectoriesAndDfOfADirectoryIsItsFileSystem) {
    vctest::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    Result rm = tool("rm " + shellQuote(dir.file("sub")));
    EXPECT_EQ(rm.status, 1);
    EXPECT_EQ(rm.err, "vaultclient: rm: cannot remove '" + dir.file("sub") + "': Is a directory\n");
    struct stat st {};
    // The refusal must also have left the directory in place.
    EXPECT_EQ(::stat(dir.file("sub").c_str(), &st), 0);

    auto systemAvail = [](const std::string& path) {
        std::string kib =
            run("df -k --output=avail " + shellQuote(path) + " | tail -1 | tr -d ' '");
        // df prints a heading and then the figure: tail has kept the last line and tr has dropped
        // the padding, and here the newline goes. The tool's own wording is added so that the
        // result can be compared with its whole output.
        return kib.substr(0, kib.find('\n')) + " KiB free\n";
    };
    // A file system of its own, which nothing else writes to: a small tmpfs in the folder, with
    // a file in it, so that its figure is neither the folder's nor the one of a fresh tmpfs.
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    // The mount is tried only as root. When it is refused, for instance in a container, the test
    // goes on to the /dev/shm part instead of failing.
    if (::geteuid() == 0 && ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") == 0) {
        // Declared after dir, so it is destroyed first and the mount is gone before the folder
        // around it is dealt with, also when a failed assertion leaves the test early. MNT_DETACH
        // lets the unmount succeed while something still has the file system open.
        struct Unmount {
            std::string at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{mnt};
        vctest::writeFile(mnt + "/used", vctest::randomBytes(1024 * 1024 + 4321, 5));
        const std::string expect = systemAvail(mnt);
        // Without this difference, a tool that reported the surrounding folder's file system would
        // pass the loop below unnoticed.
        EXPECT_NE(expect, systemAvail(dir.path().string()));
        // The mount point, the same with a trailing slash, and a file inside it all belong to one
        // file system and must give one figure.
        for (const std::string& path : {mnt, mnt + "/", mnt + "/used"}) {
            Result df = tool("df " + shellQuote(path));
            EXPECT_EQ(df.status, 0) << df.err;
            EXPECT_EQ(df.out, expect) << path;
        }
        return;
    }
    // Without root: /dev/shm, a file system of its own unlike /dev that holds it, which others
    // may write to meanwhile. The tool's figure is compared with the system's readings just
    // before and after it, until two of them agree.
    struct stat shm {
    }, dev{};
    // Equal device numbers mean that /dev/shm is a plain folder on the file system of /dev, where
    // a figure taken for the wrong one of the two could not be told apart.
    if (::stat("/dev/shm", &shm) != 0 || ::stat("/dev", &dev) != 0 || shm.st_dev == dev.st_dev)
        GTEST_SKIP() << "no tmpfs may be mounted and no /dev/shm file system of its own is here";
    for (const char* path : {"/dev/shm", "/dev/shm/"}) {
        std::string before, after;
        Result df;
        // The first round is let in by its number, because before and after start out equal and
        // would end the loop at once. After that it goes on only while the two readings differ,
        // for at most ten rounds.
        for (int round = 0; round < 10 && (round == 0 || before != after); ++round) {
            before = systemAvail("/dev/shm");
            df = tool(std::string("df ") + path);
            after = systemAvail("/dev/shm");
        }
        EXPECT_EQ(df.status, 0) << df.err;
        // The status has been checked by now, so a df that fails is still reported even if the
        // figures never settle.
        if (before != after) GTEST_SKIP() << "the free space of /dev/shm kept changing";
        EXPECT_EQ(df.out, before) << path;
    }
}

TEST(ToolFiles, CopyKeepsTheModeOfANewTargetAndRefusesToCopyAFileOntoItself) {
    vctest::TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    vctest::writeFile(a, "content of a");
    ASSERT_EQ(::chmod(a.c_str(), 0750), 0);
    // The umask is set in the shell that starts the tool, so the result does not hang on the umask
    // of whoever runs the tests: 0750 less 022 stays 0750.
    Result r =
        shell("umask 022 && " + kQuotedTool + " copy " + shellQuote(a) + " " + shellQuote(b));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // An existing target keeps its own mode, as with cp.
    ASSERT_EQ(::chmod(b.c_str(), 0600), 0);
    EXPECT_EQ(tool("copy " + shellQuote(a) + " " + shellQuote(b)).status, 0);
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A hard link has another name but the same inode, and "/./a" is another spelling of the same
    // path. Comparing the names as text would miss both.
    ASSERT_EQ(::link(a.c_str(), dir.file("hard").c_str()), 0);
    for (const std::string& other : {a, dir.path().string() + "/./a", dir.file("hard")}) {
        Result same = tool("copy " + shellQuote(a) + " " + shellQuote(other));
        EXPECT_EQ(same.status, 1) << other;
        std::string expected = "vaultclient: copy: '" + a;
        expected += "' and '";
        expected += other;
        expected += "' are the same file\n";
        EXPECT_EQ(same.err, expected);
        // The source must survive the refusal: opening the target with truncation before noticing
        // that it is the same file would have emptied it.
        EXPECT_EQ(vctest::readFile(a), "content of a");
    }
}

namespace {

// Whether strace can trace a child here (a sandbox may forbid it).
bool canTrace() {
    // Traces a command that does nothing. The status is also non-zero when strace is not
    // installed, so callers need only this one check.
    int status = 0;
    run("strace -o /dev/null true 2>/dev/null", &status);
    return status == 0;
}

mode_t modeOf(const std::string& path) {
    // Gives the permission bits with set-user-ID, set-group-ID and sticky, without the file type.
    // A path that cannot be read by stat gives 0, the same as a file without any permissions.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The figure of the Avail column that the system's df prints with options for path.
std::string systemDf(const std::string& options, const std::string& path) {
    // options goes into the command unquoted on purpose, so that "-B 1M" becomes two arguments. df
    // pads the column on the left, hence the cut at the first character that is not a blank; a
    // unit after the figure is kept. The path has to be one that df can report on.
    std::string out = run("df " + options + " --output=avail " + shellQuote(path) + " | tail -1");
    out = out.substr(out.find_first_not_of(' '));
    return out.substr(0, out.find('\n'));
}

} // namespace

// A file system with 8 TiB free, past what 32 bits of KiB hold: the tool's figure in each unit
// is the one that the system's df prints.
TEST(ToolFiles, DfPrintsTheFiguresOfTheSystemsDfPast4TiB) {
    // 32 bits of KiB end at 4 TiB (2^32 x 1024 bytes). The size of a tmpfs is only a limit and
    // takes memory just for what is written, so 8 TiB can be mounted on a small machine.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs of 8 TiB needs root";
    vctest::TempDir dir;
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8T") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    // Some 3 MiB and an odd number of bytes are used up, so the free space is no round number and
    // the rounding in the larger units has to agree with df's as well.
    vctest::writeFile(mnt + "/used", vctest::randomBytes(3 * 1024 * 1024 + 12345, 3));
    struct Case {
        const char* options; // the tool's and df's
        // A size given by letters alone (-BM) makes df put the unit on the figure itself, so the
        // tool adds only " free". A size that starts with a number (-B 1M) gives a bare count, and
        // the tool then names the block: 1M is 1048576 bytes.
        std::string unit;    // what the tool prints after the figure
    } cases[] = {
        {"", " KiB free"},
        {"-k", " KiB free"},
        {"-h", " free"},
        {"-H", " free"},
        {"-BM", " free"},
        {"-BGB", " free"},
        {"-BKiB", " free"},
        {"-B 1M", " blocks of 1048576 bytes free"},
        {"-B 4096", " blocks of 4096 bytes free"},
        {"-B 1", " bytes free"},
    };
    for (const Case& c : cases) {
        Result r = tool(std::string("df ") + c.options + " " + shellQuote(mnt));
        EXPECT_EQ(r.status, 0) << c.options << ": " << r.err;
        // The tool's default is held against an explicit -k, because df's own default block size
        // can be changed by the environment.
        const std::string dfOptions = *c.options ? c.options : "-k";
        EXPECT_EQ(r.out, systemDf(dfOptions, mnt) + c.unit + "\n") << c.options;
    }
    Result kib = tool("df " + shellQuote(mnt));
    // stoull stops at the blank before "KiB". 4 << 30 is 2^32, the first count that 32 bits cannot
    // hold, so this shows that the cases above really were past that limit.
    EXPECT_GT(std::stoull(kib.out), 4ull << 30) << kib.out; // KiB: more than 4 TiB
}

// -h is df's own option (help is --help); options that contradict or a bad SIZE are usage
// errors, and a path that does not exist fails with the reason.
TEST(ToolFiles, DfTakesDfsOptionsAndRefusesAMissingPath) {
    vctest::TempDir dir;
    const std::string d = shellQuote(dir.path().string());
    // (The file system is shared: its figure may move between two readings.)
    const std::string before = systemDf("-h", dir.path().string()) + " free\n";
    Result h = tool("df -h " + d);
    const std::string after = systemDf("-h", dir.path().string()) + " free\n";
    EXPECT_EQ(h.status, 0) << h.err;
    // Either reading will do: the free space may have moved once between the first df and the
    // last.
    EXPECT_TRUE(h.out == before || h.out == after) << h.out << " against df's " << before;
    Result help = tool("df --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("-h,--human-readable"), std::string::npos) << help.out;
    // Two units at once, a block of zero bytes, an unknown suffix, sizes past 64 bits (Z alone is
    // 2^70, and 99999999999E is far beyond 2^64) and an empty argument, which the quotes carry
    // through the shell.
    for (const char* bad :
         {"-h -k", "-H -B 1M", "-B 0", "-B 1X", "-B Z", "-B 99999999999E", "-B ''"}) {
        Result r = tool(std::string("df ") + bad + " " + d);
        EXPECT_EQ(r.status, 2) << bad << ": " << r.out;
        // rfind with position 0 looks only at the start of the text, so this asks whether the
        // message begins with the prefix.
        EXPECT_EQ(r.err.rfind("vaultclient: df: ", 0), 0u) << bad << ": " << r.err;
    }
    Result missing = tool("df " + shellQuote(dir.file("missing")));
    // The command line is well formed and only the work failed, hence 1 and not the 2 of the usage
    // errors.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "vaultclient: df: '" + dir.file("missing") + "': No such file or directory\n");
}

// Times past 2038 in full, and several files in one run: each one shown, each failure reported.
TEST(ToolFiles, StatShowsTimesPast2038AndEachOfSeveralFiles) {
    vctest::TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b"), missing = dir.file("missing");
    vctest::writeFile(a, "12345");
    vctest::writeFile(b, "");
    // Both are past 2147483647, the last second that a signed 32-bit time can hold. They differ
    // from each other so that access and modification times swapped in the output would show.
    const struct timespec times[2] = {{2208988800, 0}, {2524608000, 0}}; // 2040, 2050
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    Result one = tool("stat " + shellQuote(a));
    EXPECT_EQ(one.status, 0) << one.err;
    // The change time is set by the kernel and cannot be foretold, so the comparison ends before
    // it. With a single file the output starts at "size:", without a line for the name.
    EXPECT_EQ(one.out.substr(0, one.out.find("change:")),
              "size:   5\naccess: 2040-01-01T00:00:00Z\nmodify: 2050-01-01T00:00:00Z\n");

    // The missing file stands between the other two, so b is shown only if the tool goes on after
    // a failure.
    Result several =
        tool("stat " + shellQuote(a) + " " + shellQuote(missing) + " " + shellQuote(b));
    EXPECT_EQ(several.status, 1);
    EXPECT_EQ(several.err, "vaultclient: stat: '" + missing + "': No such file or directory\n");
    EXPECT_NE(several.out.find("file:   " + a + "\nsize:   5\naccess: 2040-01-01T00:00:00Z\n"),
              std::string::npos)
        << several.out;
    EXPECT_NE(several.out.find("file:   " + b + "\nsize:   0\n"), std::string::npos) << several.out;
}

// A target that is not a regular file is refused at once, never waited on: a FIFO without a
// reader, one with a reader, a device. (A hang is ended by timeout and shows as status 124.)
TEST(ToolFiles, CopyAndTruncateRefuseATargetThatIsNotARegularFile) {
    vctest::TempDir dir;
    const std::string src = dir.file("src"), fifo = dir.file("fifo");
    vctest::writeFile(src, "content");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string t = "timeout 20 " + kQuotedTool;
    // Opening a FIFO for writing normally waits for a reader. "exec 3<>" opens it for reading and
    // writing in the shell first, which on Linux does not wait, and the tool then finds a reader
    // there. A write would succeed in that case, so the refusal must come from the kind of file
    // and not from a failed open.
    struct Case {
        std::string command, err;
    } cases[] = {
        {t + " copy " + shellQuote(src) + " " + shellQuote(fifo),
         "vaultclient: copy: cannot copy '" + src + "' to '" + fifo + "': not a regular file\n"},
        {t + " truncate " + shellQuote(fifo),
         "vaultclient: truncate: cannot truncate '" + fifo + "': not a regular file\n"},
        {"exec 3<>" + shellQuote(fifo) + "; " + t + " copy " + shellQuote(src) + " " +
             shellQuote(fifo),
         "vaultclient: copy: cannot copy '" + src + "' to '" + fifo + "': not a regular file\n"},
        {"exec 3<>" + shellQuote(fifo) + "; " + t + " truncate " + shellQuote(fifo),
         "vaultclient: truncate: cannot truncate '" + fifo + "': not a regular file\n"},
        {t + " copy " + shellQuote(src) + " /dev/null",
         "vaultclient: copy: cannot copy '" + src + "' to '/dev/null': not a regular file\n"},
        {t + " truncate /dev/null",
         "vaultclient: truncate: cannot truncate '/dev/null': not a regular file\n"},
    };
    for (const Case& c : cases) {
        Result r = shell(c.command);
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
    }
}

// A source whose size says 0 but that has content is not copied as empty.
TEST(ToolFiles, CopyRefusesASourceThatCannotBeCopiedBySize) {
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    // Files in /proc report a size of 0 and produce their text only when read, so a copy that went
    // by the size would end as an empty file with status 0.
    Result r = tool("copy /proc/self/status " + shellQuote(target));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vaultclient: copy: cannot copy '/proc/self/status' to '" + target +
                         "': its size is 0 but it has content: it cannot be copied by size\n");
    // The refusal may not leave an empty target behind.
    EXPECT_FALSE(exists(target));
    // An empty file is copied as empty.
    vctest::writeFile(dir.file("empty"), "");
    // Here the size is 0 and a read finds nothing either, so a size of 0 alone is no reason to
    // refuse.
    EXPECT_EQ(tool("copy " + shellQuote(dir.file("empty")) + " " + shellQuote(target)).status, 0);
    EXPECT_EQ(vctest::readFile(target), "");
}

// A new target is created with its final mode (the source's, without set-user-ID and
// set-group-ID, less the umask) and never widened in between.
TEST(ToolFiles, CopyCreatesTheTargetWithItsFinalMode) {
    vctest::TempDir dir;
    const std::string src = dir.file("src");
    vctest::writeFile(src, vctest::randomBytes(100000, 9));
    // The expected mode is source & 0777 & ~umask. For 06755 and 022 the set-ID bits go first,
    // leaving 0755, from which the umask takes nothing; 0666 under 077 becomes 0600.
    struct Case {
        mode_t source;
        const char* umask;
        mode_t target;
    } cases[] = {
        {0600, "022", 0600},
        {06755, "022", 0755},
        {02770, "007", 0770},
        {0666, "077", 0600},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chmod(src.c_str(), c.source), 0);
        // The number is written in decimal (0600 gives "t384"), which still makes a name of its
        // own for each case. The target must be new each time, since an existing one keeps its
        // mode.
        const std::string target = dir.file("t" + std::to_string(c.source));
        Result r = shell(std::string("umask ") + c.umask + " && " + kQuotedTool + " copy " +
                         shellQuote(src) + " " + shellQuote(target));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(modeOf(target), c.target) << std::oct << c.source << " umask " << c.umask;
        EXPECT_EQ(vctest::readFile(target), vctest::readFile(src));
    }
    // The final modes are checked by now; only the look at the single system calls is skipped.
    if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(::chmod(src.c_str(), 0600), 0);
    const std::string target = dir.file("traced"), log = dir.file("calls");
    // Leak detection is switched off because LeakSanitizer does not work in a process that is
    // being traced. -f follows threads and children too, so a change of mode made there is logged
    // as well.
    Result r = shell("umask 022 && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e "
                     "trace=open,openat,creat,chmod,fchmod,fchmodat -o " +
                     shellQuote(log) + " " + kQuotedTool + " copy " + shellQuote(src) + " " +
                     shellQuote(target));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string calls = vctest::readFile(log);
    // Looks for the call that creates the target under its own name and then cuts that call out of
    // the log up to the end of its line, so that the mode is looked for in no other call.
    const std::size_t created = calls.find("\"" + target + "\", O_WRONLY|O_CREAT");
    ASSERT_NE(created, std::string::npos) << calls;
    const std::string call = calls.substr(created, calls.find('\n', created) - created);
    // Opening with a wider mode and narrowing it afterwards would end in the same permissions, but
    // would let others open the file in between. So 0600 has to be in the creating call itself.
    EXPECT_NE(call.find(", 0600)"), std::string::npos) << call;
    // The searched text is also the end of "fchmod(", so one search covers both calls.
    EXPECT_EQ(calls.find("chmod("), std::string::npos) << calls;
}

// copy FILE DIR, copy A B C DIR, and -n that leaves an existing target as it is.
TEST(ToolFiles, CopyIntoADirectoryAndWithoutClobbering) {
    vctest::TempDir dir;
    const std::string into = dir.file("into");
    ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
    std::string sources;
    for (const char* name : {"a", "b", "c"}) {
        vctest::writeFile(dir.file(name), std::string("content of ") + name);
        // Each name brings its own leading blank, so the list can follow "copy" or another
        // argument directly.
        sources += " " + shellQuote(dir.file(name));
    }
    Result one = tool("copy " + shellQuote(dir.file("a")) + " " + shellQuote(into));
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(vctest::readFile(into + "/a"), "content of a");
    // Copies a again over the copy made just before, and takes the directory with a trailing
    // slash.
    Result three = tool("copy" + sources + " " + shellQuote(into + "/"));
    EXPECT_EQ(three.status, 0) << three.err;
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(vctest::readFile(into + "/" + name), std::string("content of ") + name);

    // Several sources need a directory; one missing source fails only itself.
    Result notDir = tool("copy" + sources + " " + shellQuote(dir.file("a")));
    EXPECT_EQ(notDir.status, 1);
    EXPECT_EQ(notDir.err, "vaultclient: copy: target '" + dir.file("a") + "': Not a directory\n");
    EXPECT_EQ(vctest::readFile(dir.file("a")), "content of a");
    vctest::TempDir other;
    // The missing source comes first and c last, so finding c in the folder shows that the tool
    // went on to the end; the single line of errors shows that only one source failed.
    Result partly = tool("copy " + shellQuote(dir.file("missing")) + sources + " " +
                         shellQuote(other.path().string()));
    EXPECT_EQ(partly.status, 1);
    EXPECT_EQ(lineCount(partly.err), 1) << partly.err;
    EXPECT_EQ(vctest::readFile(other.file("c")), "content of c");

    // The content differs from that of the source, so an overwrite would be seen. Leaving the file
    // alone counts as success, hence status 0 below.
    vctest::writeFile(into + "/b", "kept");
    for (const char* flag : {"-n", "--no-clobber"}) {
        Result kept = tool(std::string("copy ") + flag + " " + shellQuote(dir.file("b")) + " " +
                           shellQuote(into));
        EXPECT_EQ(kept.status, 0) << flag << ": " << kept.err;
        EXPECT_EQ(vctest::readFile(into + "/b"), "kept") << flag;
    }
    // With -n a target that does not exist yet is still written.
    Result fresh = tool("copy -n " + shellQuote(dir.file("b")) + " " + shellQuote(into + "/new"));
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(vctest::readFile(into + "/new"), "content of b");
}

// touch, rm and chmod take several paths: each failure is reported, the others done, exit 1.
TEST(ToolFiles, SeveralPathsEachFailureReported) {
    vctest::TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b"), missing = dir.file("missing");
    // touch would simply create a missing file, so its failing case needs a path whose folder is
    // missing.
    const std::string nested = dir.file("missing/x");
    struct Case {
        std::string args, err;
        // Called after the tool has run, to look at what became of the other paths.
        std::function<bool()> done;
    };
    // Puts both files back before each case, since the rm case deletes them. Mode 0600 and the
    // times of 2001 differ from what chmod and touch must leave. The assertions leave only this
    // lambda when they fail, not the test.
    auto fresh = [&] {
        vctest::writeFile(a, "a");
        vctest::writeFile(b, "b");
        ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(b.c_str(), 0600), 0);
        struct utimbuf old {
            1000000000, 1000000000
        };
        ASSERT_EQ(::utime(a.c_str(), &old), 0);
        ASSERT_EQ(::utime(b.c_str(), &old), 0);
    };
    auto touched = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && st.st_mtime > 1000000000;
    };
    // In each command the bad path stands before b, so b is handled only if the failure did not
    // end the run.
    const Case cases[] = {
        {"rm " + a + " " + missing + " " + b,
         "vaultclient: rm: cannot remove '" + missing + "': No such file or directory\n",
         [&] { return !exists(a) && !exists(b); }},
        {"chmod 640 " + a + " " + missing + " " + b,
         "vaultclient: chmod: changing permissions of '" + missing +
             "': No such file or directory\n",
         [&] { return modeOf(a) == 0640 && modeOf(b) == 0640; }},
        {"touch " + a + " " + nested + " " + b + " " + dir.file("new"),
         "vaultclient: touch: cannot touch '" + nested + "': No such file or directory\n",
         [&] { return touched(a) && touched(b) && exists(dir.file("new")); }},
    };
    for (const Case& c : cases) {
        fresh();
        Result r = tool(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_TRUE(c.done()) << c.args;
    }
    // rm -f: a missing file is no error, nor is no file at all.
    fresh();
    std::string forceTwo = "rm -f " + a;
    forceTwo += " ";
    forceTwo += missing;
    // The order matters for the checks after the loop: the first command removes a and passes over
    // the missing file, the second removes b, and the third names no file at all.
    for (const std::string& args : {forceTwo, "rm --force " + b, std::string("rm -f")}) {
        Result r = tool(args);
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(r.err, "") << args;
    }
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    // Without -f, naming no file is a usage error.
    EXPECT_EQ(tool("rm").status, 2);
}

// chmod's symbolic modes, as chmod(1) reads them; the bits set in the umask are left alone when
// no [ugoa] is given.
TEST(ToolFiles, ChmodTakesSymbolicModes) {
    vctest::TempDir dir;
    const std::string f = dir.file("f"), d = dir.file("d");
    vctest::writeFile(f, "x");
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    struct Case {
        // Matters for X, which gives execute permission only to a directory or to a file that
        // already has it for someone: a+X leaves a file of 0600 alone, turns a directory of 0700
        // into 0711, and go+X turns a file of 0700 into 0711.
        bool directory;
        mode_t before;
        // Clauses and the operators within one apply from left to right: u-w+x takes 0600 to 0400
        // and then to 0500. Without a class the umask 022 holds back bits: "=rw" means 0666 less
        // 022, which is 0644.
        const char* mode;
        // o=u copies the owner's bits, so 0640 becomes 0646, and "g=" with nothing after it clears
        // the group's.
        mode_t after;
    } cases[] = {
        {false, 0644, "u+x", 0744},   {false, 0666, "go-w", 0644},
        {false, 0755, "a=r", 0444},   {false, 0600, "u+x,g+r", 0740},
        {false, 0640, "o=u", 0646},   {false, 0644, "+x", 0755}, // umask 022
        {false, 0777, "=rw", 0644},   {false, 0644, "u+s,g+s", 06644},
        {false, 06755, "ug-s", 0755}, {false, 0640, "ug=rw,o=", 0660},
        {false, 0600, "a+X", 0600},   {false, 0700, "go+X", 0711},
        {true, 0700, "a+X", 0711},    {true, 0755, "+t", 01755},
        {false, 0600, "u-w+x", 0500}, {false, 0640, "g=", 0600},
        {false, 0644, "750", 0750},   {false, 0644, "0", 0},
    };
    for (const Case& c : cases) {
        const std::string& path = c.directory ? d : f;
        ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
        Result r =
            shell("umask 022 && " + kQuotedTool + " chmod " + c.mode + " " + shellQuote(path));
        EXPECT_EQ(r.status, 0) << c.mode << ": " << r.err;
        EXPECT_EQ(modeOf(path), c.after)
            << std::oct << c.before << " " << c.mode << ": " << modeOf(path);
    }
    ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
    // An unknown permission, a class without an operator, an unknown class, empty clauses beside a
    // comma, an octal number past 07777, a digit that is not octal, two clauses parted by a blank,
    // and a class to copy from mixed with a permission letter. The quotes keep the one with the
    // blank a single argument.
    for (const char* bad : {"u+q", "u", "x+r", "u+r,", ",u+r", "77777", "8", "u+rw g-w", "+ux"}) {
        Result r = tool("chmod " + shellQuote(bad) + " " + shellQuote(f));
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err.rfind("vaultclient: chmod: invalid mode: '" + std::string(bad) + "'", 0),
                  0u)
            << bad << ": " << r.err;
        // The mode has to be read in full before the file is changed: in "u+r," the first clause
        // is valid, yet nothing of it may be applied.
        EXPECT_EQ(modeOf(f), 0640u) << bad;
    }
}

// touch sets "now" on a file that the user may write but does not own, as the system allows.
TEST(ToolFiles, TouchOfAWritableFileOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the tool as another user needs root";
    vctest::TempDir dir;
    // Lets the other user enter the folder; the file's own mode does not help if the folder cannot
    // be passed.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string f = dir.file("shared");
    vctest::writeFile(f, "kept");
    // Write permission is enough to set both times to "now", but setting them to given values
    // needs the owner. A touch that passed the current time as a value would therefore be refused
    // here.
    ASSERT_EQ(::chmod(f.c_str(), 0666), 0); // root's, writable by all
    struct utimbuf old {
        1000000000, 1000000000
    };
    ASSERT_EQ(::utime(f.c_str(), &old), 0);
    // The supplementary groups are dropped too, so that no group of root's gives access which the
    // user would not have.
    const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    int status = 0;
    run(asNobody + "true", &status);
    if (status != 0) GTEST_SKIP() << "setpriv cannot switch to nobody here";
    // The tool where nobody can reach it (its build may lie in a folder that only its owner may
    // enter): a copy with the libraries of the build that it loads, in bin/ and lib/ as installed.
    const std::string bin = dir.file("bin"), lib = dir.file("lib");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(lib.c_str(), 0755), 0);
    // ldd prints "name => /path (address)", and awk takes the path from such lines. grep leaves
    // out the system's libraries, which any user can load. xargs -r runs no cp when the list is
    // empty, as for a static tool, and -L copies the file behind a link under the name that the
    // loader asks for.
    run("cp " + shellQuote(kTool) + " " + shellQuote(bin) + " && ldd " + shellQuote(kTool) +
            " | awk '$2 == \"=>\" && $3 ~ /^\\// { print $3 }' | grep -v -E '^/(usr/)?lib' |"
            " xargs -r cp -L -t " +
            shellQuote(lib),
        &status);
    ASSERT_EQ(status, 0);
    const std::string copy = bin + "/vaultclient";
    // A trial run first, so that a place where the user cannot start the tool skips the test
    // instead of looking like a failure of touch.
    run(asNobody + "env -u LD_LIBRARY_PATH " + shellQuote(copy) + " --version >/dev/null 2>&1",
        &status);
    if (status != 0)
        GTEST_SKIP() << "nobody cannot run the tool copied to " << bin << " (status " << status
                     << "): a temporary folder that only its owner may enter?";
    const time_t before = ::time(nullptr);
    Result r =
        shell(asNobody + "env -u LD_LIBRARY_PATH " + shellQuote(copy) + " touch " + shellQuote(f));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat st {};
    // Read before the content below, for reading could move the access time.
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before);
    EXPECT_GE(st.st_atime, before);
    EXPECT_EQ(vctest::readFile(f), "kept");
}
