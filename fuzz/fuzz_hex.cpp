// The hex decoder on any text and any output size, then a round trip of the bytes.

#include "vaultclient/VaultClient.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t outSize = data[0] * 4u;
    QORUnicodeString text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<uint8_t> out(outSize + 1, 0xAA);
    _SEQUENCE_SEQUENCE_octet seq(outSize, outSize, out.data(), 0);
    int32_t r = PRAXVaultServices::fromHexa(text, seq);
    if (out[outSize] != 0xAA) std::abort(); // never past the sequence
    if (r == 0 && outSize <= 512) {
        QORUnicodeString hex;
        if (PRAXVaultServices::toHexa(seq, hex) != 0) std::abort();
        std::vector<uint8_t> back(outSize);
        _SEQUENCE_SEQUENCE_octet again(outSize, outSize, back.data(), 0);
        if (PRAXVaultServices::fromHexa(hex, again) != (outSize ? 0 : -1)) std::abort();
        if (outSize && std::memcmp(back.data(), out.data(), outSize) != 0) std::abort();
    }
    return 0;
}
