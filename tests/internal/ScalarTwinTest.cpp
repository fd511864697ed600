// The text kernels and their scalar twins, both called in the build that ships, against plain
// references: every kind of byte or UTF-16 unit at every position of short texts and of a few
// long ones. The portable build (VAULTCLIENT_PORTABLE) runs the twins alone through the whole
// suite; this is the part of that which costs nothing here.

#include "vaultclient/core/detail/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vaultclient::detail;

namespace {

// Lengths 0 to 70 (every alignment of a block's end), and a few long texts.
std::vector<std::size_t> lengths() {
    std::vector<std::size_t> n;
    for (std::size_t i = 0; i <= 70; ++i) n.push_back(i);
    for (std::size_t i : {255, 256, 257, 1000, 4099}) n.push_back(i);
    return n;
}

// Every position of a short text; of a long one the ends and those about a block's edges.
std::vector<std::size_t> positions(std::size_t n) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < n; ++i)
        if (n <= 70 || i < 20 || i + 20 >= n || i % 16 <= 1 || i % 16 == 15) at.push_back(i);
    return at;
}

std::string escapeReference(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

// A unit of each kind at each position: the count, and whether every unit is below 0x80, from
// the scan and its twin; an all-ASCII text narrowed by both.
TEST(ScalarTwins, Utf16ScanFindsEveryUnitAboveAsciiAtEveryPosition) {
    const char16_t kinds[] = {0x01,  0x41,   0x7F,   0x80,   0xE9,   0xFF,   0x100,  0x7FF,
                              0x800, 0x4E2D, 0x7FFF, 0x8000, 0xD800, 0xDC00, 0xFFFD, 0xFFFF};
    for (std::size_t n : lengths()) {
        for (char16_t kind : kinds) {
            for (std::size_t at : positions(n)) {
                std::u16string text(n, u'a');
                text[at] = kind;
                const bool expected = kind < 0x80;
                bool ascii = !expected, twinAscii = !expected;
                EXPECT_EQ(unitCount(text.c_str(), ascii), n) << n << " " << at;
                EXPECT_EQ(scalar::unitCount(text.c_str(), twinAscii), n) << n << " " << at;
                EXPECT_EQ(ascii, expected)
                    << "unit " << unsigned(kind) << " at " << at << " of " << n;
                EXPECT_EQ(twinAscii, expected)
                    << "twin: unit " << unsigned(kind) << " at " << at << " of " << n;
            }
        }
        std::u16string text(n, u'\0');
        std::string expected(n, ' ');
        for (std::size_t i = 0; i < n; ++i) {
            text[i] = static_cast<char16_t>(1 + i % 0x7F);
            expected[i] = static_cast<char>(1 + i % 0x7F);
        }
        bool ascii = false;
        EXPECT_EQ(scalar::unitCount(text.c_str(), ascii), n);
        EXPECT_TRUE(ascii) << n;
        std::string narrowed(n + 8, '#'), twin(n, '#');
        narrowAscii(text.c_str(), n, narrowed.data(), true);
        scalar::narrowAscii(text.c_str(), n, twin.data());
        EXPECT_EQ(narrowed.substr(0, n), expected) << n;
        EXPECT_EQ(twin, expected) << n;
    }
}

// Each byte at each position of a text of plain letters: the escaped length, the clean blocks
// before it and the block escaped, from the kernels and their twins.
TEST(ScalarTwins, EscapingFindsEveryByteThatNeedsAReference) {
    for (std::size_t n : lengths()) {
        if (n > 257) continue; // (every byte value at every position: the short ones suffice)
        for (int value = 0; value < 256; ++value) {
            for (std::size_t at : positions(n)) {
                std::string text(n, 'x');
                text[at] = static_cast<char>(value);
                const std::string expected = escapeReference(text);
                const bool plain = expected.size() == n;
                const std::string where = std::to_string(value) + " at " + std::to_string(at) +
                                          " of " + std::to_string(n);
                EXPECT_EQ(escapedLength(text.data(), n), expected.size()) << where;
                EXPECT_EQ(scalar::escapedLength(text.data(), n), expected.size()) << where;
                const std::size_t whole = n / kBlockBytes * kBlockBytes;
                const std::size_t clean =
                    plain ? whole : std::min(whole, at / kBlockBytes * kBlockBytes);
                EXPECT_EQ(plainBlocks(text.data(), n, n), clean) << where;
                EXPECT_EQ(scalar::plainBlocks(text.data(), n, n), clean) << where;
                // The block that holds the byte, escaped by both.
                const std::size_t from = at / kBlockBytes * kBlockBytes;
                const std::size_t take = std::min(kBlockBytes, n - from);
                const std::string block = escapeReference(text.substr(from, take));
                std::vector<char> room(kEscapeRoom), twinRoom(kEscapeRoom);
                bool escaped = false, twinEscaped = false;
                char* end = escapeBlock(text.data() + from, n - from, room.data(), escaped);
                char* twinEnd =
                    scalar::escapeBlock(text.data() + from, n - from, twinRoom.data(), twinEscaped);
                EXPECT_EQ(std::string(room.data(), end), block) << where;
                EXPECT_EQ(std::string(twinRoom.data(), twinEnd), block) << where;
                EXPECT_EQ(escaped, !plain) << where;
                EXPECT_EQ(twinEscaped, !plain) << where;
            }
        }
    }
}

// Every byte value at every position: two upper-case digits each, from the kernel and its twin.
TEST(ScalarTwins, HexEncodingOfEveryByte) {
    for (std::size_t n : lengths()) {
        std::vector<uint8_t> bytes(n);
        std::string expected;
        for (std::size_t i = 0; i < n; ++i) {
            bytes[i] = static_cast<uint8_t>(i * 97 + 13);
            expected += "0123456789ABCDEF"[bytes[i] >> 4];
            expected += "0123456789ABCDEF"[bytes[i] & 15];
        }
        std::string digits(2 * n, ' '), twin(2 * n, ' ');
        encodeHex(bytes.data(), n, digits.data());
        scalar::encodeHex(bytes.data(), n, twin.data());
        EXPECT_EQ(digits, expected) << n;
        EXPECT_EQ(twin, expected) << n;
    }
}
