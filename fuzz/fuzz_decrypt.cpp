// The unscrambler on any key and text; scrambling what it gives back must reproduce a valid
// scrambled text that unscrambles to the same text.

#include "vaultclient/VaultClient.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::size_t keyLength = data[0] % 4;
    if (size < 1 + keyLength) return 0;
    QORUnicodeString key(reinterpret_cast<const char*>(data + 1), keyLength);
    QORUnicodeString text(reinterpret_cast<const char*>(data + 1 + keyLength),
                          size - 1 - keyLength);
    QORUnicodeString plain;
    PRAXVaultServices::decrypt(key, text, plain);
    QORUnicodeString scrambled;
    int32_t r = PRAXVaultServices::encrypt(key, plain, scrambled);
    if (r == 0 && scrambled.GetLengthInByte() % 2 != 0) std::abort();
    // What decrypt gives holds no zero byte, so it must come back whole.
    QORUnicodeString back;
    if (r == 0 &&
        (PRAXVaultServices::decrypt(key, scrambled, back) != 0 || back.str() != plain.str()))
        std::abort();
    return 0;
}
