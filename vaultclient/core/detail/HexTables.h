#pragma once

// Internal: the hex codec's look-up tables, shared by the codec, the message writer and reader.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    std::size_t i = 0;
#if defined(__SSE2__)
    // 16 bytes at a time: split into nibbles, interleave high and low, then map 0-9 to '0'-'9'
    // and 10-15 to 'A'-'F'.
    const __m128i mask = _mm_set1_epi8(0x0F), nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0'),
                  gap = _mm_set1_epi8('A' - '0' - 10);
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask), lo = _mm_and_si128(v, mask);
        __m128i a = _mm_unpacklo_epi8(hi, lo), b = _mm_unpackhi_epi8(hi, lo);
        a = _mm_add_epi8(_mm_add_epi8(a, zero), _mm_and_si128(_mm_cmpgt_epi8(a, nine), gap));
        b = _mm_add_epi8(_mm_add_epi8(b, zero), _mm_and_si128(_mm_cmpgt_epi8(b, nine), gap));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), b);
    }
#endif
    for (; i < n; ++i) {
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
