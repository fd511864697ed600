#include "tests/support/TestSupport.h"

#include <sys/stat.h>

using Lines = std::vector<std::string>;

TEST(CopyFile, CopiesInBlocksAndCarriesTimes) {
    vctest::TempDir dir;
    for (std::size_t size : {0, 8, 10, 4096, 100003}) {
        std::string src = dir.file("src"), dst = dir.file("dst");
        std::string data = vctest::randomBytes(size, static_cast<unsigned>(size));
        vctest::writeFile(src, data);
        PRAXIVaultError e;
        e.code = 42;
        ASSERT_EQ(PRAXVaultServices::UTime(src, 1500000000, 1600000000, e), 0);
        vctest::TraceCapture trace;
        EXPECT_EQ(PRAXVaultServices::CopyFile(src, dst, e, 4), 0) << size;
        struct stat st {};
        stat(dst.c_str(), &st);
        EXPECT_EQ(st.st_atime, 1500000000);
        EXPECT_EQ(st.st_mtime, 1600000000);
        EXPECT_EQ(vctest::readFile(dst), data);
        EXPECT_EQ(e.code, 42);
        Lines l = trace.lines();
        EXPECT_EQ(l[0], "PRAXVaultServices::CopyFile(QORUnicodeString, QORUnicodeString)");
        EXPECT_EQ(l[1], "  INFO: Source file to copy: <" + src + ">");
        EXPECT_EQ(l[2], "  INFO: Target file        : <" + dst + ">");
        EXPECT_EQ(l[3], "  INFO: Block Size         : <4>");
        bool warned = std::find(l.begin(), l.end(), "  Warning size <= 0") != l.end();
        EXPECT_EQ(warned, size == 0);
        EXPECT_NE(std::find(l.begin(), l.end(), "  INFO: Target file: <" + src + ">"), l.end());
        EXPECT_EQ(l.back(), "PRAXVaultServices::UTime");
    }
}

TEST(CopyFile, OpenFailuresAndBadBlockSize) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("src"), "abc");
    struct Case {
        std::string src, dst;
        int32_t block;
        std::string line;
    } cases[] = {
        {dir.file("missing"), dir.file("t1"), 4,
         "ERROR: when opening source file: <" + dir.file("missing") + ">"},
        {dir.file("src"), dir.file("no/dir/t"), 4,
         "ERROR: when opening target file: <" + dir.file("no/dir/t") + ">"},
        {dir.file("src"), dir.file("t2"), 0, "ERROR: invalid block size: <0>!!!"},
        {dir.file("src"), dir.file("t3"), -8, "ERROR: invalid block size: <-8>!!!"},
    };
    for (const auto& c : cases) {
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        EXPECT_EQ(PRAXVaultServices::CopyFile(c.src, c.dst, e, c.block), E_FAIL);
        EXPECT_EQ(trace.lines().back(), c.line);
        EXPECT_FALSE(std::filesystem::exists(c.dst));
    }
}

TEST(CopyFile, WriteFaultsGiveWriteFault) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("src"), std::string(100000, 'x'));
    { // the full device
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        EXPECT_EQ(PRAXVaultServices::CopyFile(dir.file("src"), "/dev/full", e, 4096),
                  VAULT_E_WRITEFAULT);
        EXPECT_EQ(trace.lines().back(), "  ERROR: CopyFile failed: <VAULT_E_WRITEFAULT>!!!");
    }
    { // a file-size limit: the target keeps what was written before the fault
        PRAXIVaultError e;
        int32_t r;
        {
            vctest::FileSizeLimit limit(40000);
            r = PRAXVaultServices::CopyFile(dir.file("src"), dir.file("dst"), e, 10000);
        }
        EXPECT_EQ(r, VAULT_E_WRITEFAULT);
        std::string written = vctest::readFile(dir.file("dst"));
        EXPECT_LE(written.size(), 40000u);
        EXPECT_EQ(written, std::string(written.size(), 'x'));
    }
}

TEST(CopyFile, StreamCopyClosesBothAndChecksTheCount) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("src"), "0123456789");
    PRAXIVaultError e;
    {
        std::ifstream in(dir.file("src"), std::ios::binary);
        std::ofstream out(dir.file("dst"), std::ios::binary);
        EXPECT_EQ(PRAXVaultServices::CopyFile(&in, &out, 10, e, 3), 0);
        EXPECT_FALSE(in.is_open());
        EXPECT_FALSE(out.is_open());
        EXPECT_EQ(vctest::readFile(dir.file("dst")), "0123456789");
    }
    { // fewer bytes than counted: only what was read is written, and the copy fails
        vctest::TraceCapture trace;
        std::ifstream in(dir.file("src"), std::ios::binary);
        std::ofstream out(dir.file("dst"), std::ios::binary);
        EXPECT_EQ(PRAXVaultServices::CopyFile(&in, &out, 25, e, 4), VAULT_E_ERROR);
        EXPECT_FALSE(in.is_open());
        EXPECT_FALSE(out.is_open());
        EXPECT_EQ(vctest::readFile(dir.file("dst")), "0123456789");
        EXPECT_EQ(trace.lines().back(),
                  "  ERROR: CopyFile failed: source ended early <VAULT_E_ERROR>!!!");
    }
    {
        vctest::TraceCapture trace;
        std::ofstream out(dir.file("dst2"), std::ios::binary);
        EXPECT_EQ(PRAXVaultServices::CopyFile(nullptr, &out, 1, e, 4), E_FAIL);
        EXPECT_TRUE(out.is_open()); // not touched
        EXPECT_EQ(trace.lines(),
                  Lines{"PRAXVaultServices::CopyFile(ifstream, ofstream, unsigned long)"});
    }
}
