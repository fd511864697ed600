#include "tests/support/TestSupport.h"

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

using Lines = std::vector<std::string>;

TEST(CopyFile, CopiesInBlocksAndCarriesTimes) {
    vctest::TempDir dir;
    // With blocks of 4 bytes the sizes cover an empty file, an exact multiple (8), a short last
    // block (10 is 4 + 4 + 2) and many blocks with a rest of 3 (100003).
    for (std::size_t size : {0, 8, 10, 4096, 100003}) {
        std::string src = dir.file("src"), dst = dir.file("dst");
        std::string data = vctest::randomBytes(size, static_cast<unsigned>(size));
        vctest::writeFile(src, data);
        PRAXIVaultError e;
        // A successful copy must leave the caller's record alone, so the code is preset and looked
        // at again afterwards.
        e.code = 42;
        // Set before the capture starts, so that this call's own trace line does not get in front
        // of the copy's lines.
        ASSERT_EQ(PRAXVaultServices::UTime(src, 1500000000, 1600000000, e), 0);
        vctest::TraceCapture trace;
        EXPECT_EQ(PRAXVaultServices::CopyFile(src, dst, e, 4), 0) << size;
        struct stat st {};
        // The times are taken before readFile opens the target, since reading a file may move its
        // access time.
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
        // This line comes from the size query, which calls whatever file it measures the target;
        // here that is the source.
        EXPECT_NE(std::find(l.begin(), l.end(), "  INFO: Target file: <" + src + ">"), l.end());
        EXPECT_EQ(l.back(), "PRAXVaultServices::UTime");
    }
}

// The whole trace of a copy, line for line: the copy's own lines and those of the operations
// it calls, nothing else.
TEST(CopyFile, TraceIsLineForLine) {
    vctest::TempDir dir;
    std::string src = dir.file("src"), dst = dir.file("dst");
    for (std::size_t size : {10, 0}) {
        vctest::writeFile(src, std::string(size, 'x'));
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        ASSERT_EQ(PRAXVaultServices::CopyFile(src, dst, e, 4), 0);
        Lines want = {"PRAXVaultServices::CopyFile(QORUnicodeString, QORUnicodeString)",
                      "  INFO: Source file to copy: <" + src + ">",
                      "  INFO: Target file        : <" + dst + ">",
                      "  INFO: Block Size         : <4>",
                      "PRAXVaultServices::CheckFileRead(const QORUnicodeStringt&, ifstream&)",
                      "  QORGetFileInfo OK",
                      "  FileIn.open OK"};
        // The warning for an empty source falls between opening the source and opening the target,
        // so its place in the list matters as much as its text.
        if (size == 0) want.emplace_back("  Warning size <= 0");
        for (const char* line : {"PRAXVaultServices::CheckFileWrite(const QORUnicodeStringt&, "
                                 "ofstream, int)",
                                 "  FileOut.open OK",
                                 "PRAXVaultServices::GetFileSize(QORUnicodeString, unsigned long)"})
            want.emplace_back(line);
        want.push_back("  INFO: Target file: <" + src + ">");
        // The times are read before the data is copied, because reading the source may change its
        // access time. They are applied after the copy, because writing the target would set a new
        // modification time.
        for (const char* line : {"PRAXVaultServices::FileTimeInfo",
                                 "PRAXVaultServices::CopyFile(ifstream, ofstream, unsigned long)",
                                 "PRAXVaultServices::UTime"})
            want.emplace_back(line);
        EXPECT_EQ(trace.lines(), want) << size;
    }
}

TEST(CopyFile, OpenFailuresAndBadBlockSize) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("src"), "abc");
    // Each case gives the last trace line expected. The sources of the last two can be read, so it
    // is the block size alone that stops them.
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
        // No failure here may leave a target behind, not even an empty one: a bad block size has
        // to be noticed before the target is opened.
        EXPECT_FALSE(std::filesystem::exists(c.dst));
    }
}

TEST(CopyFile, WriteFaultsGiveWriteFault) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("src"), std::string(100000, 'x'));
    { // the full device
        // Writes to /dev/full fail as if the disk had no space left, so no real disk has to be
        // filled.
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        EXPECT_EQ(PRAXVaultServices::CopyFile(dir.file("src"), "/dev/full", e, 4096),
                  VAULT_E_WRITEFAULT);
        EXPECT_EQ(trace.lines().back(), "  ERROR: CopyFile failed: <VAULT_E_WRITEFAULT>!!!");
    }
    { // a file-size limit: the target keeps what was written before the fault
        PRAXIVaultError e;
        // Declared outside the inner block so that the result can be checked once the limit object
        // is gone and no longer affects other writes.
        int32_t r;
        {
            vctest::FileSizeLimit limit(40000);
            r = PRAXVaultServices::CopyFile(dir.file("src"), dir.file("dst"), e, 10000);
        }
        EXPECT_EQ(r, VAULT_E_WRITEFAULT);
        std::string written = vctest::readFile(dir.file("dst"));
        // Blocks of 10000 bytes reach the limit of 40000 after four. Just the upper bound is
        // checked, together with the content being an unbroken run of the source's bytes.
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
    // Fewer bytes than counted, the source ending blocks before the count's end or inside its
    // last block: only what was read is written, and the copy fails.
    for (uint32_t count : {25u, 12u}) {
        vctest::TraceCapture trace;
        std::ifstream in(dir.file("src"), std::ios::binary);
        std::ofstream out(dir.file("dst"), std::ios::binary);
        EXPECT_EQ(PRAXVaultServices::CopyFile(&in, &out, count, e, 4), VAULT_E_ERROR) << count;
        EXPECT_FALSE(in.is_open());
        EXPECT_FALSE(out.is_open());
        EXPECT_EQ(vctest::readFile(dir.file("dst")), "0123456789") << count;
        ASSERT_FALSE(trace.lines().empty()) << count;
        EXPECT_EQ(trace.lines().back(),
                  "  ERROR: CopyFile failed: source ended early <VAULT_E_ERROR>!!!")
            << count;
    }
    {
        vctest::TraceCapture trace;
        std::ofstream out(dir.file("dst2"), std::ios::binary);
        EXPECT_EQ(PRAXVaultServices::CopyFile(nullptr, &out, 1, e, 4), E_FAIL);
        EXPECT_TRUE(out.is_open()); // not touched
        EXPECT_EQ(trace.lines(),
                  Lines{"PRAXVaultServices::CopyFile(ifstream, ofstream, unsigned long)"});
    }
    { // a null output: the input stays open where it was
        vctest::TraceCapture trace;
        std::ifstream in(dir.file("src"), std::ios::binary);
        in.seekg(2);
        EXPECT_EQ(PRAXVaultServices::CopyFile(&in, nullptr, 10, e, 4), E_FAIL);
        EXPECT_TRUE(in.is_open());
        EXPECT_TRUE(in.good());
        EXPECT_EQ(in.tellg(), 2);
        EXPECT_EQ(in.get(), '2');
        EXPECT_EQ(trace.lines(),
                  Lines{"PRAXVaultServices::CopyFile(ifstream, ofstream, unsigned long)"});
    }
}

// Opening the target truncates it, so a target that is the source under any name is refused
// before it is opened, and the file keeps its content.
TEST(CopyFile, RefusesATargetThatIsTheSource) {
    vctest::TempDir dir;
    std::string src = dir.file("a");
    std::string content = vctest::randomBytes(5000, 7);
    vctest::writeFile(src, content);
    // The folder has to exist, or the name x/../a below could not be resolved.
    std::filesystem::create_directory(dir.file("x"));
    std::filesystem::create_symlink(src, dir.file("symlink"));
    std::filesystem::create_hard_link(src, dir.file("hardlink"));
    // Comparing path texts would miss most of these names. The hard link is the hardest case, as
    // neither its path nor a resolved link leads back to the first name; only the identity of the
    // file itself does.
    std::string names[] = {src, dir.file("./a"), dir.file("x/../a"), dir.file("symlink"),
                           dir.file("hardlink")};
    for (const std::string& target : names) {
        // Each name is tried as the target of the plain source and as the target of itself, so an
        // alias on both sides is refused as well.
        for (const std::string& source : {src, target}) {
            vctest::TraceCapture trace;
            PRAXIVaultError e;
            EXPECT_EQ(PRAXVaultServices::CopyFile(source, target, e, 1024), E_FAIL) << target;
            std::string line =
                "ERROR: CopyFile: source and target are the same file: <" + target + ">!!!";
            EXPECT_EQ(trace.lines().back(), line);
            EXPECT_EQ(e.code, E_FAIL);
            EXPECT_EQ(e.message.str(), line);
            // The content is the real proof: had the target been opened before the refusal, the
            // source would now be empty.
            EXPECT_EQ(vctest::readFile(src), content) << target;
        }
    }
    // A target that does not exist yet is never the source.
    PRAXIVaultError e;
    // A symbolic link is a valid source; the copy holds the content of the file it points to.
    EXPECT_EQ(PRAXVaultServices::CopyFile(dir.file("symlink"), dir.file("new"), e, 1024), 0);
    EXPECT_EQ(vctest::readFile(dir.file("new")), content);
}

// IsSameFile: the same device and inode, whatever the spelling or the link; nothing traced.
TEST(CopyFile, IsSameFileTellsOneFileUnderAnyNameFromAnother) {
    vctest::TempDir dir;
    const std::string a = dir.file("a");
    vctest::writeFile(a, "a");
    vctest::writeFile(dir.file("b"), "a");
    std::filesystem::create_directory(dir.file("x"));
    std::filesystem::create_symlink(a, dir.file("symlink"));
    std::filesystem::create_hard_link(a, dir.file("hardlink"));
    std::filesystem::create_symlink(dir.file("missing"), dir.file("dangling"));
    struct Case {
        std::string other;
        bool same;
    } cases[] = {
        {a, true},
        {dir.file("./a"), true},
        {dir.file("x/../a"), true},
        {dir.file("symlink"), true},
        {dir.file("hardlink"), true},
        {dir.file("b"), false},
        {dir.file("missing"), false},
        {dir.file("dangling"), false},
        {dir.path().string(), false},
    };
    for (const Case& c : cases) {
        vctest::TraceCapture trace;
        EXPECT_EQ(PRAXVaultServices::IsSameFile(a.c_str(), c.other.c_str()), c.same) << c.other;
        EXPECT_EQ(PRAXVaultServices::IsSameFile(c.other.c_str(), a.c_str()), c.same) << c.other;
        EXPECT_TRUE(trace.lines().empty()) << c.other;
    }
}

// A directory, a FIFO or a device has no size to copy by: refused before the target is opened,
// so an existing target keeps its content.
TEST(CopyFile, RefusesSourcesThatAreNotRegularFiles) {
    vctest::TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    // Opening a FIFO for reading waits until someone opens it for writing, so a copy that opened
    // this source would hang instead of failing.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const std::string& source :
         {dir.file("folder"), dir.file("fifo"), std::string("/dev/zero")}) {
        std::string target = dir.file("target");
        // Written again for every source, so that each refusal is checked against a target with
        // known content.
        vctest::writeFile(target, "keep me");
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        EXPECT_EQ(PRAXVaultServices::CopyFile(source, target, e, 1024), E_FAIL) << source;
        std::string line = "ERROR: CopyFile: source is not a regular file: <" + source + ">!!!";
        EXPECT_EQ(trace.lines().back(), line);
        EXPECT_EQ(e.code, E_FAIL);
        EXPECT_EQ(e.message.str(), line);
        EXPECT_EQ(vctest::readFile(target), "keep me") << source;
    }
}

// A file past the 32-bit size copies whole: same size, same cksum, and the usual trace.
TEST(CopyFile, CopiesFilesOfFourGibibytesAndMore) {
    vctest::TempDir dir;
    std::string src = dir.file("big"), dst = dir.file("copy");
    // The low 32 bits of this size are just 10, so a size cut to 32 bits anywhere on the way would
    // give a copy of 10 bytes.
    const uint64_t size = (uint64_t{1} << 32) + 10;
    // The copy is written whole (4 GiB): without the room for it the test shows as skipped.
    const auto room = std::filesystem::space(dir.path()).available;
    // The size plus a spare GiB comes to about 5 GiB. The source adds little to that, because
    // truncate makes it a sparse file.
    if (room < size + (uint64_t{1} << 30))
        GTEST_SKIP() << "needs 5 GiB free in " << dir.path() << ", has " << (room >> 20) << " MiB";
    int status = -1;
    vctest::run("truncate -s " + std::to_string(size) + " " + vctest::shellQuote(src), &status);
    ASSERT_EQ(status, 0);
    { // content at the start, across the 4 GiB mark and at the end
        // Opened for reading and writing together, since opening for output alone would cut the
        // file back to nothing.
        std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
        f.write("head", 4);
        // Three bytes before the mark: "acr" lies below 4 GiB and "oss" above it.
        f.seekp(static_cast<std::streamoff>((uint64_t{1} << 32) - 3));
        f.write("across", 6);
        f.seekp(static_cast<std::streamoff>(size - 3));
        f.write("end", 3);
        ASSERT_TRUE(f.good());
    }
    vctest::TraceCapture trace;
    PRAXIVaultError e;
    // Blocks of 1 MiB: 4096 full ones and a last one of 10 bytes.
    EXPECT_EQ(PRAXVaultServices::CopyFile(src, dst, e, 1 << 20), 0);
    EXPECT_EQ(std::filesystem::file_size(dst), size);
    Lines l = trace.lines(); // the usual lines: no line of its own for the size
    // The same 14 lines that TraceIsLineForLine lists for a source that is not empty.
    EXPECT_EQ(l.size(), 14u);
    EXPECT_EQ(std::count_if(l.begin(), l.end(),
                            [&](const std::string& x) {
                                return x.find(std::to_string(size)) != std::string::npos;
                            }),
              0);
    // Fed through standard input, cksum prints no file name, so the two outputs can be compared as
    // they are.
    std::string want = vctest::run("cksum < " + vctest::shellQuote(src));
    EXPECT_EQ(vctest::run("cksum < " + vctest::shellQuote(dst)), want);
    // Guards the comparison above: two failed commands with empty output would also be equal, but
    // they would not name the length.
    EXPECT_NE(want.find(std::to_string(size)), std::string::npos) << want;
}
