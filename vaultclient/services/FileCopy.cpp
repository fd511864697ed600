#include "vaultclient/core/detail/Failure.h"
#include "vaultclient/core/detail/Pages.h"
#include "vaultclient/core/detail/SystemCalls.h"
#include "vaultclient/core/detail/TraceLine.h"
#include "vaultclient/platform/QORFileInfo.h"
#include "vaultclient/services/PRAXVaultServices.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>

using vaultclient::detail::failLine;
using vaultclient::detail::trace;

namespace {

// The block loop shared by both copies: byteCount bytes from in to out in rounds of at most
// blockSize, then a flush; both streams are closed on every path.
int32_t copyBlocks(std::ifstream& in, std::ofstream& out, uint64_t byteCount, int32_t blockSize) {
    auto closeBoth = [&] {
        in.close();
        out.close();
    };
    if (blockSize <= 0) {
        trace("ERROR: invalid block size: <", blockSize, ">!!!");
        closeBoth();
        return E_FAIL;
    }

    // The cast needs the check above: a negative size would turn into a huge unsigned one.
    auto buffer = vaultclient::detail::pageBuffer<char>(static_cast<std::size_t>(blockSize));
    if (!buffer) {
        trace("ERROR: CopyFile: out of memory for a block of <", blockSize, ">!!!");
        closeBoth();
        return E_FAIL;
    }
    uint64_t remaining = byteCount;
    const auto block = static_cast<uint64_t>(blockSize);
    if (remaining > 0) {
        bool last = false;
        while (!last) {
            uint64_t amount = block;
            // The round with less than a full block left is the last. Ten bytes in blocks of 4 go
            // as 4, 4, 2; eight bytes go as 4, 4 and an empty round of 0, which reads and writes
            // nothing.
            if (remaining < block) {
                amount = remaining;
                last = true;
            }
            remaining -= amount;
            in.read(buffer.get(), static_cast<std::streamsize>(amount));
            auto got = static_cast<uint64_t>(in.gcount());
            // Only the bytes really read are written, and before the short read is reported, so a
            // source that shrank leaves its partial content in the target. When both go wrong, the
            // write error is the one returned.
            out.write(buffer.get(), static_cast<std::streamsize>(got));
            if (out.fail() || out.bad()) {
                trace("  ERROR: CopyFile failed: <VAULT_E_WRITEFAULT>!!!");
                closeBoth();
                return VAULT_E_WRITEFAULT;
            }
            if (got < amount) {
                trace("  ERROR: CopyFile failed: source ended early <VAULT_E_ERROR>!!!");
                closeBoth();
                return VAULT_E_ERROR;
            }
        }
    }
    buffer.reset();
    // Data may still sit in the stream's buffer, so a full disk can show up only now. The state is
    // checked before closing because closeBoth reports nothing.
    out.flush();
    if (out.fail() || out.bad()) {
        trace("  ERROR: CopyFile failed: <VAULT_E_WRITEFAULT>!!!");
        closeBoth();
        return VAULT_E_WRITEFAULT;
    }
    closeBoth();
    return 0;
}

} // namespace

int32_t PRAXVaultServices::CopyFile(const QORUnicodeString& source, const QORUnicodeString& target,
                                    PRAXIVaultError& error, int32_t blockSize) {
    trace("PRAXVaultServices::CopyFile(QORUnicodeString, QORUnicodeString)");
    trace("  INFO: Source file to copy: <", source, ">");
    trace("  INFO: Target file        : <", target, ">");
    trace("  INFO: Block Size         : <", blockSize, ">");
    if (blockSize <= 0) {
        trace("ERROR: invalid block size: <", blockSize, ">!!!");
        return E_FAIL;
    }

    // Only a regular file has a size to copy by; opening a FIFO would also wait for a writer.
    // A missing source is left to the open check.
    struct stat sourceStat {};
    bool sourceKnown = vaultclient::detail::sys::stat(source.ConvertToChar(), &sourceStat) == 0;
    if (sourceKnown && !S_ISREG(sourceStat.st_mode)) {
        return failLine(error, E_FAIL, "ERROR: CopyFile: source is not a regular file: <", source,
                        ">!!!");
    }

    std::ifstream in;
    if (CheckFileRead(source, in, error) < 0) {
        trace("ERROR: when opening source file: <", source, ">");
        return E_FAIL;
    }
    // Opening the target truncates it: it must not be the source under another name.
    if (sourceKnown && IsSameFile(source, target)) {
        return failLine(error, E_FAIL, "ERROR: CopyFile: source and target are the same file: <",
                        target, ">!!!");
    }
    std::ofstream out;
    if (CheckFileWrite(target, out, static_cast<int32_t>(std::ios::trunc), error) < 0) {
        trace("ERROR: when opening target file: <", target, ">");
        return E_FAIL;
    }

    uint64_t byteCount = 0;
    if (GetFileSize(source, byteCount, error) < 0) { // traces "ERROR: QORGetFileInfo failed!!!"
        in.close();
        out.close();
        return vaultclient::detail::fail(error, E_FAIL, "ERROR: QORGetFileInfo failed!!!");
    }

    int32_t accessTime = 0, modifyTime = 0, changeTime = 0;
    FileTimeInfo(source, accessTime, modifyTime, changeTime, error);

    trace("PRAXVaultServices::CopyFile(ifstream, ofstream, unsigned long)");
    int32_t result = copyBlocks(in, out, byteCount, blockSize);
    if (result >= 0) UTime(target, accessTime, modifyTime, error);
    return result;
}

bool PRAXVaultServices::IsSameFile(const QORUnicodeString& a, const QORUnicodeString& b) {
    struct stat first {
    }, second{};
    return vaultclient::detail::sys::stat(a.ConvertToChar(), &first) == 0 &&
           vaultclient::detail::sys::stat(b.ConvertToChar(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Copies from the current positions of the streams, at most 4294967295 bytes as the count has 32
// bits. Unless a pointer is null, the caller gets both streams back closed.
int32_t PRAXVaultServices::CopyFile(std::ifstream* in, std::ofstream* out, uint32_t byteCount,
                                    PRAXIVaultError&, int32_t blockSize) {
    trace("PRAXVaultServices::CopyFile(ifstream, ofstream, unsigned long)");
    if (!in || !out) return E_FAIL;
    return copyBlocks(*in, *out, byteCount, blockSize);
}
