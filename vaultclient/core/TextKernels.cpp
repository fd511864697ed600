// Text kernels: the escaped length, UTF-16 scan and narrowing, and hex encoding, each as SSE2 code
// with its scalar twin beside it; Kernels.h says which of the two is built. The block escaper,
// which runs for every 16 bytes written, is inline in EscapeKernels.h.

#include "vaultclient/core/detail/Kernels.h"

#include <cstring>

#if VAULTCLIENT_VECTOR_X86
#include <emmintrin.h>
#endif

namespace vaultclient::detail {

using escaping::kForms;

// --- scalar twins

namespace scalar {

std::size_t escapedLength(const char* p, std::size_t n) {
    std::size_t length = n;
    for (std::size_t i = 0; i < n; ++i) length += kForms.extra(p[i]);
    return length;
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

using escaping::kSpecialChars;
using escaping::threeOrMore;
using sse2::blockMask;
using sse2::readable;
using sse2::special;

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

// --- the dispatching functions (VAULTCLIENT_VECTOR_X86 decides, in Kernels.h)

#if VAULTCLIENT_VECTOR_X86
#define VAULTCLIENT_TEXT_KERNEL(name) name##Sse2
#else
#define VAULTCLIENT_TEXT_KERNEL(name) scalar::name
#endif

std::size_t escapedLength(const char* p, std::size_t n) {
    return VAULTCLIENT_TEXT_KERNEL(escapedLength)(p, n);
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
