/*
 * Checks the helpers that turn a failure into text, trace lines, an error record and a return
 * code. One reads errno without disturbing it, one traces and can fill the record, and one writes
 * to standard error and just reads the record. Standard error is swapped for a temporary file
 * while a call runs, so the tests can also prove that nothing was written there.
 */
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {
std::string errnoText(int n) {
    return "errno =" + std::to_string(n) + " " + std::strerror(n);
}

// Captures what a call writes to standard error.
template <typename F> std::string captureStderr(F&& f) {
    // Text still buffered from earlier belongs to the real standard error, so it is flushed before
    // descriptor 2 is redirected.
    fflush(stderr);
    int saved = dup(2);
    FILE* tmp = tmpfile();
    dup2(fileno(tmp), 2);
    f();
    // Both the C stream and std::cerr are flushed while descriptor 2 still points at the file;
    // later their text would miss the capture.
    fflush(stderr);
    std::cerr.flush();
    dup2(saved, 2);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[512];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}
} // namespace

TEST(ErrorReporting, FileErrorMsgTracesAndKeepsErrno) {
    for (int n : {0, 2, 13}) {
        vctest::TraceCapture trace;
        errno = n;
        QORUnicodeString text = PRAXVaultServices::FileErrorMsg();
        // Looked at first, because the checks that follow could change errno themselves.
        EXPECT_EQ(errno, n);
        EXPECT_EQ(text.str(), errnoText(n));
        EXPECT_EQ(trace.lines(),
                  (std::vector<std::string>{"PRAXVaultServices::FileErrorMsg()",
                                            "  INFO: errno: <" + std::to_string(n) + ">"}));
    }
}

TEST(ErrorReporting, ReturnErrorTracesAndFillsTheRecord) {
    vctest::TraceCapture trace;
    PRAXIVaultError cause;
    PRAXIVaultError e;
    e.init("old", 1, &cause);
    std::string err = captureStderr([&] {
        // The form without a record just traces the text and hands the code back.
        EXPECT_EQ(PRAXVaultServices::returnError("only trace", VAULT_E_WRITEFAULT), -1054998505);
        EXPECT_EQ(PRAXVaultServices::returnError("new message", 0, e), 0);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{"only trace", "new message"}));
    // The record is replaced as a whole: code 1 becomes 0, "old" becomes the new text and the
    // earlier cause is dropped.
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.message.str(), "new message");
    EXPECT_EQ(e.getCause(), nullptr);
}

TEST(ErrorReporting, ReturnCerrErrorWritesStandardErrorOnly) {
    vctest::TraceCapture trace;
    PRAXIVaultError e;
    std::string out = captureStderr([&] {
        EXPECT_EQ(PRAXVaultServices::returnCerrError("plain", E_FAIL), E_FAIL);
        EXPECT_EQ(PRAXVaultServices::returnCerrError("with record", VAULT_E_ERROR, e),
                  VAULT_E_ERROR);
        // The record is printed, not filled: the call before showed an empty message, and this
        // text appears because it was set here.
        e.message = "recorded";
        PRAXVaultServices::returnCerrError("again", 5, e);
    });
    EXPECT_EQ(out, "plain\nwith record\nError message: <>\nagain\nError message: <recorded>\n");
    EXPECT_TRUE(trace.lines().empty());
    EXPECT_EQ(e.message.str(), "recorded");
}
