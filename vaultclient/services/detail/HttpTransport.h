#pragma once

// Internal: the ranged transfers under DownloadRanges, for the transfer engine too: the same
// trace lines, results and error record.

#include "vaultclient/platform/PRAXIVaultError.h"
#include "vaultclient/platform/QORHttpClient.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vaultclient::detail {

// The ranges (apart, within the content) cut into segments of blockSize as connections free
// up, written through one writer: at their offsets, or in order (inOrder: one connection, from
// where the descriptor stands). 0, VAULT_E_ERROR (null client) or VAULT_E_WRITEFAULT (a segment
// or a write failed; errno tells after a write).
// What a caller of fetchRanges may learn and do while it runs.
struct RangeHooks {
    // Told when the server allows fewer connections than asked (see SegmentScheduler); the
    // call's `connections` is then lowered too.
    std::function<void(int connections, const std::string& why)> fewer;
    // Set by fetchRanges for the call's duration: writes the bytes gathered so far (shown to
    // the observer as they are written), so that a checkpoint can record them; false when a
    // write failed.
    std::function<bool()> flush;
};
int32_t fetchRanges(QORHttpClient* client, QORUnicodeString& address, int fd,
                    PRAXIVaultError& error, int32_t blockSize, int32_t& connections,
                    const std::vector<QORHttpClient::Range>& ranges,
                    QORHttpClient::Receiver* observer, bool inOrder, RangeHooks* hooks = nullptr);
// DownloadRanges with the hooks of fetchRanges.
int32_t downloadRanges(QORHttpClient* client, QORUnicodeString& address, uint64_t sourceSize,
                       int fd, PRAXIVaultError& error, int32_t blockSize, int32_t& connections,
                       const std::vector<QORHttpClient::Range>& ranges,
                       QORHttpClient::Receiver* observer, RangeHooks* hooks);
// The content from resumeFrom to sourceSize in order into a stream, with DownloadToDescriptor's
// opening trace lines and checks.
int32_t streamRanges(QORHttpClient* client, QORUnicodeString& address, uint64_t sourceSize, int fd,
                     PRAXIVaultError& error, int32_t blockSize, uint64_t resumeFrom,
                     QORHttpClient::Receiver* observer);

} // namespace vaultclient::detail
