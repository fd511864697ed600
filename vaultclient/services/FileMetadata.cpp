/*
 * Wraps the system's calls on a path (size, times, mode, removal, free space) and turns their
 * outcome into 0 or a failure code. Failures of stat and utime go through callFailed, which passes
 * on the caller's error object; ChangeMod, RemoveFile and the 64-bit GetFileSize only trace and
 * leave that object alone. Error texts depend on errno, so it has to be read before another call
 * can change it. Methods that give back values set them to 0 on failure.
 */
#include "vaultclient/core/detail/Failure.h"
#include "vaultclient/core/detail/SystemCalls.h"
#include "vaultclient/platform/QORFileInfo.h"
#include "vaultclient/services/PRAXVaultServices.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>
#include <vector>

namespace sys = vaultclient::detail::sys;
using vaultclient::detail::fail;
using vaultclient::detail::trace;

namespace {

// Keeps the low 32 bits of a time. Values in the int32_t range stay as they are; 2147483648
// becomes -2147483648.
int32_t low32(int64_t t) {
    return static_cast<int32_t>(static_cast<uint32_t>(t));
}

// The record and trace of a failed stat or utime.
int32_t callFailed(const char* call, int n, PRAXIVaultError& error) {
    trace("ERROR: ", call, " failed!!!");
    // Callers set errno to 0 before the system call, so 0 here means that the call failed without
    // giving a reason. The number arrives as a copy, which the trace above cannot change.
    if (n == 0)
        return fail(error, E_FAIL, QORUnicodeString("ERROR: ") + call + " failed!!!",
                    "       no errno value.");
    return fail(error, E_FAIL,
                vaultclient::detail::lineOf("ERROR: ", call, " failed: errno value: <", n, ">"),
                "       errno value: <", static_cast<int32_t>(n), ">");
}

} // namespace

int32_t PRAXVaultServices::GetFileSize(const QORUnicodeString& path, uint32_t& size,
                                       PRAXIVaultError& error) {
    uint64_t fullSize = 0;
    int32_t result = GetFileSize(path, fullSize, error);
    size = 0;
    if (result < 0) return result;
    // 4294967295 still fits; 4294967296 is refused, as the cast below would turn it into 0. The
    // size was zeroed above, so the caller does not see a cut value.
    if (fullSize > UINT32_MAX) {
        return vaultclient::detail::failLine(
            error, E_FAIL, "ERROR: GetFileSize: file too large for a 32-bit size: <", fullSize,
            "> bytes!!!");
    }
    size = static_cast<uint32_t>(fullSize);
    return 0;
}

// The error parameter is unnamed and stays untouched, so a caller that needs a record must write
// it itself, as CopyFile does.
int32_t PRAXVaultServices::GetFileSize(const QORUnicodeString& path, uint64_t& size,
                                       PRAXIVaultError&) {
    trace("PRAXVaultServices::GetFileSize(QORUnicodeString, unsigned long)");
    trace("  INFO: Target file: <", path, ">");
    QORFileInfo info;
    if (sys::fileInfo(path.ConvertToChar(), info) != 0) {
        size = 0;
        trace("ERROR: QORGetFileInfo failed!!!");
        return E_FAIL;
    }
    size = info.fullSize;
    return 0;
}

int32_t PRAXVaultServices::FileTimeInfo(const QORUnicodeString& path, int32_t& accessTime,
                                        int32_t& modifyTime, int32_t& changeTime,
                                        PRAXIVaultError& error) {
    trace("PRAXVaultServices::FileTimeInfo");
    accessTime = modifyTime = changeTime = 0;
    // Cleared after the trace line, so that a value left by tracing is not taken for the reason of
    // a failed stat.
    errno = 0;
    struct stat st {};
    if (sys::stat(path.ConvertToChar(), &st) == 0) {
        accessTime = low32(st.st_atime);
        modifyTime = low32(st.st_mtime);
        changeTime = low32(st.st_ctime);
        return 0;
    }
    return callFailed("stat", errno, error);
}

int32_t PRAXVaultServices::UTime(const QORUnicodeString& path, int32_t accessTime,
                                 int32_t modifyTime, PRAXIVaultError& error) {
    trace("PRAXVaultServices::UTime");
    errno = 0;
    struct utimbuf times {};
    // A negative access time means "use the modification time": -1 with 1000 sets both to 1000.
    // The modification time itself is passed on unchanged, even when negative.
    times.actime = static_cast<time_t>(accessTime < 0 ? modifyTime : accessTime);
    times.modtime = static_cast<time_t>(modifyTime);
    if (sys::utime(path.ConvertToChar(), &times) == 0) return 0;
    return callFailed("utime", errno, error);
}

int32_t PRAXVaultServices::TouchFile(const QORUnicodeString& path, PRAXIVaultError& error) {
    trace("PRAXVaultServices::TouchFile(QORUnicodeString)");
    trace("  INFO: File to touch: <", path, ">");
    std::ofstream out;
    // Opening with trunc empties a file that already exists, so this must not be used on a file
    // whose content is still needed.
    if (CheckFileWrite(path, out, static_cast<int32_t>(std::ios::trunc), error) < 0) {
        QORUnicodeString text = FileErrorMsg();
        trace("ERROR: <", text, "> when touch file <", path, ">");
        return E_FAIL;
    }
    out.close();
    return 0;
}

int32_t PRAXVaultServices::ChangeMod(const QORUnicodeString& path, int32_t mode, PRAXIVaultError&) {
    trace("PRAXVaultServices::ChangeMod(QORUnicodeString, int)");
    errno = 0;
    trace("  INFO: File to change mode: <", path, ">");
    // A path that fails this check never reaches chmod, and its trace line carries no errno text.
    if (sys::fileAccess(path.ConvertToChar(), 0) != 0) {
        trace("ERROR: QORFileAccess failed!!!");
        return E_FAIL;
    }
    if (sys::chmod(path.ConvertToChar(), static_cast<mode_t>(mode)) == 0) {
        trace("  INFO: chmod OK.");
        return 0;
    }
    // Fetched into a variable before tracing, since the text is built from the errno that chmod
    // left.
    QORUnicodeString text = FileErrorMsg();
    trace("ERROR: <", text, "> when chmod file <", path, ">");
    return E_FAIL;
}

int32_t PRAXVaultServices::RemoveFile(const QORUnicodeString& path, PRAXIVaultError&) {
    trace("PRAXVaultServices::RemoveFile(QORUnicodeString)");
    trace("  INFO: File to remove: <", path, ">");
    if (sys::remove(path.ConvertToChar()) == 0) {
        trace("  INFO: File: <", path, "> removed");
        return 0;
    }
    // As in ChangeMod, the errno text is taken before the next trace line.
    QORUnicodeString text = FileErrorMsg();
    trace("ERROR: <", text, "> when removing file <", path, ">");
    return E_FAIL;
}

int32_t PRAXVaultServices::GetstatvfsInfos(const QORUnicodeString& path, uint32_t& first,
                                           uint32_t& second, uint32_t& freeKiB) {
    first = second = freeKiB = 0;
    // The path must fit the 4,999 wide characters of the interface.
    std::vector<char16_t> wide(path.str().size() + 2, 0);
    // UTF-16 never needs more units than UTF-8 has bytes (a 4-byte character gives two units), so
    // the buffer holds the whole path and the count is not cut short. A path of 4999 units passes,
    // one of 5000 fails.
    if (path.ConvertToWChar(wide.data(), wide.size()) > 4999) return E_FAIL;

    // The directory that holds the file, with its trailing separator; "." for a bare name.
    const std::string& p = path.str();
    // "/data/in/a.txt" gives "/data/in/", "/a.txt" gives "/" and "a.txt" gives ".". Only the
    // directory is queried, so the file itself need not exist.
    std::size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : p.substr(0, slash + 1);

    struct statvfs vfs {};
    if (sys::statvfs(dir.c_str(), &vfs) != 0) return E_FAIL;
    // Both factors are widened first, so the product is not computed in a narrower type. f_bavail
    // counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of 4096 bytes
    // are 4096000 bytes, or 4000 KiB.
    uint64_t bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    freeKiB = static_cast<uint32_t>(bytes / 1024);
    return 0;
}
