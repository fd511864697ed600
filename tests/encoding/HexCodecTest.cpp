/*
 * Checks the conversion between bytes and hexadecimal text in both directions. Encoding is
 * compared with fixed strings and a digit table, and decoding with a table of texts, buffer sizes
 * and return codes. A round trip then joins the two, which alone would miss an error that both
 * directions share, so the fixed expectations matter.
 */
#include "tests/support/TestSupport.h"

#include <random>

namespace {
std::vector<uint8_t> decode(const char* text, uint32_t size, int32_t& result) {
    // The filler 0x5A differs from every expected byte, so a zero in the result proves that
    // fromHexa wrote it, also when it returns an error.
    std::vector<uint8_t> out(size, 0x5A);
    _SEQUENCE_SEQUENCE_octet seq(size, size, out.data(), 0);
    result = PRAXVaultServices::fromHexa(text, seq);
    EXPECT_EQ(seq.length(), size);
    return out;
}
} // namespace

TEST(HexCodec, EncodesUpperCaseTwoDigitsPerByte) {
    uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    _SEQUENCE_SEQUENCE_octet seq(3, 3, bytes, 0);
    QORUnicodeString text = "old";
    EXPECT_EQ(PRAXVaultServices::toHexa(seq, text), 0);
    EXPECT_EQ(text.str(), "00ABFF");
    // The text still holds "00ABFF" here, so an empty sequence must clear it, not just return 0.
    _SEQUENCE_SEQUENCE_octet empty(0, 0, bytes, 0);
    EXPECT_EQ(PRAXVaultServices::toHexa(empty, text), 0);
    EXPECT_EQ(text.str(), "");
}

TEST(HexCodec, RefusesMoreThan512BytesWithOneTraceLine) {
    std::vector<uint8_t> big(513, 0x11);
    vctest::TraceCapture trace;
    // 512 bytes is the longest accepted length: each 0x11 becomes "11", 1024 characters in all,
    // with no trace line.
    _SEQUENCE_SEQUENCE_octet seq512(512, 512, big.data(), 0);
    QORUnicodeString text = "keep";
    EXPECT_EQ(PRAXVaultServices::toHexa(seq512, text), 0);
    EXPECT_EQ(text.str(), std::string(1024, '1'));
    EXPECT_TRUE(trace.lines().empty());
    _SEQUENCE_SEQUENCE_octet seq513(513, 513, big.data(), 0);
    text = "keep";
    EXPECT_EQ(PRAXVaultServices::toHexa(seq513, text), E_FAIL);
    EXPECT_EQ(text.str(), "keep");
    EXPECT_EQ(trace.lines(),
              std::vector<std::string>{
                  "ERROR: ILLEGAL SEQUENCE OCTET LENGTH: LEGAL MAX VALUE IS 248 b!!!"});
}

// A character that is no hex digit is not an error: "G1" and "1G" return 0 and give 0xFF, just as
// "fF" does. Spare room is zeroed, so "0A" into four bytes gives 0A 00 00 00.
TEST(HexCodec, DecodesPairsAndRefusesEmptyOddAndShortInput) {
    struct Case {
        const char* text;
        uint32_t size;
        int32_t result;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"", 2, -1, {0, 0}},           {"ABC", 2, -2, {0, 0}}, {"ABCD", 1, -3, {0}},
        {"ab01", 2, 0, {0xAB, 0x01}},  {"G1", 1, 0, {0xFF}},   {"1G", 1, 0, {0xFF}},
        {"0A", 4, 0, {0x0A, 0, 0, 0}}, {"fF", 1, 0, {0xFF}},
    };
    for (const auto& c : cases) {
        int32_t r = 99;
        EXPECT_EQ(decode(c.text, c.size, r), c.bytes) << c.text;
        EXPECT_EQ(r, c.result) << c.text;
    }
}

TEST(HexCodec, RoundTripsRandomSequences) {
    std::mt19937 rng(7);
    // The lengths run 1, 38, 75 up to 482, odd and even in turn.
    for (uint32_t n = 1; n <= 512; n += 37) {
        std::vector<uint8_t> in(n), out(n);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        _SEQUENCE_SEQUENCE_octet src(n, n, in.data(), 0), dst(n, n, out.data(), 0);
        QORUnicodeString text;
        ASSERT_EQ(PRAXVaultServices::toHexa(src, text), 0);
        ASSERT_EQ(PRAXVaultServices::fromHexa(text, dst), 0);
        EXPECT_EQ(in, out);
    }
}

// Sequences of 16 bytes and more, all byte values 00 to FF among them: upper-case digits,
// character by character, wherever a byte stands.
TEST(HexCodec, LongSequencesEncodeInUpperCase) {
    static const char* digits = "0123456789ABCDEF";
    for (uint32_t n : {16u, 17u, 31u, 32u, 48u, 255u, 256u, 257u, 511u, 512u}) {
        // The shift moves each value to another position, and the cast wraps past 255: with shift
        // 1, byte 255 is 00.
        for (uint32_t shift : {0u, 1u, 7u}) {
            std::vector<uint8_t> bytes(n);
            for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i + shift);
            _SEQUENCE_SEQUENCE_octet seq(n, n, bytes.data(), 0);
            QORUnicodeString text;
            ASSERT_EQ(PRAXVaultServices::toHexa(seq, text), 0);
            const std::string& got = text.str();
            ASSERT_EQ(got.size(), 2u * n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(got[2 * i], digits[bytes[i] >> 4]) << n << " bytes, byte " << i;
                ASSERT_EQ(got[2 * i + 1], digits[bytes[i] & 15]) << n << " bytes, byte " << i;
            }
        }
    }
}
