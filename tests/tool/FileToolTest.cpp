// vaultclient copy and the file subcommands, run as a user runs them: on real files.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

TEST(Tool, FiltersAndFileServices) {
    Result hex = tool("hex encode", std::string("\x00\xAB\xFF", 3));
    EXPECT_EQ(hex.out, "00ABFF\n");
    Result back = tool("hex decode", "00abff\n");
    EXPECT_EQ(back.out, std::string("\x00\xAB\xFF", 3));
    EXPECT_EQ(tool("hex decode", "0G").status, 1);
    Result s = tool("scramble --key KY", "abc\n");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(tool("unscramble --key KY", s.out).out, "abc\n");

    vctest::TempDir dir;
    vctest::writeFile(dir.file("src"), "hello");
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
    Result rm = tool("rm " + shellQuote(dir.file("dst")));
    EXPECT_EQ(rm.status, 1);
    EXPECT_NE(rm.err.find("No such file"), std::string::npos);
    Result df = tool("df " + shellQuote(dir.file("x")));
    EXPECT_EQ(df.status, 0);
    EXPECT_NE(df.out.find("KiB free"), std::string::npos);
}

TEST(ToolInput, SizesTakeSuffixesAndNameTheirRange) {
    vctest::TempDir dir;
    std::string data = vctest::randomBytes(5000, 2);
    vctest::writeFile(dir.file("src"), data);
    for (const char* size : {"1M", "64K", "1KiB", "3", "1G", "2MiB"}) {
        vctest::TempDir out;
        Result r = tool("copy " + shellQuote(dir.file("src")) + " " + shellQuote(out.file("d")) +
                        " --block-size " + size);
        EXPECT_EQ(r.status, 0) << size << ": " << r.err;
        EXPECT_TRUE(vctest::readFile(out.file("d")) == data) << size;
    }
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
        Result r = tool("copy " + shellQuote(dir.file("src")) + " " +
                        shellQuote(dir.file("never")) + " --block-size=" + c.size);
        EXPECT_EQ(r.status, 2) << c.size;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.size << ": " << r.err;
        EXPECT_LT(r.err.size(), 200u) << r.err;
    }
}

TEST(ToolFiles, TouchSetsTimesKeepingContentAndTruncateEmpties) {
    vctest::TempDir dir;
    const std::string f = dir.file("f");
    vctest::writeFile(f, "precious");
    struct utimbuf old {
        1000000000, 1000000000
    };
    ASSERT_EQ(::utime(f.c_str(), &old), 0);
    time_t before = ::time(nullptr);
    EXPECT_EQ(tool("touch " + shellQuote(f)).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(vctest::readFile(f), "precious");
    EXPECT_GE(st.st_mtime, before);
    EXPECT_GE(st.st_atime, before);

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
    EXPECT_EQ(::stat(dir.file("sub").c_str(), &st), 0);

    // /dev/shm is a file system of its own, unlike /dev that holds it.
    struct stat shm {
    }, dev{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat("/dev", &dev) != 0 || shm.st_dev == dev.st_dev)
        GTEST_SKIP() << "no /dev/shm file system of its own here";
    for (const char* path : {"/dev/shm", "/dev/shm/"}) {
        std::string expect = run("df -k --output=avail /dev/shm | tail -1 | tr -d ' '");
        Result df = tool(std::string("df ") + path);
        EXPECT_EQ(df.status, 0) << df.err;
        EXPECT_EQ(df.out, expect.substr(0, expect.find('\n')) + " KiB free\n") << path;
    }
}

TEST(ToolFiles, CopyKeepsTheModeOfANewTargetAndRefusesToCopyAFileOntoItself) {
    vctest::TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    vctest::writeFile(a, "content of a");
    ASSERT_EQ(::chmod(a.c_str(), 0750), 0);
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

    ASSERT_EQ(::link(a.c_str(), dir.file("hard").c_str()), 0);
    for (const std::string& other : {a, dir.path().string() + "/./a", dir.file("hard")}) {
        Result same = tool("copy " + shellQuote(a) + " " + shellQuote(other));
        EXPECT_EQ(same.status, 1) << other;
        EXPECT_EQ(same.err,
                  "vaultclient: copy: '" + a + "' and '" + other + "' are the same file\n");
        EXPECT_EQ(vctest::readFile(a), "content of a");
    }
}
