#pragma once

// Internal: the hex codec's look-up tables, shared by the codec, the message writer and reader.

#include <cstddef>
#include <cstdint>

namespace vaultclient::detail {

struct HexTables {
    char high[256];     // digit of a byte's high half
    char low[256];      // digit of a byte's low half
    uint8_t hiVal[256]; // a digit's value shifted up four bits; 0xFF for a non-digit
    uint8_t loVal[256]; // a digit's value; 0xFF for a non-digit
};

constexpr HexTables makeHexTables() {
    HexTables t{};
    const char* digits = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        t.high[b] = digits[b >> 4];
        t.low[b] = digits[b & 15];
        t.hiVal[b] = 0xFF;
        t.loVal[b] = 0xFF;
    }
    for (int d = 0; d < 16; ++d) {
        t.hiVal[static_cast<unsigned char>(digits[d])] = static_cast<uint8_t>(d << 4);
        t.loVal[static_cast<unsigned char>(digits[d])] = static_cast<uint8_t>(d);
        if (d >= 10) {
            t.hiVal['a' + d - 10] = static_cast<uint8_t>(d << 4);
            t.loVal['a' + d - 10] = static_cast<uint8_t>(d);
        }
    }
    return t;
}

inline const HexTables& hexTables() {
    static constexpr HexTables tables = makeHexTables();
    return tables;
}

// Writes 2n digits for n bytes.
inline void encodeHex(const uint8_t* in, std::size_t n, char* out) {
    const HexTables& t = hexTables();
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = t.high[in[i]];
        out[2 * i + 1] = t.low[in[i]];
    }
}

// Decodes 2n characters into n bytes; a pair holding a non-digit gives 0xFF.
inline void decodeHex(const uint8_t* in, std::size_t n, uint8_t* out) {
    const HexTables& t = hexTables();
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(t.hiVal[in[2 * i]] | t.loVal[in[2 * i + 1]]);
}

} // namespace vaultclient::detail
