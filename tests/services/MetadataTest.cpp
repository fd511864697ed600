/*
 * Checks the single-file operations: size, times, touch, mode, removal and free space. Each test
 * compares the result, the output arguments and often the exact trace with what stat, statvfs or
 * the file itself show. The operations differ in whether a failure fills the error record, so
 * records are preset where they must stay as they are. Every test has its own temporary directory,
 * and a path missing from it serves as the failing case.
 */
#include "tests/support/TestSupport.h"

#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using Lines = std::vector<std::string>;

namespace {
std::string errnoText(int n) {
    return "errno =" + std::to_string(n) + " " + std::strerror(n);
}
// The two lines FileErrorMsg adds to the trace whenever another operation asks it for the error
// text.
Lines fileErrorLines(int n) {
    return {"PRAXVaultServices::FileErrorMsg()", "  INFO: errno: <" + std::to_string(n) + ">"};
}
Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace

TEST(GetFileSize, SizeOrZeroWithFailure) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("five"), "12345");
    PRAXIVaultError e;
    e.code = 3;
    // A value that is neither right nor zero, so the checks show that the call really wrote the
    // size.
    uint32_t size = 99;
    vctest::TraceCapture trace;
    EXPECT_EQ(PRAXVaultServices::GetFileSize(dir.file("five"), size, e), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(trace.lines(),
              (Lines{"PRAXVaultServices::GetFileSize(QORUnicodeString, unsigned long)",
                     "  INFO: Target file: <" + dir.file("five") + ">"}));
    trace.clear();
    EXPECT_EQ(PRAXVaultServices::GetFileSize(dir.file("none"), size, e), E_FAIL);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(trace.lines().back(), "ERROR: QORGetFileInfo failed!!!");
    // A missing file is reported through the result and the trace only; the record still holds its
    // preset code.
    EXPECT_EQ(e.code, 3);
}

// Past 4 GiB the 32-bit size cannot hold the length: the 32-bit form fails and names the size,
// the 64-bit form reports it.
TEST(GetFileSize, FilesOfFourGibibytesNeedTheWideSize) {
    vctest::TempDir dir;
    std::string big = dir.file("big");
    // The largest length that 32 bits can hold, and one past the range whose low 32 bits would
    // read as a believable 10.
    for (uint64_t bytes : {uint64_t{0xFFFFFFFF}, (uint64_t{1} << 32) + 10}) {
        int status = -1;
        vctest::run("truncate -s " + std::to_string(bytes) + " " + vctest::shellQuote(big),
                    &status);
        ASSERT_EQ(status, 0);
        const bool fits = bytes <= 0xFFFFFFFF;
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        uint32_t size = 99;
        EXPECT_EQ(PRAXVaultServices::GetFileSize(big, size, e), fits ? 0 : E_FAIL);
        // A size that does not fit is given as 0, not as its low bits.
        EXPECT_EQ(size, fits ? static_cast<uint32_t>(bytes) : 0u);
        if (!fits) {
            std::string line = "ERROR: GetFileSize: file too large for a 32-bit size: <" +
                               std::to_string(bytes) + "> bytes!!!";
            EXPECT_EQ(trace.lines().back(), line);
            EXPECT_EQ(e.code, E_FAIL);
            EXPECT_EQ(e.message.str(), line);
        }
        trace.clear();
        uint64_t wide = 99;
        // The type of the size argument picks the overload; the trace is the same for both widths.
        EXPECT_EQ(PRAXVaultServices::GetFileSize(big, wide, e), 0);
        EXPECT_EQ(wide, bytes);
        EXPECT_EQ(trace.lines(),
                  (Lines{"PRAXVaultServices::GetFileSize(QORUnicodeString, unsigned long)",
                         "  INFO: Target file: <" + big + ">"}));
    }
    uint64_t wide = 99;
    PRAXIVaultError e;
    EXPECT_EQ(PRAXVaultServices::GetFileSize(dir.file("none"), wide, e), E_FAIL);
    EXPECT_EQ(wide, 0u);
}

TEST(FileTimes, ReadSetAndFailures) {
    vctest::TempDir dir;
    std::string f = dir.file("t");
    vctest::writeFile(f, "x");
    PRAXIVaultError e;
    {
        vctest::TraceCapture trace;
        // The access time of -1 stands for "same as the modification time", which is why both read
        // 1600000000 below.
        EXPECT_EQ(PRAXVaultServices::UTime(f, -1, 1600000000, e), 0);
        EXPECT_EQ(trace.lines(), Lines{"PRAXVaultServices::UTime"});
    }
    int32_t a = 1, m = 1, c = 1;
    EXPECT_EQ(PRAXVaultServices::FileTimeInfo(f, a, m, c, e), 0);
    EXPECT_EQ(a, 1600000000);
    EXPECT_EQ(m, 1600000000);
    struct stat st {};
    stat(f.c_str(), &st);
    // The system sets the change time itself, so it has no fixed value and is compared with what
    // stat reports.
    EXPECT_EQ(c, static_cast<int32_t>(st.st_ctime));
    EXPECT_EQ(PRAXVaultServices::UTime(f, 1500000000, 1600000001, e), 0);
    PRAXVaultServices::FileTimeInfo(f, a, m, c, e);
    EXPECT_EQ(a, 1500000000);
    EXPECT_EQ(m, 1600000001);
    // Only a negative access time takes the modification time: 0 is the epoch.
    EXPECT_EQ(PRAXVaultServices::UTime(f, 0, 1600000002, e), 0);
    stat(f.c_str(), &st);
    EXPECT_EQ(st.st_atime, 0);
    EXPECT_EQ(st.st_mtime, 1600000002);
    // A negative 32-bit time is widened with its sign.
    EXPECT_EQ(PRAXVaultServices::UTime(f, -5, -5, e), 0);
    stat(f.c_str(), &st);
    // Widened without its sign, -5 would turn into 4294967291, a date far in the future.
    EXPECT_EQ(st.st_mtime, -5);

    // The trace spreads a failure over two lines, while the record joins the same facts into one
    // message. The errno value 2 is ENOENT, for the missing file.
    struct Failure {
        bool stat;
        Lines lines;
        std::string message;
    } failures[] = {
        {true,
         {"PRAXVaultServices::FileTimeInfo", "ERROR: stat failed!!!", "       errno value: <2>"},
         "ERROR: stat failed: errno value: <2>"},
        {false,
         {"PRAXVaultServices::UTime", "ERROR: utime failed!!!", "       errno value: <2>"},
         "ERROR: utime failed: errno value: <2>"},
    };
    for (const auto& fl : failures) {
        vctest::TraceCapture trace;
        PRAXIVaultError err;
        // Preset so that the sum below can tell zeroed outputs from untouched ones, which would
        // add up to 21.
        a = m = c = 7;
        int32_t r = fl.stat ? PRAXVaultServices::FileTimeInfo(dir.file("missing"), a, m, c, err)
                            : PRAXVaultServices::UTime(dir.file("missing"), 1, 1, err);
        EXPECT_EQ(r, E_FAIL);
        EXPECT_EQ(err.code, E_FAIL);
        EXPECT_EQ(err.message.str(), fl.message);
        EXPECT_EQ(trace.lines(), fl.lines);
        if (fl.stat) {
            EXPECT_EQ(a + m + c, 0);
        }
    }
}

TEST(TouchFile, CreatesTruncatesAndFails) {
    vctest::TempDir dir;
    PRAXIVaultError e;
    vctest::writeFile(dir.file("full"), "content");
    EXPECT_EQ(PRAXVaultServices::TouchFile(dir.file("full"), e), 0);
    // Unlike the touch command, this empties a file that already exists.
    EXPECT_EQ(vctest::readFile(dir.file("full")), "");
    EXPECT_EQ(PRAXVaultServices::TouchFile(dir.file("new"), e), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("new")));

    vctest::TraceCapture trace;
    // The parent folders do not exist, so the open fails with ENOENT, errno 2.
    std::string bad = dir.file("no/such/f");
    EXPECT_EQ(PRAXVaultServices::TouchFile(bad, e), E_FAIL);
    EXPECT_EQ(e.message.str(), "PRAXVaultServices::CheckFileWrite failed: <" + errnoText(2) + ">");
    Lines expected{"PRAXVaultServices::TouchFile(QORUnicodeString)",
                   "  INFO: File to touch: <" + bad + ">",
                   "PRAXVaultServices::CheckFileWrite(const QORUnicodeStringt&, ofstream, int)",
                   "ERROR: FileOut.open failed!!!"};
    expected = concat(expected, fileErrorLines(2));
    expected.push_back("ERROR: message: <" + errnoText(2) + ">");
    // The error text is fetched twice, once for the failed open and once for the closing line
    // about the touch. The second still shows 2 because FileErrorMsg keeps errno as it was.
    expected = concat(expected, fileErrorLines(2));
    expected.push_back("ERROR: <" + errnoText(2) + "> when touch file <" + bad + ">");
    EXPECT_EQ(trace.lines(), expected);
}

TEST(ChangeModAndRemove, SetModeOrRemoveAndTraceFailuresWithoutTheRecord) {
    vctest::TempDir dir;
    std::string f = dir.file("f");
    vctest::writeFile(f, "x");
    PRAXIVaultError e;
    e.code = 5;
    {
        vctest::TraceCapture trace;
        EXPECT_EQ(PRAXVaultServices::ChangeMod(f, 0640, e), 0);
        struct stat st {};
        stat(f.c_str(), &st);
        // The mask removes the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(trace.lines(),
                  (Lines{"PRAXVaultServices::ChangeMod(QORUnicodeString, int)",
                         "  INFO: File to change mode: <" + f + ">", "  INFO: chmod OK."}));
    }
    {
        vctest::TraceCapture trace;
        EXPECT_EQ(PRAXVaultServices::ChangeMod(dir.file("none"), 0600, e), E_FAIL);
        EXPECT_EQ(trace.lines().back(), "ERROR: QORFileAccess failed!!!");
        // The missing file is caught by the access check: the two opening lines and the error are
        // all, with no line for chmod.
        EXPECT_EQ(trace.lines().size(), 3u);
    }
    {
        vctest::TraceCapture trace;
        EXPECT_EQ(PRAXVaultServices::RemoveFile(f, e), 0);
        EXPECT_FALSE(std::filesystem::exists(f));
        EXPECT_EQ(trace.lines().back(), "  INFO: File: <" + f + "> removed");
    }
    for (int i = 0; i < 2; ++i) { // the second removal fails the same way
        vctest::TraceCapture trace;
        EXPECT_EQ(PRAXVaultServices::RemoveFile(f, e), E_FAIL);
        Lines expected{"PRAXVaultServices::RemoveFile(QORUnicodeString)",
                       "  INFO: File to remove: <" + f + ">"};
        expected = concat(expected, fileErrorLines(2));
        expected.push_back("ERROR: <" + errnoText(2) + "> when removing file <" + f + ">");
        EXPECT_EQ(trace.lines(), expected);
    }
    EXPECT_EQ(e.code, 5); // neither writes the record
}

// The path names a file that may not exist yet, so the space is looked up for the directory part:
// the text before the last slash, or the current directory for a bare name.
TEST(GetstatvfsInfos, FreeSpaceOfTheHoldingDirectory) {
    vctest::TempDir dir;
    struct statvfs vfs {};
    statvfs(dir.path().c_str(), &vfs);
    // Available blocks times the block size, in KiB: 1000 blocks of 4096 bytes would give 4000.
    uint64_t expectKiB = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize / 1024;
    for (const std::string& p : {dir.file("file-not-needed"), dir.path().string() + "/"}) {
        uint32_t a = 9, b = 9, freeKiB = 0;
        vctest::TraceCapture trace;
        EXPECT_EQ(PRAXVaultServices::GetstatvfsInfos(p, a, b, freeKiB), 0);
        EXPECT_EQ(a, 0u);
        EXPECT_EQ(b, 0u);
        // Other programs may use the disk between the two readings, so a difference of up to 64
        // MiB passes. The expected value is cut to 32 bits because the result is 32 bits wide.
        EXPECT_NEAR(static_cast<double>(freeKiB),
                    static_cast<double>(static_cast<uint32_t>(expectKiB)), 1024.0 * 64);
        EXPECT_TRUE(trace.lines().empty());
    }
    uint32_t a = 0, b = 0, freeKiB = 0;
    EXPECT_EQ(PRAXVaultServices::GetstatvfsInfos("bare-name", a, b, freeKiB), 0); // current dir
    EXPECT_EQ(PRAXVaultServices::GetstatvfsInfos(dir.file("missing/dir/f"), a, b, freeKiB), E_FAIL);
    EXPECT_EQ(freeKiB, 0u);
    // A directory name of 5000 characters is longer than the system accepts, so the call has to
    // fail cleanly with E_FAIL.
    EXPECT_EQ(PRAXVaultServices::GetstatvfsInfos(std::string(5000, 'a') + "/f", a, b, freeKiB),
              E_FAIL);
}
