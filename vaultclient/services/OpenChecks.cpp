/*
 * Opens the caller's file streams for binary reading or writing and turns a failure into trace
 * lines, an error record and E_FAIL. Both write overloads go through openForWrite, and a failed
 * open in either direction ends in openFailed, which builds its text from errno. That is why errno
 * is cleared just before each open.
 */
#include "vaultclient/core/detail/Failure.h"
#include "vaultclient/core/detail/SystemCalls.h"
#include "vaultclient/platform/QORFileInfo.h"
#include "vaultclient/services/PRAXVaultServices.h"

#include <cerrno>

using vaultclient::detail::trace;

namespace {

// Traces a failed open and fills the record: the sequence shared by both checks.
int32_t openFailed(const char* stream, const char* operation, PRAXIVaultError& error) {
    trace("ERROR: ", stream, ".open failed!!!");
    // Takes its text from the thread's current errno, so it has to run before anything that could
    // change that value.
    QORUnicodeString text = PRAXVaultServices::FileErrorMsg();
    return vaultclient::detail::fail(error, E_FAIL,
                                     vaultclient::detail::lineOf(operation, text, ">"),
                                     "ERROR: message: <", text, ">");
}

int32_t openForWrite(const QORUnicodeString& path, std::ofstream& stream,
                     std::ios_base::openmode mode, PRAXIVaultError& error) {
    // Without the reset, a failure that sets no errno would be reported with the cause of some
    // earlier call.
    errno = 0;
    // Opening a stream that is already open sets its fail bit, so that case is reported as a
    // failure too.
    stream.open(path.ConvertToChar(), mode);
    if (!stream.fail() && !stream.bad()) {
        trace("  FileOut.open OK");
        return 0;
    }
    return openFailed("FileOut", "PRAXVaultServices::CheckFileWrite failed: <", error);
}

} // namespace

int32_t PRAXVaultServices::CheckFileRead(const QORUnicodeString& path, std::ifstream& stream,
                                         PRAXIVaultError& error) {
    trace("PRAXVaultServices::CheckFileRead(const QORUnicodeStringt&, ifstream&)");
    QORFileInfo info;
    // This way out leaves the error record untouched, unlike a failed open, so the caller must go
    // by the result.
    if (vaultclient::detail::sys::fileInfo(path.ConvertToChar(), info) != 0) return E_FAIL;
    trace("  QORGetFileInfo OK");
    errno = 0;
    stream.open(path.ConvertToChar(), std::ios::in | std::ios::binary);
    if (!stream.fail() && !stream.bad()) {
        trace("  FileIn.open OK");
        // An empty file earns a warning in the trace but still counts as opened.
        if (info.size == 0) trace("  Warning size <= 0");
        return 0;
    }
    return openFailed("FileIn", "PRAXVaultServices::CheckFileRead failed: <", error);
}

int32_t PRAXVaultServices::CheckFileWrite(const QORUnicodeString& path, std::ofstream& stream,
                                          PRAXIVaultError& error) {
    trace("PRAXVaultServices::CheckFileWrite(const QORUnicodeStringt&, ofstream)");
    // Output mode without append or in empties an existing file.
    return openForWrite(path, stream, std::ios::out | std::ios::binary, error);
}

int32_t PRAXVaultServices::CheckFileWrite(const QORUnicodeString& path, std::ofstream& stream,
                                          int32_t extraMode, PRAXIVaultError& error) {
    trace("PRAXVaultServices::CheckFileWrite(const QORUnicodeStringt&, ofstream, int)");
    // Only the stream library's own flags are passed on.
    const auto known = static_cast<int32_t>(std::ios::app | std::ios::ate | std::ios::binary |
                                            std::ios::in | std::ios::out | std::ios::trunc);
    // toPath in the HTTP download passes either app or trunc here. Both together would be rejected
    // by the stream library, and the open would fail.
    auto mode =
        static_cast<std::ios_base::openmode>(extraMode & known) | std::ios::out | std::ios::binary;
    return openForWrite(path, stream, mode, error);
}
