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

TEST(Scrambler, ShortKeysShortTextsAndOverlongInputFail) {
    QORUnicodeString out = "prev";
    EXPECT_EQ(PRAXVaultServices::encrypt("k", "abc", out), E_FAIL);
    EXPECT_EQ(out.str(), "");
    out = "prev";
    EXPECT_EQ(PRAXVaultServices::decrypt("k", "0000", out), E_FAIL);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(PRAXVaultServices::encrypt("kk", "", out), 0);
    EXPECT_EQ(out.str(), "");
    // The empty text unscrambles to the empty text, as it scrambles to it; one character is
    // refused.
    for (const auto& [t, r] : {std::pair<const char*, int32_t>{"", 0}, {"A", E_FAIL}}) {
        out = "prev";
        EXPECT_EQ(PRAXVaultServices::decrypt("kk", t, out), r) << t;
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

// Every byte of the UTF-8 form is scrambled: non-ASCII text comes back whole, and the 512-byte
// limit counts bytes, not characters.
TEST(Scrambler, Utf8TextRoundTripsWhole) {
    const std::string texts[] = {"h\xC3\xA9llo w\xC3\xB6rld", "\xE2\x82\xAC",
                                 "\xF0\x9F\x93\x84 doc", "mixed \xE6\x96\x87\xE6\x9B\xB8 text",
                                 std::string(256, 'a') + "\xC3\xA9" + std::string(254, 'b')};
    for (const std::string& text : texts) {
        QORUnicodeString scrambled, back;
        ASSERT_EQ(PRAXVaultServices::encrypt("Kq", text, scrambled), 0) << text;
        EXPECT_EQ(scrambled.GetLengthInByte(), static_cast<int32_t>(2 * text.size()));
        EXPECT_EQ(PRAXVaultServices::decrypt("Kq", scrambled, back), 0);
        EXPECT_EQ(back.str(), text);
    }
    // 511 characters, 513 bytes: refused as 513 ASCII characters are.
    std::string long_ = std::string(509, 'a') + "\xC3\xA9\xC3\xA9";
    ASSERT_EQ(QORUnicodeString(long_).GetLengthInChar(), 511);
    vctest::TraceCapture trace;
    QORUnicodeString out = "caller's";
    EXPECT_EQ(PRAXVaultServices::encrypt("kk", long_, out), E_FAIL);
    EXPECT_EQ(out.str(), "caller's");
    EXPECT_EQ(trace.lines(),
              std::vector<std::string>{
                  "ERROR: ILLEGAL SEQUENCE OCTET LENGTH: LEGAL MAX VALUE IS 248 b!!!"});
}

// The unscrambled text ends at its first zero byte, as its 8-bit form does.
TEST(Scrambler, UnscrambledTextEndsAtAZeroByte) {
    struct Case {
        std::string plainBytes; // before scrambling, zero bytes included
        std::string text;       // what decrypt gives
    } cases[] = {
        {std::string("A\0", 2), "A"},
        {std::string("AB\0CD", 5), "AB"},
        {std::string("\0xyz", 4), ""},
    };
    for (const auto& c : cases) {
        std::string scrambled;
        for (std::size_t i = 0; i < c.plainBytes.size(); ++i)
            scrambled += static_cast<char>(c.plainBytes[i] ^ "kq"[i % 2]);
        QORUnicodeString out = "prev";
        EXPECT_EQ(PRAXVaultServices::decrypt("kq", hexOf(scrambled), out), 0);
        EXPECT_EQ(out.str(), c.text);
    }
    // Under the key bytes 0x01 the pairs 40 and 01 unscramble to 'A' and a zero byte.
    QORUnicodeString out;
    EXPECT_EQ(PRAXVaultServices::decrypt(QORUnicodeString("\x01\x01"), "4001", out), 0);
    EXPECT_EQ(out.str(), "A");
}

// A key character beyond ASCII masks with the first byte of its UTF-8 form, and the second mask
// byte comes from the key's second character, not from the first one's second byte. The
// expected digits are worked out by hand.
TEST(Scrambler, KeysBeyondAsciiMaskWithTheFirstByteOfEachCharacter) {
    struct Case {
        const char* key;
        const char* plain;
        const char* scrambled;
    } cases[] = {
        {"\xC3\xA9"
         "b",
         "abc", "A200A0"}, // é (C3 A9), b (62)
        {"\xE2\x82\xAC"
         "k",
         "abcd", "8309810F"}, // € (E2 82 AC), k (6B)
        {"\xF0\x9F\x98\x80"
         "Z",
         "Hi!", "B833D1"},                    // U+1F600 (F0 ...), Z (5A)
        {"a\xC3\xA9", "ab", "00A1"},          // a (61), é (C3)
        {"\xC3\xA9\xC3\xA9zz", "xy", "BBBA"}, // é, é: C3 twice
        {"\xC3\xA9"
         "b",
         "\xC3\xA9", "00CB"}, // a text beyond ASCII too
    };
    for (const auto& c : cases) {
        QORUnicodeString out;
        PRAXVaultServices::encrypt(c.key, c.plain, out);
        EXPECT_EQ(out.str(), c.scrambled) << c.key;
        QORUnicodeString back;
        PRAXVaultServices::decrypt(c.key, c.scrambled, back);
        EXPECT_EQ(back.str(), c.plain) << c.key;
    }
    // Five digits unscramble from zero bytes: the two mask bytes themselves.
    QORUnicodeString mask;
    EXPECT_EQ(PRAXVaultServices::decrypt("\xC3\xA9"
                                         "b",
                                         "12345", mask),
              E_FAIL);
    EXPECT_EQ(mask.str(), "\xC3"
                          "b");
    // One character of two bytes is one character: too short a key.
    QORUnicodeString out = "prev";
    EXPECT_EQ(PRAXVaultServices::encrypt("\xC3\xA9", "abc", out), E_FAIL);
    EXPECT_EQ(out.str(), "");
}
