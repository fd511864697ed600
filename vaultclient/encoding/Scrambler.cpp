// Two-character XOR scrambling for printable transport. Not encryption: it hides nothing from
// anyone who has the scrambled text.

#include "vaultclient/services/PRAXVaultServices.h"

#include <string>

namespace {

// The first bytes of the key's first two characters; false for a key shorter than two.
bool maskBytes(const QORUnicodeString& key, uint8_t& k1, uint8_t& k2) {
    if (key.GetLengthInChar() < 2) return false;
    k1 = static_cast<uint8_t>(key[0].ConvertToChar()[0]);
    k2 = static_cast<uint8_t>(key[1].ConvertToChar()[0]);
    return true;
}

// XORs the bytes with the mask K1, K2, K1, K2, ...
void applyMask(std::string& data, uint8_t k1, uint8_t k2) {
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(data[i] ^ (i % 2 ? k2 : k1));
}

} // namespace

int32_t PRAXVaultServices::encrypt(const QORUnicodeString& key, const QORUnicodeString& plain,
                                   QORUnicodeString& out) {
    uint8_t k1 = 0, k2 = 0;
    if (!maskBytes(key, k1, k2)) {
        out = "";
        return E_FAIL;
    }
    // Every byte of the 8-bit (UTF-8) form, so that any text comes back whole.
    std::string data = plain.str();
    auto n = static_cast<uint32_t>(data.size());
    applyMask(data, k1, k2);
    _SEQUENCE_SEQUENCE_octet bytes(n, n, reinterpret_cast<uint8_t*>(data.data()), 0);
    return toHexa(bytes, out) == 0 ? 0 : E_FAIL;
}

int32_t PRAXVaultServices::decrypt(const QORUnicodeString& key, const QORUnicodeString& scrambled,
                                   QORUnicodeString& out) {
    uint8_t k1 = 0, k2 = 0;
    if (!maskBytes(key, k1, k2)) {
        out = "";
        return E_FAIL;
    }
    if (scrambled.IsEmpty()) {
        out = "";
        return 0;
    }
    auto n = static_cast<uint32_t>(scrambled.GetLengthInChar() / 2);
    if (n == 0) {
        out = "";
        return E_FAIL;
    }
    std::string data(n, '\0');
    _SEQUENCE_SEQUENCE_octet bytes(n, n, reinterpret_cast<uint8_t*>(data.data()), 0);
    int32_t decoded = fromHexa(scrambled, bytes);
    applyMask(data, k1, k2);
    out = data.c_str(); // a zero byte ends the text
    return decoded == 0 ? 0 : E_FAIL;
}
