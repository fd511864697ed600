/*
 * Converts octet sequences to hexadecimal text and back, checking sizes here and leaving the
 * digits to encodeHex and decodeHex.
 */
#include "vaultclient/core/detail/HexCodec.h"

#include "vaultclient/core/ResultCodes.h"
#include "vaultclient/core/detail/Kernels.h"
#include "vaultclient/core/detail/TraceLine.h"

#include <cstring>

namespace vaultclient::detail {

int32_t toHexa(const _SEQUENCE_SEQUENCE_octet& bytes, QORUnicodeString& text) {
    uint32_t n = bytes.length();
    if (n > 512) {
        trace("ERROR: ILLEGAL SEQUENCE OCTET LENGTH: LEGAL MAX VALUE IS 248 b!!!");
        return E_FAIL;
    }
    // 512 bytes at two digits each fill all 1024 characters, with no room for a terminator, hence
    // the explicit length below.
    char work[1024];
    encodeHex(bytes.get_buffer(), n, work);
    text = QORUnicodeString(work, 2 * static_cast<uint64_t>(n));
    return 0;
}

int32_t fromHexa(const QORUnicodeString& text, _SEQUENCE_SEQUENCE_octet& bytes) {
    uint32_t n = bytes.length();
    // Cleared before the checks, so a rejected text still wipes the old contents.
    if (n > 0) std::memset(bytes.get_buffer(), 0, n);
    int32_t len = text.GetLengthInByte();
    if (len <= 0) return -1;
    if (len % 2 != 0) return -2;
    // The caller sizes bytes beforehand: 6 digits need at least 3.
    if (n < static_cast<uint32_t>(len / 2)) return -3;
    decodeHex(reinterpret_cast<const uint8_t*>(text.CastToCharPtr()),
              static_cast<std::size_t>(len / 2), bytes.get_buffer());
    return 0;
}

} // namespace vaultclient::detail
