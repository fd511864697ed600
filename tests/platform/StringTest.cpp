/*
 * Pins down how QORUnicodeString treats text held as UTF-8 and how an octet sequence works on a
 * buffer it is given. Lengths, indexes, search results and replacement ranges count characters,
 * while the stored bytes come back unchanged even where they are not valid UTF-8. Number
 * formatting and parsing, comparison, joining and the UTF-8 and UTF-16 buffer conversions follow.
 * Each test builds its own objects, so their order does not matter.
 */
#include "tests/support/TestSupport.h"

TEST(QORUnicodeString, CountsCodePointsAndKeepsInvalidBytes) {
    struct Case {
        std::string bytes;
        int32_t chars;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"Plan \xC3\xA9.txt", 10},
        {"\xE2\x82\xAC", 1},      // one three-byte character
        {"\xF0\x9F\x98\x80z", 2}, // a four-byte character, then z
        {"\xFF\xFE", 2},          // bytes that are not UTF-8 count one each
        {"\xC3", 1},              // a truncated sequence
        {"\xE0\x80\x80", 3},      // an overlong form is three bytes
        {"\xED\xA0\x80", 3},      // an encoded surrogate is three bytes
    };
    for (const auto& c : cases) {
        QORUnicodeString s(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(s.GetLengthInChar(), c.chars) << c.bytes;
        // The two lengths differ as soon as a character takes several bytes: "Plan é.txt" has 10
        // characters in 11 bytes.
        EXPECT_EQ(s.GetLengthInByte(), static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(std::string(s.ConvertToChar()), c.bytes);
    }
}

TEST(QORUnicodeString, IndexesFindsAndReplacesByCharacter) {
    QORUnicodeString s("\xC3\xA9t\xC3\xA9.Vault");
    EXPECT_STREQ(s[0].ConvertToChar(), "\xC3\xA9");
    EXPECT_STREQ(s[1].ConvertToChar(), "t");
    EXPECT_STREQ(s[99].ConvertToChar(), "");
    // The match starts at byte 5, but both é before it take two bytes, so its character position
    // is 3.
    EXPECT_EQ(s.FindPosition(".Vault", 0), 3);
    EXPECT_EQ(s.FindPosition("\xC3\xA9", 1), 2);
    EXPECT_EQ(s.FindPosition("x", 0), -1);
    EXPECT_EQ(s.SearchSubString("\xC3\xA9", 0, QORSearchForward), 0);
    // A backward search from -1 starts at the end, so it meets the é at 2 before the one at 0.
    EXPECT_EQ(s.SearchSubString("\xC3\xA9", -1, QORSearchBackward), 2);
    EXPECT_EQ(s.ReplaceSubString(1, 1, "&amp;"), 0);
    EXPECT_EQ(s.str(), "\xC3\xA9&amp;\xC3\xA9.Vault");
    EXPECT_EQ(s.ReplaceSubString(100, 1, "x"), -1);
}

TEST(QORUnicodeString, NumbersCompareAndConcatenation) {
    QORUnicodeString s;
    EXPECT_EQ(s.BuildFromNum(int32_t{-42}, "%d"), 0);
    EXPECT_EQ(s.str(), "-42");
    EXPECT_EQ(s.BuildFromNum(uint32_t{4294967295u}, "%u"), 0);
    EXPECT_EQ(s.str(), "4294967295");
    EXPECT_EQ(s.BuildFromNum(int32_t{1}, "%s"), -1); // never a string conversion
    // A refused format leaves the earlier text in place.
    EXPECT_EQ(s.str(), "4294967295");

    int32_t v = 7;
    EXPECT_EQ(QORUnicodeString("  12abc").ConvertToNum(v, "%d"), 1);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(QORUnicodeString("abc").ConvertToNum(v, "%d"), 0);
    EXPECT_EQ(v, 12);

    // Equal strings compare as 2, not as 0 like strcmp.
    EXPECT_EQ(QORUnicodeString("a").Compare("a"), 2);
    EXPECT_NE(QORUnicodeString("a").Compare("b"), 2);
    EXPECT_TRUE(QORUnicodeString("true") == "true");
    QORUnicodeString key = "VaultClient_" + QORUnicodeString("A") + "_Name";
    EXPECT_EQ(key.str(), "VaultClient_A_Name");
    key += QORUnicodeString("!");
    EXPECT_EQ(key.Append("?").str(), "VaultClient_A_Name!?");
}

TEST(QORUnicodeString, Utf8AndUtf16Forms) {
    QORUnicodeString s("a\xC3\xA9\xF0\x9F\x98\x80");
    uint8_t buf[32] = {};
    uint64_t n = 99;
    s.ConvertToUTF8(buf, n);
    // 1 + 2 + 4 bytes for a, é and the emoji.
    EXPECT_EQ(n, 7u);
    QORUnicodeString back;
    back.BuildFromUTF8(buf, n);
    EXPECT_EQ(back, s);
    const uint8_t withNul[] = {'a', 0, 'b'};
    back.BuildFromUTF8(withNul, 3);
    EXPECT_EQ(back.str(), "a");

    char16_t wide[8] = {};
    // The emoji lies beyond U+FFFF and becomes a surrogate pair, so three characters give four
    // units.
    EXPECT_EQ(s.ConvertToWChar(wide, 8), 4);
    EXPECT_EQ(wide[0], u'a');
    EXPECT_EQ(wide[1], u'\u00E9');
    EXPECT_EQ(wide[2], 0xD83D);
    EXPECT_EQ(wide[3], 0xDE00);
    EXPECT_EQ(wide[4], 0);
    char16_t small[3] = {};
    // The size includes the terminating 0: three units hold a, é and the 0.
    EXPECT_EQ(s.ConvertToWChar(small, 3), 2); // never past the buffer
    EXPECT_EQ(small[2], 0);
}

TEST(OctetSequence, ViewsTheCallersBuffer) {
    uint8_t buf[4] = {1, 2, 3, 4};
    {
        _SEQUENCE_SEQUENCE_octet seq(4, 4, buf, 0);
        EXPECT_EQ(seq.length(), 4u);
        seq[0] = 9;
        seq.length(0);
        EXPECT_EQ(seq.length(), 0u);
        seq.length(10);
        EXPECT_EQ(seq.length(), 4u); // never beyond the maximum
    }
    EXPECT_EQ(buf[0], 9); // still the caller's
}
