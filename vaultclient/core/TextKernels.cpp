// Text kernels: escaping, UTF-16 narrowing and hex encoding, each as SSE2 code with its scalar
// twin beside it; Kernels.h says which of the two is built.

#include "vaultclient/core/detail/Kernels.h"

#include <cstring>

#if VAULTCLIENT_VECTOR_X86
#include <emmintrin.h>
#endif

namespace vaultclient::detail {
namespace {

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
constexpr ByteForms kForms;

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

} // namespace

// --- scalar twins

namespace scalar {

std::size_t escapedLength(const char* p, std::size_t n) {
    std::size_t length = n;
    for (std::size_t i = 0; i < n; ++i) length += kForms.extra(p[i]);
    return length;
}

std::size_t plainBlocks(const char* p, std::size_t n, std::size_t limit) {
    std::size_t i = 0;
    for (; n - i >= kBlockBytes && i < limit; i += kBlockBytes)
        for (std::size_t k = 0; k < kBlockBytes; ++k)
            if (kForms.width[static_cast<unsigned char>(p[i + k])] != 1) return i;
    return i;
}

char* escapeBlock(const char* p, std::size_t n, char* o, bool& escaped) {
    const std::size_t take = n < kBlockBytes ? n : kBlockBytes;
    for (std::size_t k = 0; k < take; ++k) escapeOne(o, static_cast<unsigned char>(p[k]), escaped);
    return o;
}

std::size_t unitCount(const char16_t* s, bool& ascii) {
    std::size_t n = 0;
    unsigned wide = 0;
    for (; s[n]; ++n) wide |= s[n] >= 0x80;
    ascii = wide == 0;
    return n;
}

void narrowAscii(const char16_t* s, std::size_t n, char* o) {
    for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<char>(s[i]);
}

void encodeHex(const uint8_t* in, std::size_t n, char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kHexTables.high[in[i]];
        out[2 * i + 1] = kHexTables.low[in[i]];
    }
}

} // namespace scalar

#if VAULTCLIENT_VECTOR_X86
namespace {

// --- SSE2

// The characters to escape, each repeated 16 times.
struct alignas(16) SpecialVectors {
    char c[8][16];
    constexpr SpecialVectors() : c{} {
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < 16; ++j) c[k][j] = kSpecialChars[k];
    }
};
constexpr SpecialVectors kSpecials;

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

// The bytes that the references of the whole blocks at p add, each block's summed at once;
// `done` is where the whole blocks end. Kept out of line: the loop for text with few
// references stays as tight as it is without it.
[[gnu::noinline]] std::size_t denseExtra(const char* p, std::size_t n, std::size_t& done) {
    __m128i sum = _mm_setzero_si128();
    std::size_t i = 0;
    for (; n - i >= kBlockBytes; i += kBlockBytes) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i extra = _mm_setzero_si128();
        for (int k = 0; k < 8; ++k)
            extra = _mm_or_si128(
                extra,
                _mm_and_si128(_mm_cmpeq_epi8(v, special(k)),
                              _mm_set1_epi8(static_cast<char>(kForms.extra(kSpecialChars[k])))));
        sum = _mm_add_epi64(sum, _mm_sad_epu8(extra, _mm_setzero_si128()));
    }
    done = i;
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sum)) +
           static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_srli_si128(sum, 8)));
}

std::size_t escapedLengthSse2(const char* p, std::size_t n) {
    std::size_t length = n, i = 0;
    for (; i < n && readable(p + i, n - i); i += kBlockBytes) {
        unsigned mask = blockMask(p + i, n - i);
        if (threeOrMore(mask) && n - i >= kBlockBytes) { // dense: the rest block by block at once
            std::size_t done = 0;
            length += denseExtra(p + i, n - i, done);
            i += done;
            break;
        }
        for (; mask; mask &= mask - 1) length += kForms.extra(p[i + __builtin_ctz(mask)]);
    }
    for (; i < n; ++i) length += kForms.extra(p[i]);
    return length;
}

std::size_t plainBlocksSse2(const char* p, std::size_t n, std::size_t limit) {
    std::size_t i = 0;
    while (n - i >= kBlockBytes && i < limit && !specialMask(p + i)) i += kBlockBytes;
    return i;
}

char* escapeBlockSse2(const char* p, std::size_t n, char* o, bool& escaped) {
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

std::size_t unitCountSse2(const char16_t* s, bool& ascii) {
    std::size_t n = 0;
    unsigned wide = 0;
    // Eight units at a time while they stay inside one page: units past the terminator are
    // read but not used.
    const __m128i zero = _mm_setzero_si128();
    const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (; blockInPage(s + n); n += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n));
        auto nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
        unsigned big = ~static_cast<unsigned>(
                           _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, highBits), zero))) &
                       0xFFFF;
        if (nul) { // only the units before the terminator count
            wide |= big & ((nul & (0u - nul)) - 1);
            ascii = wide == 0;
            return n + static_cast<std::size_t>(__builtin_ctz(nul)) / 2;
        }
        wide |= big;
    }
    for (; s[n]; ++n) wide |= s[n] >= 0x80;
    ascii = wide == 0;
    return n;
}

void narrowAsciiSse2(const char16_t* s, std::size_t n, char* o, bool roomPast) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) // 16 units narrowed to 16 bytes
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(o + i),
            _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 8))));
    if (roomPast)
        for (; i < n && blockInPage(s + i); i += 8) // 8 units to 8 bytes, some past n
            _mm_storel_epi64(
                reinterpret_cast<__m128i*>(o + i),
                _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)),
                                 _mm_setzero_si128()));
    if (i < n) scalar::narrowAscii(s + i, n - i, o + i);
}

void encodeHexSse2(const uint8_t* in, std::size_t n, char* out) {
    std::size_t i = 0;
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
    scalar::encodeHex(in + i, n - i, out + 2 * i);
}
} // namespace
#endif // VAULTCLIENT_VECTOR_X86

// --- the one place that picks vector code or its twin

#if VAULTCLIENT_VECTOR_X86
#define VAULTCLIENT_TEXT_KERNEL(name) name##Sse2
#else
#define VAULTCLIENT_TEXT_KERNEL(name) scalar::name
#endif

std::size_t escapedLength(const char* p, std::size_t n) {
    return VAULTCLIENT_TEXT_KERNEL(escapedLength)(p, n);
}

std::size_t plainBlocks(const char* p, std::size_t n, std::size_t limit) {
    return VAULTCLIENT_TEXT_KERNEL(plainBlocks)(p, n, limit);
}

char* escapeBlock(const char* p, std::size_t n, char* o, bool& escaped) {
    return VAULTCLIENT_TEXT_KERNEL(escapeBlock)(p, n, o, escaped);
}

std::size_t unitCount(const char16_t* s, bool& ascii) {
    return VAULTCLIENT_TEXT_KERNEL(unitCount)(s, ascii);
}

void narrowAscii(const char16_t* s, std::size_t n, char* o, bool roomPast) {
#if VAULTCLIENT_VECTOR_X86
    narrowAsciiSse2(s, n, o, roomPast);
#else
    (void)roomPast;
    scalar::narrowAscii(s, n, o);
#endif
}

void encodeHex(const uint8_t* in, std::size_t n, char* out) {
    VAULTCLIENT_TEXT_KERNEL(encodeHex)(in, n, out);
}

#undef VAULTCLIENT_TEXT_KERNEL

} // namespace vaultclient::detail
