#include "vaultclient/core/detail/Failure.h"
#include "vaultclient/core/detail/SystemCalls.h"
#include "vaultclient/platform/QORHttpClient.h"
#include "vaultclient/services/PRAXVaultServices.h"
#include "vaultclient/services/detail/UrlRedaction.h"

#include <new>
#include <string>
#include <sys/stat.h>

using vaultclient::detail::trace;

namespace {

// A failed segment: the indented trace line, the record (the same text without the indent), the
// result.
int32_t failWith(const char* text, int32_t code, PRAXIVaultError& error) {
    return vaultclient::detail::fail(error, code, text, "  ", text);
}

struct SegmentBuffer {
    uint8_t* p = nullptr;
    ~SegmentBuffer() { ::operator delete(p); }
};

// The download of both entries. `wide` selects the 64-bit client call and trace forms; the
// 32-bit entry never resumes.
int32_t download(QORHttpClient* client, QORUnicodeString& address, uint64_t sourceSize,
                 const QORUnicodeString& target, PRAXIVaultError& error, int32_t blockSize,
                 uint64_t resumeFrom, bool wide) {
    trace("PRAXVaultServices::CopyFile HTTP");
    if (PRAXIVaultTrace.IsEnabled()) {
        trace("  INFO: HTTP URL           : <",
              vaultclient::detail::redactUrlPassword(address.str()), ">");
    }
    trace("  INFO: Target file        : <", target, ">");
    trace("  INFO: Source File Size   : <", sourceSize, ">");
    trace("  INFO: Block Size         : <", blockSize, ">");
    if (resumeFrom > 0) trace("  INFO: Resumed from       : <", resumeFrom, ">");
    if (blockSize <= 0) {
        return vaultclient::detail::failLine(error, E_FAIL, "ERROR: invalid block size: <",
                                             blockSize, ">!!!");
    }
    if (resumeFrom > sourceSize) {
        return vaultclient::detail::fail(
            error, E_FAIL, "ERROR: resume offset beyond the source size!!!",
            "ERROR: resume offset beyond the source size: <", resumeFrom, ">!!!");
    }

    std::ofstream out;
    auto mode = resumeFrom > 0 ? std::ios::app : std::ios::trunc;
    if (PRAXVaultServices::CheckFileWrite(target, out, static_cast<int32_t>(mode), error) < 0) {
        return vaultclient::detail::fail(error, E_FAIL, "ERROR: when opening target file!!!",
                                         "ERROR: when opening target file: <", target, ">");
    }
    if (resumeFrom > 0) {
        struct stat st {};
        if (vaultclient::detail::sys::stat(target.ConvertToChar(), &st) != 0 ||
            static_cast<uint64_t>(st.st_size) != resumeFrom) {
            out.close();
            return vaultclient::detail::fail(
                error, E_FAIL, "ERROR: target file length differs from the resume offset!!!",
                "ERROR: target file length differs from the resume offset: <", target, ">");
        }
    }

    uint64_t remaining = sourceSize - resumeFrom;
    const auto block = static_cast<uint64_t>(blockSize);
    while (remaining > 0) {
        uint64_t asked = remaining <= block ? remaining : block;
        if (!client) {
            out.close();
            return failWith("ERROR: CopyFile failed: iSrcHttpCnx is NULL <VAULT_E_ERROR>!!!",
                            VAULT_E_ERROR, error);
        }
        uint64_t offset = sourceSize - remaining;
        SegmentBuffer segment;
        int32_t dataLength = 0;
        int32_t g =
            wide ? client->GetRange(address.ConvertToChar(), offset, asked, segment.p, dataLength)
                 : client->GetSegment(address.ConvertToChar(), 1, 0, static_cast<int32_t>(offset),
                                      asked, segment.p, dataLength, nullptr);
        trace("  INFO: GetSegment result: <", g, ">");
        trace("  INFO: GetSegment read data length: <", dataLength, ">");
        if (wide)
            trace("  INFO: Amount read: <",
                  offset + static_cast<uint64_t>(static_cast<uint32_t>(dataLength)), ">");
        else
            trace("  INFO: Amount read: <",
                  static_cast<int32_t>(static_cast<uint32_t>(offset) +
                                       static_cast<uint32_t>(dataLength)),
                  ">");

        const char* failure = nullptr;
        int32_t code = 0;
        if (g < 0) {
            failure = "ERROR: CopyFile failed: GetSegment ERROR.";
            code = VAULT_E_WRITEFAULT;
        } else if (static_cast<uint64_t>(static_cast<uint32_t>(dataLength)) > remaining) {
            failure = "ERROR: CopyFile failed: ReadDataLength is not consistent.";
            code = VAULT_E_ERROR;
        } else if (!segment.p) {
            failure = "ERROR: CopyFile failed: l_pBuffer is NULL: <VAULT_E_WRITEFAULT>!!!";
            code = VAULT_E_WRITEFAULT;
        } else if (dataLength == 0) {
            // An empty answer makes no progress: the loop would ask the same range again.
            failure = "ERROR: CopyFile failed: GetSegment returned no data <VAULT_E_ERROR>!!!";
            code = VAULT_E_ERROR;
        } else {
            out.write(reinterpret_cast<const char*>(segment.p), dataLength);
            if (out.fail() || out.bad()) {
                failure = "ERROR: CopyFile failed: <VAULT_E_WRITEFAULT>!!!";
                code = VAULT_E_WRITEFAULT;
            }
        }
        if (failure) {
            out.close();
            return failWith(failure, code, error);
        }
        remaining -= static_cast<uint64_t>(dataLength);
    }

    out.flush();
    if (out.fail() || out.bad()) {
        out.close();
        return failWith("ERROR: CopyFile failed: <VAULT_E_WRITEFAULT>!!!", VAULT_E_WRITEFAULT,
                        error);
    }
    out.close();
    return 0;
}

} // namespace

int32_t PRAXVaultServices::CopyFile(QORHttpClient* client, QORUnicodeString& address,
                                    uint32_t sourceSize, const QORUnicodeString& target,
                                    PRAXIVaultError& error, int32_t blockSize) {
    return download(client, address, sourceSize, target, error, blockSize, 0, false);
}

int32_t PRAXVaultServices::DownloadFile(QORHttpClient* client, QORUnicodeString& address,
                                        uint64_t sourceSize, const QORUnicodeString& target,
                                        PRAXIVaultError& error, int32_t blockSize,
                                        uint64_t resumeFrom) {
    return download(client, address, sourceSize, target, error, blockSize, resumeFrom, true);
}
