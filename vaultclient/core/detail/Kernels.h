#pragma once

// Internal: the library's speed kernels behind one pointer-and-length interface. Each kernel
// has a scalar twin beside it; VAULTCLIENT_VECTOR_X86 (the one place that decides) says whether
// the x86 vector code is built. A VAULTCLIENT_PORTABLE build, or any processor family other
// than x86, builds the scalar twins alone. The CRC kernels are chosen at run time besides
// (crcKernelAvailable, activeCrcKernel).

#include "vaultclient/core/detail/MemoryChecker.h"
#include "vaultclient/core/detail/Pages.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) &&                             \
    !defined(VAULTCLIENT_PORTABLE)
#define VAULTCLIENT_VECTOR_X86 1
#else
#define VAULTCLIENT_VECTOR_X86 0
#endif

namespace vaultclient::detail {

// The vector kernels' block: 16 bytes.
constexpr std::size_t kBlockBytes = 16;

// Whether the 16 bytes at p lie in one page, so that reading them cannot fault even where a
// text ends before them (the bytes past its end are read but never used). Never under a memory
// checker, which would report those bytes.
inline bool blockInPage(const void* p) {
    return !VAULTCLIENT_MEMORY_CHECKER &&
           (reinterpret_cast<std::uintptr_t>(p) & (kPageSize - 1)) <= kPageSize - kBlockBytes;
}

// --- Escaping of message text: & < > " ' and tab, line feed, carriage return as references.

// The longest reference ("&quot;", "&apos;").
constexpr std::size_t kLongestEscape = 6;
// The room escapeBlock may write into: a whole block escaped, and one store's spill.
constexpr std::size_t kEscapeRoom = kBlockBytes * kLongestEscape + kBlockBytes;

// The length of the escaped form of the n bytes at p.
std::size_t escapedLength(const char* p, std::size_t n);
// How many of the bytes at p, in whole 16-byte blocks and at most `limit`, need no escaping:
//   std::size_t plainBlocks(const char* p, std::size_t n, std::size_t limit);
// Writes the escaped form of the first min(16, n) bytes at p to o, which has kEscapeRoom bytes
// of room; returns the end of what was written, and sets `escaped` when a reference was written:
//   char* escapeBlock(const char* p, std::size_t n, char* o, bool& escaped);
// Both inline, with their twins, in EscapeKernels.h (included below).

// --- UTF-16 text (as the XML parser delivers it).

// The number of units before the terminator; `ascii` tells whether all of them are below 0x80.
std::size_t unitCount(const char16_t* s, bool& ascii);
// The n units (all below 0x80) as n bytes at o. With roomPast, o has 8 bytes of room past n.
void narrowAscii(const char16_t* s, std::size_t n, char* o, bool roomPast);

// The scalar twins of the kernels above (plainBlocks and escapeBlock: EscapeKernels.h) and of
// encodeHex, built everywhere (the dispatching
// functions call them where no vector code is built; tests compare the two).
namespace scalar {
std::size_t escapedLength(const char* p, std::size_t n);
std::size_t unitCount(const char16_t* s, bool& ascii);
void narrowAscii(const char16_t* s, std::size_t n, char* o);
void encodeHex(const uint8_t* in, std::size_t n, char* out);
} // namespace scalar

// --- Hexadecimal digits.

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

inline constexpr HexTables kHexTables = makeHexTables();

inline bool isHexDigit(unsigned char c) {
    return kHexTables.loVal[c] != 0xFF;
}

// Writes 2n upper-case digits for the n bytes at in.
void encodeHex(const uint8_t* in, std::size_t n, char* out);

// The one hex decoder: the 2n digits at in (bytes or UTF-16 units) as n bytes; a pair holding
// anything but a digit gives 0xFF.
template <typename Unit> void decodeHex(const Unit* in, std::size_t n, uint8_t* out) {
    auto value = [](const uint8_t(&table)[256], Unit u) -> uint8_t {
        auto c = static_cast<std::size_t>(static_cast<std::make_unsigned_t<Unit>>(u));
        return c < 256 ? table[c] : uint8_t{0xFF};
    };
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(value(kHexTables.hiVal, in[2 * i]) |
                                      value(kHexTables.loVal, in[2 * i + 1]));
}

// --- The CRC of POSIX cksum (polynomial 0x04C11DB7, most significant bit first, initial value
// 0, no final complement here).

enum class CrcKernel { Table, Slice16, Pclmul, Vpclmul, Vpclmul512 };

// Whether this machine runs the kernel.
bool crcKernelAvailable(CrcKernel kernel);
// The fastest kernel this machine runs.
CrcKernel bestCrcKernel();
// The kernel the checksums use: the one VAULTCLIENT_CRC_KERNEL names (read once, when it is
// available here), else the fastest, unless useCrcKernel chose another.
CrcKernel activeCrcKernel();
// Makes the checksums use that kernel (an available one; others are ignored).
void useCrcKernel(CrcKernel kernel);
const char* crcKernelName(CrcKernel kernel);
// The kernel of that name; false for a name that is none.
bool crcKernelNamed(const char* name, CrcKernel& kernel);

// Continues the CRC `crc` over n bytes with the given kernel (which must be available).
uint32_t crcUpdate(CrcKernel kernel, uint32_t crc, const uint8_t* data, std::size_t n);
// Adds the length as cksum does (least significant byte first, while non-zero) and complements.
uint32_t crcFinish(uint32_t crc, uint64_t length);
// The CRC `crc` continued over `zeroes` zero bytes: crc times x^(8 zeroes) modulo the polynomial,
// in one multiplication per bit of zeroes that is set.
uint32_t crcShift(uint32_t crc, uint64_t zeroes);

} // namespace vaultclient::detail

#include "vaultclient/core/detail/EscapeKernels.h"
