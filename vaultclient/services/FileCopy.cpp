#include "vaultclient/core/detail/SystemCalls.h"
#include "vaultclient/core/detail/TraceLine.h"
#include "vaultclient/platform/QORFileInfo.h"
#include "vaultclient/services/PRAXVaultServices.h"

#include <cstdlib>
#include <memory>

using vaultclient::detail::trace;

namespace {
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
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

    std::ifstream in;
    if (CheckFileRead(source, in, error) < 0) {
        trace("ERROR: when opening source file: <", source, ">");
        return E_FAIL;
    }
    std::ofstream out;
    if (CheckFileWrite(target, out, static_cast<int32_t>(std::ios::trunc), error) < 0) {
        trace("ERROR: when opening target file: <", target, ">");
        return E_FAIL;
    }

    trace("PRAXVaultServices::GetFileSize(QORUnicodeString, unsigned long)");
    trace("  INFO: Target file: <", source, ">");
    QORFileInfo info;
    vaultclient::detail::sys::fileInfo(source.ConvertToChar(), info);
    uint32_t byteCount = info.size;

    int32_t accessTime = 0, modifyTime = 0, changeTime = 0;
    FileTimeInfo(source, accessTime, modifyTime, changeTime, error);

    int32_t result = CopyFile(&in, &out, byteCount, error, blockSize);
    if (result >= 0) UTime(target, accessTime, modifyTime, error);
    return result;
}

int32_t PRAXVaultServices::CopyFile(std::ifstream* in, std::ofstream* out, uint32_t byteCount,
                                    PRAXIVaultError&, int32_t blockSize) {
    trace("PRAXVaultServices::CopyFile(ifstream, ofstream, unsigned long)");
    if (!in || !out) return E_FAIL;
    auto closeBoth = [&] {
        in->close();
        out->close();
    };
    if (blockSize <= 0) {
        trace("ERROR: invalid block size: <", blockSize, ">!!!");
        closeBoth();
        return E_FAIL;
    }

    // Page-aligned: the kernel copies into and out of a misaligned buffer at half speed on some
    // processors.
    std::size_t bytes = (static_cast<std::size_t>(blockSize) + 4095) & ~std::size_t{4095};
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::aligned_alloc(4096, bytes)));
    if (!buffer) {
        trace("ERROR: CopyFile: out of memory for a block of <", blockSize, ">!!!");
        closeBoth();
        return E_FAIL;
    }
    uint32_t remaining = byteCount;
    const auto block = static_cast<uint32_t>(blockSize);
    if (remaining > 0) {
        bool last = false;
        while (!last) {
            uint32_t amount = block;
            if (remaining < block) {
                amount = remaining;
                last = true;
            }
            remaining -= amount;
            in->read(buffer.get(), amount);
            auto got = static_cast<uint32_t>(in->gcount());
            out->write(buffer.get(), got);
            if (out->fail() || out->bad()) {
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
    out->flush();
    if (out->fail() || out->bad()) {
        trace("  ERROR: CopyFile failed: <VAULT_E_WRITEFAULT>!!!");
        closeBoth();
        return VAULT_E_WRITEFAULT;
    }
    closeBoth();
    return 0;
}
