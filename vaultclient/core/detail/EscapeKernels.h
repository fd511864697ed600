#pragma once

// Internal: the block escaper of message text, inline because it runs for every 16 bytes the
// writer escapes (a call each costs a fifth of the time on text dense with references). Part of
// the kernels' module: included by Kernels.h, whose page rule and dispatch it follows.

#include "vaultclient/core/detail/Kernels.h"

#include <cstring>

#if VAULTCLIENT_VECTOR_X86
#include <emmintrin.h>
#endif

namespace vaultclient::detail {
namespace escaping {

// The characters that are escaped, and their references.
constexpr char kSpecialChars[8] = {'&', '<', '>', '"', '\'', '\t', '\n', '\r'};
constexpr const char* kReferences[8] = {"&amp;",  "&lt;", "&gt;",  "&quot;",
                                        "&apos;", "&#9;", "&#10;", "&#13;"};

// Each byte's form in the text, itself or its reference, padded to 8 bytes so that it is
// copied with one fixed-size store, and that form's length.
struct ByteForms {
    char form[256][8] = {};
    uint8_t width[256] = {};
    constexpr ByteForms() {
        for (int c = 0; c < 256; ++c) {
            form[c][0] = static_cast<char>(c);
            width[c] = 1;
        }
        for (int i = 0; i < 8; ++i) {
            auto c = static_cast<unsigned char>(kSpecialChars[i]);
            uint8_t n = 0;
            for (; kReferences[i][n]; ++n) form[c][n] = kReferences[i][n];
            width[c] = n;
        }
    }
    // The bytes that a character's reference adds to the text.
    constexpr std::size_t extra(char c) const { return width[static_cast<unsigned char>(c)] - 1u; }
};
inline constexpr ByteForms kForms;

// Writes one byte's form at o (8 bytes of room) and moves o past it.
inline void escapeOne(char*& o, unsigned char c, bool& escaped) {
    std::memcpy(o, kForms.form[c], 8);
    o += kForms.width[c];
    escaped |= kForms.width[c] != 1;
}

// Whether three or more bits are set: the mask less its lowest bit, twice.
inline bool threeOrMore(unsigned mask) {
    mask &= mask - 1;
    return (mask & (mask - 1)) != 0;
}

} // namespace escaping

namespace scalar {

using escaping::escapeOne;
using escaping::kForms;

inline std::size_t plainBlocks(const char* p, std::size_t n, std::size_t limit) {
    std::size_t i = 0;
    for (; n - i >= kBlockBytes && i < limit; i += kBlockBytes)
        for (std::size_t k = 0; k < kBlockBytes; ++k)
            if (kForms.width[static_cast<unsigned char>(p[i + k])] != 1) return i;
    return i;
}

inline char* escapeBlock(const char* p, std::size_t n, char* o, bool& escaped) {
    const std::size_t take = n < kBlockBytes ? n : kBlockBytes;
    for (std::size_t k = 0; k < take; ++k) escapeOne(o, static_cast<unsigned char>(p[k]), escaped);
    return o;
}

} // namespace scalar

#if VAULTCLIENT_VECTOR_X86
namespace sse2 {

using escaping::escapeOne;
using escaping::kForms;
using escaping::kSpecialChars;
using escaping::threeOrMore;

// The characters to escape, each repeated 16 times.
struct alignas(16) SpecialVectors {
    char c[8][16];
    constexpr SpecialVectors() : c{} {
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < 16; ++j) c[k][j] = kSpecialChars[k];
    }
};
inline constexpr SpecialVectors kSpecials;

inline __m128i special(int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kSpecials.c[k]));
}

// Bit k set when byte k of the 16 at p needs escaping.
inline unsigned specialMask(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, special(0)), _mm_cmpeq_epi8(v, special(1))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, special(2)), _mm_cmpeq_epi8(v, special(3)))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, special(4)), _mm_cmpeq_epi8(v, special(5))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, special(6)), _mm_cmpeq_epi8(v, special(7)))));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// A block at p may be read whole when 16 bytes remain, or when it stays inside one page.
inline bool readable(const char* p, std::size_t n) {
    return n >= kBlockBytes || blockInPage(p);
}

// The mask of the block at p, with the bits past the text's end cleared.
inline unsigned blockMask(const char* p, std::size_t n) {
    unsigned mask = specialMask(p);
    return n >= kBlockBytes ? mask : mask & ((1u << n) - 1);
}

inline std::size_t plainBlocks(const char* p, std::size_t n, std::size_t limit) {
    std::size_t i = 0;
    while (n - i >= kBlockBytes && i < limit && !specialMask(p + i)) i += kBlockBytes;
    return i;
}

inline char* escapeBlock(const char* p, std::size_t n, char* o, bool& escaped) {
    if (!readable(p, n)) return scalar::escapeBlock(p, n, o, escaped);
    const std::size_t take = n < kBlockBytes ? n : kBlockBytes;
    unsigned mask = blockMask(p, n);
    if (threeOrMore(mask)) {
        for (std::size_t k = 0; k < take; ++k)
            escapeOne(o, static_cast<unsigned char>(p[k]), escaped);
    } else if (mask) {
        // The block goes through a copy on the stack, so that each piece between two
        // references is copied with one fixed-size store.
        alignas(16) char block[32] = {};
        std::memcpy(block, p, take);
        std::size_t k = 0;
        for (; mask; mask &= mask - 1) {
            auto j = static_cast<std::size_t>(__builtin_ctz(mask));
            std::memcpy(o, block + k, 16);
            o += j - k;
            auto c = static_cast<unsigned char>(block[j]);
            std::memcpy(o, kForms.form[c], 8);
            o += kForms.width[c];
            k = j + 1;
        }
        std::memcpy(o, block + k, 16);
        o += take - k;
        escaped = true;
    } else { // one store, which may run past the block's end into the room
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        o += take;
    }
    return o;
}

} // namespace sse2
#endif

inline std::size_t plainBlocks(const char* p, std::size_t n, std::size_t limit) {
#if VAULTCLIENT_VECTOR_X86
    return sse2::plainBlocks(p, n, limit);
#else
    return scalar::plainBlocks(p, n, limit);
#endif
}

inline char* escapeBlock(const char* p, std::size_t n, char* o, bool& escaped) {
#if VAULTCLIENT_VECTOR_X86
    return sse2::escapeBlock(p, n, o, escaped);
#else
    return scalar::escapeBlock(p, n, o, escaped);
#endif
}

} // namespace vaultclient::detail
