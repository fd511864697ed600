// CRC kernels: one byte at a time, slicing by 16 (the scalar twins), and carry-less
// multiplication folds with PCLMULQDQ (128-bit lanes) and VPCLMULQDQ (256-bit and, with
// AVX-512, 512-bit registers), chosen at run time here, the one place that chooses. The folds
// work in the CRC's own bit order: each 16-byte block is byte-reversed so that its first bit is
// the most significant.

#include "vaultclient/core/detail/Kernels.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

// The carry-less kernels exist where the x86 vector code is built (VAULTCLIENT_VECTOR_X86);
// elsewhere the table kernels alone are.
#if VAULTCLIENT_VECTOR_X86
#include <immintrin.h>
#endif

namespace vaultclient::detail {
namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

struct SliceTables {
    uint32_t t[16][256];
};

constexpr SliceTables makeTables() {
    SliceTables s{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : (c << 1);
        s.t[0][b] = c;
    }
    for (int k = 1; k < 16; ++k)
        for (uint32_t b = 0; b < 256; ++b)
            s.t[k][b] = (s.t[k - 1][b] << 8) ^ s.t[0][s.t[k - 1][b] >> 24];
    return s;
}

constexpr SliceTables kTables = makeTables();

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t crcTable(uint32_t crc, const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) crc = (crc << 8) ^ kTables.t[0][(crc >> 24) ^ p[i]];
    return crc;
}

uint32_t crcSlice16(uint32_t crc, const uint8_t* p, std::size_t n) {
    const auto& t = kTables.t;
    while (n >= 16) {
        uint32_t w0 = be32(p) ^ crc, w1 = be32(p + 4), w2 = be32(p + 8), w3 = be32(p + 12);
        crc = t[15][w0 >> 24] ^ t[14][(w0 >> 16) & 0xFF] ^ t[13][(w0 >> 8) & 0xFF] ^
              t[12][w0 & 0xFF] ^ t[11][w1 >> 24] ^ t[10][(w1 >> 16) & 0xFF] ^
              t[9][(w1 >> 8) & 0xFF] ^ t[8][w1 & 0xFF] ^ t[7][w2 >> 24] ^ t[6][(w2 >> 16) & 0xFF] ^
              t[5][(w2 >> 8) & 0xFF] ^ t[4][w2 & 0xFF] ^ t[3][w3 >> 24] ^ t[2][(w3 >> 16) & 0xFF] ^
              t[1][(w3 >> 8) & 0xFF] ^ t[0][w3 & 0xFF];
        p += 16;
        n -= 16;
    }
    return crcTable(crc, p, n);
}

#if VAULTCLIENT_VECTOR_X86
// x^n mod P, as a 32-bit remainder (bit i is the coefficient of x^i).
constexpr uint64_t xPowMod(unsigned n) {
    uint64_t r = 1; // x^0
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x100000000ull) r ^= 0x100000000ull | kPoly;
    }
    return r;
}

// Fold constants for moving a 128-bit accumulator forward by `bits`: the high half is
// multiplied by x^(bits+64) mod P, the low half by x^bits mod P.
struct Fold {
    uint64_t lo, hi;
};
constexpr Fold foldBy(unsigned bits) {
    return {xPowMod(bits), xPowMod(bits + 64)};
}

constexpr Fold kFold128 = foldBy(128);
constexpr Fold kFold1024 = foldBy(1024);
constexpr Fold kFold2048 = foldBy(2048);

// Writes a folded 128-bit remainder back as the 16 message bytes it stands for.
__attribute__((target("sse4.1,pclmul"))) inline void storeBlock(__m128i v, uint8_t out[16]) {
    const __m128i rev = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, rev));
}

__attribute__((target("sse4.1,pclmul"))) inline __m128i loadBlock(const uint8_t* q) {
    const __m128i rev = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), rev);
}

__attribute__((target("avx2,vpclmulqdq,pclmul"))) inline __m256i loadPair(const uint8_t* q) {
    const __m256i rev = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                         14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)), rev);
}

__attribute__((target("sse4.1,pclmul"))) inline __m128i fold128(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

// Folds the whole 16-byte blocks left into the remainder x, then finishes with the table over
// the remainder's 16 message bytes and the tail of fewer than 16.
__attribute__((target("sse4.1,pclmul"))) uint32_t finishFold(__m128i x, __m128i k128,
                                                             const uint8_t* p, std::size_t n) {
    while (n >= 16) {
        x = _mm_xor_si128(fold128(x, k128), loadBlock(p));
        p += 16;
        n -= 16;
    }
    uint8_t block[16];
    storeBlock(x, block);
    return crcSlice16(crcSlice16(0, block, 16), p, n);
}

// Eight 16-byte lanes, 128 bytes a round: more independent carry-less products in flight than
// with four (measured about 5 % faster here; the products' throughput is the limit).
__attribute__((target("sse4.1,pclmul"))) uint32_t crcPclmul(uint32_t crc, const uint8_t* p,
                                                            std::size_t n) {
    if (n < 256) return crcSlice16(crc, p, n);
    __m128i x[8];
    for (std::size_t i = 0; i < 8; ++i) x[i] = loadBlock(p + 16 * i);
    x[0] = _mm_xor_si128(x[0], _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    p += 128;
    n -= 128;
    const __m128i k1024 =
        _mm_set_epi64x(static_cast<long long>(kFold1024.hi), static_cast<long long>(kFold1024.lo));
    while (n >= 128) {
#pragma GCC unroll 8 // the accumulators stay in registers only when unrolled
        for (std::size_t i = 0; i < 8; ++i)
            x[i] = _mm_xor_si128(fold128(x[i], k1024), loadBlock(p + 16 * i));
        p += 128;
        n -= 128;
    }
    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(kFold128.hi), static_cast<long long>(kFold128.lo));
    __m128i r = x[0];
    for (int i = 1; i < 8; ++i) r = _mm_xor_si128(fold128(r, k128), x[i]);
    return finishFold(r, k128, p, n);
}

__attribute__((target("avx2,vpclmulqdq,pclmul"))) inline __m256i fold256(__m256i a, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x11),
                            _mm256_clmulepi64_epi128(a, k, 0x00));
}

__attribute__((target("avx2,vpclmulqdq,pclmul"))) uint32_t
crcVpclmul(uint32_t crc, const uint8_t* p, std::size_t n) {
    if (n < 256) return crcPclmul(crc, p, n);
    __m256i y0 =
        _mm256_xor_si256(loadPair(p), _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0));
    __m256i y1 = loadPair(p + 32), y2 = loadPair(p + 64), y3 = loadPair(p + 96);
    p += 128;
    n -= 128;
    const __m256i k1024 = _mm256_set_epi64x(
        static_cast<long long>(kFold1024.hi), static_cast<long long>(kFold1024.lo),
        static_cast<long long>(kFold1024.hi), static_cast<long long>(kFold1024.lo));
    while (n >= 128) {
        y0 = _mm256_xor_si256(fold256(y0, k1024), loadPair(p));
        y1 = _mm256_xor_si256(fold256(y1, k1024), loadPair(p + 32));
        y2 = _mm256_xor_si256(fold256(y2, k1024), loadPair(p + 64));
        y3 = _mm256_xor_si256(fold256(y3, k1024), loadPair(p + 96));
        p += 128;
        n -= 128;
    }
    // Eight 128-bit lanes in message order, folded into the last one.
    __m128i lanes[8] = {_mm256_castsi256_si128(y0), _mm256_extracti128_si256(y0, 1),
                        _mm256_castsi256_si128(y1), _mm256_extracti128_si256(y1, 1),
                        _mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1),
                        _mm256_castsi256_si128(y3), _mm256_extracti128_si256(y3, 1)};
    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(kFold128.hi), static_cast<long long>(kFold128.lo));
    __m128i x = lanes[0];
    for (int i = 1; i < 8; ++i) x = _mm_xor_si128(fold128(x, k128), lanes[i]);
    return finishFold(x, k128, p, n);
}

#define VAULTCLIENT_TARGET_512 "avx512f,avx512bw,vpclmulqdq,avx2,pclmul,sse4.1"

// Each 16-byte lane reversed, as loadBlock does.
__attribute__((target(VAULTCLIENT_TARGET_512))) inline __m512i loadQuad(const uint8_t* q) {
    const __m512i rev = _mm512_set_epi64(0x0001020304050607, 0x08090A0B0C0D0E0F, 0x0001020304050607,
                                         0x08090A0B0C0D0E0F, 0x0001020304050607, 0x08090A0B0C0D0E0F,
                                         0x0001020304050607, 0x08090A0B0C0D0E0F);
    return _mm512_shuffle_epi8(_mm512_loadu_si512(q), rev);
}

// a folded forward by k, plus the next data b: three terms xored in one instruction.
__attribute__((target(VAULTCLIENT_TARGET_512))) inline __m512i fold512(__m512i a, __m512i k,
                                                                       __m512i b) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x11),
                                     _mm512_clmulepi64_epi128(a, k, 0x00), b, 0x96);
}

// Four 512-bit registers, 256 bytes a round: sixteen 128-bit lanes, each folded 2048 bits on.
__attribute__((target(VAULTCLIENT_TARGET_512))) uint32_t
crcVpclmul512(uint32_t crc, const uint8_t* p, std::size_t n) {
    if (n < 512) return crcVpclmul(crc, p, n);
    __m512i z0 = _mm512_xor_si512(
        loadQuad(p), _mm512_inserti32x4(_mm512_setzero_si512(),
                                        _mm_set_epi32(static_cast<int>(crc), 0, 0, 0), 0));
    __m512i z1 = loadQuad(p + 64), z2 = loadQuad(p + 128), z3 = loadQuad(p + 192);
    p += 256;
    n -= 256;
    const auto hi = static_cast<long long>(kFold2048.hi), lo = static_cast<long long>(kFold2048.lo);
    const __m512i k2048 = _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
    while (n >= 256) {
        z0 = fold512(z0, k2048, loadQuad(p));
        z1 = fold512(z1, k2048, loadQuad(p + 64));
        z2 = fold512(z2, k2048, loadQuad(p + 128));
        z3 = fold512(z3, k2048, loadQuad(p + 192));
        p += 256;
        n -= 256;
    }
    // Sixteen 128-bit lanes in message order, folded into the last one.
    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(kFold128.hi), static_cast<long long>(kFold128.lo));
    alignas(64) uint8_t lanes[256];
    _mm512_store_si512(lanes, z0);
    _mm512_store_si512(lanes + 64, z1);
    _mm512_store_si512(lanes + 128, z2);
    _mm512_store_si512(lanes + 192, z3);
    __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    for (std::size_t i = 1; i < 16; ++i)
        x = _mm_xor_si128(fold128(x, k128),
                          _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 16 * i)));
    return finishFold(x, k128, p, n);
}

#undef VAULTCLIENT_TARGET_512

#endif // VAULTCLIENT_VECTOR_X86

} // namespace

bool crcKernelAvailable(CrcKernel kernel) {
    switch (kernel) {
    case CrcKernel::Table:
    case CrcKernel::Slice16:
        return true;
#if VAULTCLIENT_VECTOR_X86
    case CrcKernel::Pclmul:
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    case CrcKernel::Vpclmul:
        return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2") &&
               __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    case CrcKernel::Vpclmul512:
        return crcKernelAvailable(CrcKernel::Vpclmul) && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw");
#else
    case CrcKernel::Pclmul:
    case CrcKernel::Vpclmul:
    case CrcKernel::Vpclmul512:
        return false;
#endif
    }
    return false;
}

CrcKernel bestCrcKernel() {
    static const CrcKernel best = [] {
        if (crcKernelAvailable(CrcKernel::Vpclmul512)) return CrcKernel::Vpclmul512;
        if (crcKernelAvailable(CrcKernel::Vpclmul)) return CrcKernel::Vpclmul;
        if (crcKernelAvailable(CrcKernel::Pclmul)) return CrcKernel::Pclmul;
        return CrcKernel::Slice16;
    }();
    return best;
}

namespace {

std::atomic<int> chosenKernel{-1};

// The kernel that VAULTCLIENT_CRC_KERNEL names, read once; the fastest where the variable is
// unset, names no kernel, or names one this machine lacks.
CrcKernel startKernel() {
    static const CrcKernel start = [] {
        CrcKernel k = bestCrcKernel();
        const char* name = std::getenv("VAULTCLIENT_CRC_KERNEL");
        CrcKernel named = k;
        if (name && crcKernelNamed(name, named) && crcKernelAvailable(named)) k = named;
        return k;
    }();
    return start;
}

} // namespace

CrcKernel activeCrcKernel() {
    int k = chosenKernel.load(std::memory_order_relaxed);
    return k < 0 ? startKernel() : static_cast<CrcKernel>(k);
}

void useCrcKernel(CrcKernel kernel) {
    if (crcKernelAvailable(kernel))
        chosenKernel.store(static_cast<int>(kernel), std::memory_order_relaxed);
}

const char* crcKernelName(CrcKernel kernel) {
    switch (kernel) {
    case CrcKernel::Table:
        return "table";
    case CrcKernel::Slice16:
        return "slice16";
    case CrcKernel::Pclmul:
        return "pclmulqdq";
    case CrcKernel::Vpclmul:
        return "vpclmulqdq";
    case CrcKernel::Vpclmul512:
        return "vpclmulqdq512";
    }
    return "?";
}

bool crcKernelNamed(const char* name, CrcKernel& kernel) {
    for (CrcKernel k : {CrcKernel::Table, CrcKernel::Slice16, CrcKernel::Pclmul, CrcKernel::Vpclmul,
                        CrcKernel::Vpclmul512})
        if (std::strcmp(name, crcKernelName(k)) == 0) {
            kernel = k;
            return true;
        }
    return false;
}

uint32_t crcUpdate(CrcKernel kernel, uint32_t crc, const uint8_t* data, std::size_t n) {
    switch (kernel) {
    case CrcKernel::Table:
        return crcTable(crc, data, n);
    case CrcKernel::Slice16:
#if !VAULTCLIENT_VECTOR_X86
    case CrcKernel::Pclmul: // not built here: the portable kernel stands in
    case CrcKernel::Vpclmul:
    case CrcKernel::Vpclmul512:
#endif
        return crcSlice16(crc, data, n);
#if VAULTCLIENT_VECTOR_X86
    case CrcKernel::Pclmul:
        return crcPclmul(crc, data, n);
    case CrcKernel::Vpclmul:
        return crcVpclmul(crc, data, n);
    case CrcKernel::Vpclmul512:
        return crcVpclmul512(crc, data, n);
#endif
    }
    return crc;
}

uint32_t crcFinish(uint32_t crc, uint64_t length) {
    for (; length > 0; length >>= 8)
        crc = (crc << 8) ^ kTables.t[0][(crc >> 24) ^ static_cast<uint8_t>(length)];
    return ~crc;
}

namespace {

// a times b modulo the polynomial, most significant bit first (bit i stands for x^i).
constexpr uint32_t multiplyModulo(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int bit = 31; bit >= 0; --bit) {
        r = (r << 1) ^ ((r & 0x80000000u) ? kPoly : 0u);
        if ((b >> bit) & 1u) r ^= a;
    }
    return r;
}

// x^(8 * 2^k) modulo the polynomial, for each bit k of a byte count.
constexpr std::array<uint32_t, 64> makeZeroPowers() {
    std::array<uint32_t, 64> p{};
    p[0] = 0x100; // x^8: one zero byte
    for (std::size_t k = 1; k < p.size(); ++k) p[k] = multiplyModulo(p[k - 1], p[k - 1]);
    return p;
}

constexpr std::array<uint32_t, 64> kZeroPowers = makeZeroPowers();

} // namespace

uint32_t crcShift(uint32_t crc, uint64_t zeroes) {
    for (std::size_t k = 0; zeroes != 0 && crc != 0; ++k, zeroes >>= 1)
        if (zeroes & 1) crc = multiplyModulo(crc, kZeroPowers[k]);
    return crc;
}

} // namespace vaultclient::detail
