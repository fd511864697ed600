/*
 * Runs PRAXVaultServices::CheckFileRead and CheckFileWrite on real files in a temporary folder and
 * compares the result code, the trace and the error object with what each situation should give.
 * The helpers in the unnamed namespace build the trace expected after a failed open, so a case has
 * to name just the stream and the errno. Blocks that check the trace create their own TraceCapture
 * before the call, which keeps the lines of one case out of the next.
 */
#include "tests/support/TestSupport.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using Lines = std::vector<std::string>;

namespace {
// The system's own text is used instead of a fixed one, so the expectation follows the C library;
// for ENOENT on Linux it gives "errno =2 No such file or directory".
std::string errnoText(int n) {
    return "errno =" + std::to_string(n) + " " + std::strerror(n);
}
// Builds the lines in the order they must appear, since the tests compare whole traces. The read
// check looks at the file info before it opens, so readSide adds one line after the banner: six
// lines for a read, five for a write.
Lines failedOpen(const char* banner, const char* stream, int n, bool readSide) {
    Lines l{banner};
    if (readSide) l.push_back("  QORGetFileInfo OK");
    l.push_back(std::string("ERROR: ") + stream + ".open failed!!!");
    l.push_back("PRAXVaultServices::FileErrorMsg()");
    l.push_back("  INFO: errno: <" + std::to_string(n) + ">");
    l.push_back("ERROR: message: <" + errnoText(n) + ">");
    return l;
}
const char* kRead = "PRAXVaultServices::CheckFileRead(const QORUnicodeStringt&, ifstream&)";
// Has no & after ofstream, unlike the read banner; the comparison is exact, so the spelling must
// stay as it is traced.
const char* kWrite = "PRAXVaultServices::CheckFileWrite(const QORUnicodeStringt&, ofstream)";
const char* kWrite3 = "PRAXVaultServices::CheckFileWrite(const QORUnicodeStringt&, ofstream, int)";
} // namespace

TEST(CheckFileRead, OpensFilesWarnsOnEmptyAndReportsMissingOrUnopenable) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("empty"), "");
    vctest::writeFile(dir.file("data"), "12345");
    std::string socketPath = dir.file("sock");
    // The descriptor stays open until the end of the test, after the socket case has run.
    int fd = vctest::bindUnixSocket(socketPath); // exists, but no one can open it, root neither
    struct Case {
        std::string path;
        int32_t result;
        Lines lines;
        bool recorded;
    } cases[] = {
        {dir.file("missing"), E_FAIL, {kRead}, false},
        {dir.file("empty"),
         0,
         {kRead, "  QORGetFileInfo OK", "  FileIn.open OK", "  Warning size <= 0"},
         false},
        {dir.file("data"), 0, {kRead, "  QORGetFileInfo OK", "  FileIn.open OK"}, false},
    };
    for (const auto& c : cases) {
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        // A marker value: were the call to write to the error object, the 77 would be gone. A
        // missing file leaves it too, because that case ends at the file info step, before any
        // open.
        e.code = 77;
        std::ifstream in;
        EXPECT_EQ(PRAXVaultServices::CheckFileRead(c.path, in, e), c.result) << c.path;
        EXPECT_EQ(trace.lines(), c.lines) << c.path;
        EXPECT_EQ(e.code, 77); // untouched unless the open fails
        EXPECT_EQ(in.is_open(), c.result == 0);
    }
    {
        // The socket passes the file info step and fails in the open itself with ENXIO, so this
        // case reaches the branch that fills in the code and the message.
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        std::ifstream in;
        EXPECT_EQ(PRAXVaultServices::CheckFileRead(socketPath, in, e), E_FAIL);
        EXPECT_EQ(trace.lines(), failedOpen(kRead, "FileIn", ENXIO, true));
        EXPECT_EQ(e.code, E_FAIL);
        EXPECT_EQ(e.message.str(),
                  "PRAXVaultServices::CheckFileRead failed: <" + errnoText(ENXIO) + ">");
    }
    close(fd);
}

TEST(CheckFileWrite, TruncatesCreatesAndReportsFailures) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("f"), "content");
    {
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        std::ofstream out;
        EXPECT_EQ(PRAXVaultServices::CheckFileWrite(dir.file("f"), out, e), 0);
        out.close();
        // The old "content" is gone although nothing was written: the open alone empties the file.
        EXPECT_EQ(vctest::readFile(dir.file("f")), "");
        EXPECT_EQ(trace.lines(), (Lines{kWrite, "  FileOut.open OK"}));
    }
    {
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        std::ofstream out;
        // The parent folders do not exist and are not created, hence ENOENT.
        EXPECT_EQ(PRAXVaultServices::CheckFileWrite(dir.file("no/dir/f"), out, e), E_FAIL);
        EXPECT_EQ(trace.lines(), failedOpen(kWrite, "FileOut", ENOENT, false));
        EXPECT_EQ(e.code, E_FAIL);
        EXPECT_EQ(e.message.str(),
                  "PRAXVaultServices::CheckFileWrite failed: <" + errnoText(ENOENT) + ">");
    }
    { // a directory cannot be opened for writing
        PRAXIVaultError e;
        std::ofstream out;
        EXPECT_EQ(PRAXVaultServices::CheckFileWrite(dir.path().string(), out, e), E_FAIL);
        EXPECT_EQ(e.message.str(),
                  "PRAXVaultServices::CheckFileWrite failed: <" + errnoText(EISDIR) + ">");
    }
    if (geteuid() != 0) { // root writes into read-only directories
        std::filesystem::create_directory(dir.file("ro"));
        // Mode 0555 allows entering and listing the folder but not creating a file in it, which
        // gives EACCES.
        chmod(dir.file("ro").c_str(), 0555);
        PRAXIVaultError e;
        std::ofstream out;
        EXPECT_EQ(PRAXVaultServices::CheckFileWrite(dir.file("ro/f"), out, e), E_FAIL);
        EXPECT_EQ(e.message.str(),
                  "PRAXVaultServices::CheckFileWrite failed: <" + errnoText(EACCES) + ">");
    }
    { // an already open stream fails with errno 0 and keeps its file
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        std::ofstream out(dir.file("first"));
        // The stream library refuses to open a stream twice before it makes a system call, so no
        // errno is set. The expected 0 also shows that an errno left by the blocks above is not
        // reported.
        EXPECT_EQ(PRAXVaultServices::CheckFileWrite(dir.file("second"), out, e), E_FAIL);
        EXPECT_EQ(trace.lines(), failedOpen(kWrite, "FileOut", 0, false));
        EXPECT_TRUE(out.is_open());
        EXPECT_FALSE(std::filesystem::exists(dir.file("second")));
    }
}

TEST(CheckFileWrite, ExtraOpenModesTruncateAppendOrFail) {
    vctest::TempDir dir;
    // "old" and "NEW" have the same length, so a plain in gives "NEW" by overwriting from the
    // start, not by emptying the file. It needs an existing file, whereas app creates one. With
    // ate the write begins at the end, so "old" becomes "oldNEW".
    struct Case {
        std::ios_base::openmode extra;
        bool exists;
        int32_t result;
        std::string after; // content after writing "NEW"
    } cases[] = {
        {std::ios_base::openmode{}, true, 0, "NEW"},
        {std::ios::trunc, true, 0, "NEW"},
        {std::ios::app, true, 0, "oldNEW"},
        {std::ios::app, false, 0, "NEW"},
        {std::ios::in, true, 0, "NEW"},
        {std::ios::in, false, E_FAIL, ""},
        {std::ios::in | std::ios::trunc, true, 0, "NEW"},
        {std::ios::in | std::ios::app, false, 0, "NEW"},
        {std::ios::ate | std::ios::in, true, 0, "oldNEW"},
        {std::ios::app | std::ios::trunc, true, E_FAIL, "old"}, // rejected by the stream library
    };
    for (const auto& c : cases) {
        std::string path = dir.file("m");
        // The rows share one path, so what the previous row left must go before this row's
        // starting state is set up.
        std::filesystem::remove(path);
        if (c.exists) vctest::writeFile(path, "old");
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        std::ofstream out;
        int32_t r = PRAXVaultServices::CheckFileWrite(path, out, static_cast<int32_t>(c.extra), e);
        EXPECT_EQ(r, c.result) << static_cast<int>(c.extra);
        // Just the banner is compared, because the lines after it differ between success and
        // failure.
        EXPECT_EQ(trace.lines().front(), kWrite3);
        if (r == 0) out << "NEW";
        // Closing flushes "NEW" to the file, which must happen before it is read back.
        out.close();
        // A row that fails on a missing file must not create it; its expected content is then the
        // empty string.
        if (std::filesystem::exists(path))
            EXPECT_EQ(vctest::readFile(path), c.after) << static_cast<int>(c.extra);
        else
            EXPECT_EQ(c.after, "");
    }
}
