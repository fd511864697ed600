#include "tests/support/TestSupport.h"

#include <random>

namespace {
std::string hexOf(const std::string& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}
} // namespace

TEST(Scrambler, XorWithTheTwoKeyCharacters) {
    struct Case {
        const char* key;
        std::string plain;
    } cases[] = {{"KY", "abc"},
                 {"ab", "ab"},
                 {"zz", "hello world"},
                 {"\x01\x02", "~!@"},
                 {"K1extra", "abcd"}};
    for (const auto& c : cases) {
        std::string expected;
        for (std::size_t i = 0; i < c.plain.size(); ++i)
            expected += static_cast<char>(c.plain[i] ^ c.key[i % 2]);
        QORUnicodeString out;
        EXPECT_EQ(PRAXVaultServices::encrypt(c.key, c.plain, out), 0);
        EXPECT_EQ(out.str(), hexOf(expected)) << c.key;
        QORUnicodeString back;
        EXPECT_EQ(PRAXVaultServices::decrypt(c.key, out, back), 0);
        EXPECT_EQ(back.str(), c.plain);
    }
    QORUnicodeString out;
    PRAXVaultServices::encrypt("ab", "ab", out);
    EXPECT_EQ(out.str(), "0000"); // a byte equal to its mask byte
}

TEST(Scrambler, RefusedAndOddCases) {
    QORUnicodeString out = "prev";
    EXPECT_EQ(PRAXVaultServices::encrypt("k", "abc", out), E_FAIL);
    EXPECT_EQ(out.str(), "");
    out = "prev";
    EXPECT_EQ(PRAXVaultServices::decrypt("k", "0000", out), E_FAIL);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(PRAXVaultServices::encrypt("kk", "", out), 0);
    EXPECT_EQ(out.str(), "");
    for (const char* t : {"", "A"}) {
        out = "prev";
        EXPECT_EQ(PRAXVaultServices::decrypt("kk", t, out), E_FAIL);
        EXPECT_EQ(out.str(), "");
    }
    // Five characters decode from zero bytes: the first two mask bytes come out.
    EXPECT_EQ(PRAXVaultServices::decrypt("XY", "12345", out), E_FAIL);
    EXPECT_EQ(out.str(), "XY");

    vctest::TraceCapture trace;
    out = "caller's";
    EXPECT_EQ(PRAXVaultServices::encrypt("kk", std::string(513, 'a'), out), E_FAIL);
    EXPECT_EQ(out.str(), "caller's");
    EXPECT_EQ(trace.lines(),
              std::vector<std::string>{
                  "ERROR: ILLEGAL SEQUENCE OCTET LENGTH: LEGAL MAX VALUE IS 248 b!!!"});
}

TEST(Scrambler, RandomAsciiRoundTrips) {
    std::mt19937 rng(3);
    for (int n = 1; n <= 512; n += 13) {
        std::string text;
        for (int i = 0; i < n; ++i) text += static_cast<char>(32 + rng() % 95);
        std::string key = {static_cast<char>(33 + rng() % 94), static_cast<char>(33 + rng() % 94)};
        QORUnicodeString s, back;
        ASSERT_EQ(PRAXVaultServices::encrypt(key.c_str(), text, s), 0);
        ASSERT_EQ(s.GetLengthInByte(), 2 * n);
        ASSERT_EQ(PRAXVaultServices::decrypt(key.c_str(), s, back), 0);
        EXPECT_EQ(back.str(), text);
    }
}
