// Values under the six hex-coded names, and texts at the edges of UTF-8, through the writer and
// the reader: long values across the writer's and the reader's block sizes, zero bytes in
// received hex values, characters at every UTF-8 length boundary, and upper-case digits.

#include "tests/support/TestSupport.h"

#include <xercesc/sax/SAXParseException.hpp>

#include <string>
#include <vector>

namespace {

const char* const kHexNames[] = {"Name",         "Description",  "OriginalName",
                                 "OriginalPath", "OriginalHost", "LocationPath"};
const std::string kDecl = "<?xml version=\"1.0\" ?>";

std::string upperHex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string h;
    h.reserve(2 * bytes.size());
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

std::string valueOf(VaultNode* n) {
    QORUnicodeString s;
    n->getStringValue(s);
    return s.str();
}

std::string nameOf(VaultNode* n) {
    QORUnicodeString s;
    n->getName(s);
    return s.str();
}

// Exactly n bytes of text: ASCII letters, or (wide) two-, three- and four-byte characters
// among them, padded with ASCII to the length. The first ".Vault" never ends it.
std::string textOfBytes(std::size_t n, bool wide) {
    const std::string pieces[] = {"\xC3\xA9", "x", "\xE2\x82\xAC", "yz", "\xF0\x9F\x98\x80", "q"};
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; s.size() < n; ++i) {
        const std::string& p =
            wide ? pieces[i % 6] : std::string(1, static_cast<char>('a' + i % 26));
        if (s.size() + p.size() > n)
            s += 'a';
        else
            s += p;
    }
    return s;
}

// The first index where two long texts differ, for a readable failure.
std::string firstDifference(const std::string& got, const std::string& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i);
}

} // namespace

// A value of any length under each hex-coded name renders as exactly twice its UTF-8 length in
// upper-case hex, is kept so in the node, and reads back byte for byte; the element after it is
// intact. Lengths sit around and well past the blocks of the writer (16-byte hex blocks, 32 KiB
// hex steps, 64 KiB buffer steps) and of the reader (8-byte decode blocks, a 512-byte stack
// buffer).
TEST(HexCodedValues, LongValuesRenderAtTwiceTheirLengthAndReadBack) {
    const std::size_t lengths[] = {1,     7,     8,     9,     15,    16,    17,    255,
                                   256,   257,   511,   512,   513,   4095,  4096,  32767,
                                   32768, 32769, 40000, 65535, 65536, 65537, 100000};
    for (const char* name : kHexNames) {
        for (std::size_t n : lengths) {
            for (bool wide : {false, true}) {
                const std::string value = textOfBytes(n, wide);
                ASSERT_EQ(value.size(), n);
                auto* root = new VaultNode(VaultNode::Instance, "r");
                vctest::TreeGuard guard{root};
                VaultNode* attr = root->create(VaultNode::Attr, name);
                attr->setStringValue(value);
                root->create(VaultNode::Attr, "after")->setStringValue("a&b");
                QORUnicodeString text;
                root->toString(text);
                const std::string hex = upperHex(value);
                ASSERT_EQ(hex.size(), 2 * n);
                std::string expected = kDecl;
                expected += "<Instance Name=\"r\"><Attr Name=\"";
                expected += name;
                expected += "\" Val=\"";
                expected += hex;
                expected += "\"/><Attr Name=\"after\" Val=\"a&amp;b\"/></Instance>";
                EXPECT_TRUE(text.str() == expected) << name << " " << n << (wide ? " wide: " : ": ")
                                                    << firstDifference(text.str(), expected);
                EXPECT_TRUE(valueOf(attr) == hex) << name << " " << n;

                VaultNode* back = VaultNode::fromString(text);
                ASSERT_NE(back, nullptr);
                vctest::TreeGuard backGuard{back};
                ASSERT_EQ(back->childCount(), 2);
                const std::string got = valueOf(back->getElemtentAt(1));
                EXPECT_TRUE(got == value)
                    << name << " " << n << (wide ? " wide: " : ": ") << firstDifference(got, value);
                EXPECT_EQ(valueOf(back->getElemtentAt(2)), "a&b") << name << " " << n;
            }
        }
    }
}

// A received hex value that holds the pair 00 ends its text at that byte, on every path of the
// reader: each of the six names (LocationPath decodes its own way), digits alone or with
// characters beyond ASCII in the raw value, the zero pair at the start, at and around the
// reader's 8-byte blocks and past its 512-byte buffer. A value written from a text holding a
// zero byte reads back the same way.
TEST(HexCodedValues, AZeroByteEndsTheTextOnEveryPath) {
    struct Case {
        std::string raw;  // the Val text as received
        std::string text; // what the node holds
    };
    std::vector<Case> cases = {
        {"00", ""},
        {"0041", ""},
        {"4100", "A"},
        {"41420043", "AB"},
        {"4142434445464700", "ABCDEFG"},             // the zero last in the first block
        {"414243444546474800", "ABCDEFGH"},          // the zero first in the second block
        {"41424344454647480049", "ABCDEFGH"},        //
        {"414243444546474849004A4B4C", "ABCDEFGHI"}, // inside the second block
        {"4142434445464748494A4B4C4D4E4F5000", "ABCDEFGHIJKLMNOP"},
        // beyond ASCII in the raw value: each two-byte character is one pair, a non-digit
        {"414200\xC3\xA9"
         "44",
         "AB"},
        {"\xC3\xA9"
         "410042",
         "\xFF"
         "A"},
        {"41\xE2\x82\xAC"
         "00"
         "42",
         ""}, // an odd byte count: nothing decodes
        {"4142434445464748\xC3\xA9"
         "0049",
         "ABCDEFGH\xFF"},
    };
    {
        std::string raw, text; // 600 bytes before the zero: past the stack buffer
        for (int i = 0; i < 600; ++i) raw += "61";
        text.assign(600, 'a');
        cases.push_back({raw + "0062", text});
        cases.push_back({raw + "00\xC3\xA9", text});
    }
    for (const char* name : kHexNames) {
        for (const auto& c : cases) {
            const std::string body =
                "<Attr Name=\"" + std::string(name) + "\" Val=\"" + c.raw + "\"/>";
            VaultNode* node = VaultNode::fromString(kDecl + body);
            ASSERT_NE(node, nullptr) << body;
            vctest::TreeGuard guard{node};
            EXPECT_EQ(valueOf(node), c.text) << name << " " << c.raw.substr(0, 40);
        }
        // Written from a text that holds a zero byte: the text reads back up to it.
        for (const std::string& value :
             {std::string("AB\0CD", 5), std::string("\0x", 2), std::string("\xC3\xA9\0z", 4),
              std::string(20, 'k') + std::string(1, '\0') + "tail"}) {
            VaultNode attr(VaultNode::Attr, name);
            attr.setStringValue(value);
            QORUnicodeString text;
            attr.toString(text);
            EXPECT_NE(text.str().find("Val=\"" + upperHex(value) + "\""), std::string::npos)
                << name;
            VaultNode* back = VaultNode::fromString(text);
            ASSERT_NE(back, nullptr);
            vctest::TreeGuard guard{back};
            EXPECT_EQ(valueOf(back), value.substr(0, value.find('\0'))) << name;
        }
    }
}

namespace {
// The last code point of each UTF-8 length and the first of the next, as UTF-8.
struct Boundary {
    const char* what;
    std::string bytes;
    bool xmlChar; // whether XML allows the character in a document's text
};
const Boundary kBoundaries[] = {
    {"U+007F", "\x7F", true},
    {"U+0080", "\xC2\x80", true},
    {"U+07FF", "\xDF\xBF", true},
    {"U+0800", "\xE0\xA0\x80", true},
    {"U+FFFF", "\xEF\xBF\xBF", false},
    {"U+10000", "\xF0\x90\x80\x80", true},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
};
} // namespace

// Each boundary character, alone, after and before ASCII of every length up to past the reader's
// blocks, and all of them together: as an Instance name, an Attr name, a plain value and a
// hex-coded value, the text reads back byte for byte. U+FFFF is no XML character: it travels in
// hex-coded values only, and in a name or a plain value the parser refuses the text.
TEST(HexCodedValues, Utf8LengthBoundariesSurviveWriterAndReader) {
    std::string all;
    for (const auto& b : kBoundaries) all += b.bytes;
    struct Text {
        std::string what, bytes;
        bool xmlChar;
    };
    std::vector<Text> texts;
    for (const auto& b : kBoundaries) {
        texts.push_back({b.what, b.bytes, b.xmlChar});
        for (std::size_t pad : {1, 7, 8, 9, 15, 16, 17, 31, 33, 300}) {
            const std::string ascii(pad, 'm');
            texts.push_back({std::string(b.what) + " after " + std::to_string(pad), ascii + b.bytes,
                             b.xmlChar});
            texts.push_back({std::string(b.what) + " before " + std::to_string(pad),
                             b.bytes + ascii, b.xmlChar});
            std::string inside = ascii;
            inside += b.bytes;
            inside += ascii;
            texts.push_back(
                {std::string(b.what) + " inside " + std::to_string(pad), inside, b.xmlChar});
        }
    }
    texts.push_back({"all", all, false});
    texts.push_back({"all but U+FFFF",
                     "abc\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80xyz\xF0\x90\x80\x80"
                     "\xF4\x8F\xBF\xBF"
                     "0123456789",
                     true});

    for (const auto& t : texts) {
        // Under a hex-coded name every character travels.
        for (const char* name : kHexNames) {
            auto* root = new VaultNode(VaultNode::Instance, "r");
            vctest::TreeGuard guard{root};
            root->create(VaultNode::Attr, name)->setStringValue(t.bytes);
            QORUnicodeString text;
            root->toString(text);
            EXPECT_NE(text.str().find("Val=\"" + upperHex(t.bytes) + "\""), std::string::npos)
                << t.what;
            VaultNode* back = VaultNode::fromString(text);
            ASSERT_NE(back, nullptr) << t.what;
            vctest::TreeGuard backGuard{back};
            ASSERT_NE(back->getFirstChild(), nullptr);
            EXPECT_EQ(valueOf(back->getFirstChild()), t.bytes) << name << " " << t.what;
        }
        // As names and as a plain value.
        auto* root = new VaultNode(VaultNode::Instance, t.bytes);
        vctest::TreeGuard guard{root};
        root->create(VaultNode::Attr, t.bytes)->setStringValue(t.bytes);
        root->create(VaultNode::Attr, "note")->setStringValue(t.bytes + "&");
        QORUnicodeString text;
        root->toString(text);
        EXPECT_EQ(text.str(), kDecl + "<Instance Name=\"" + t.bytes + "\"><Attr Name=\"" + t.bytes +
                                  "\" Val=\"" + t.bytes + "\"/><Attr Name=\"note\" Val=\"" +
                                  t.bytes + "&amp;\"/></Instance>")
            << t.what;
        if (!t.xmlChar) {
            EXPECT_THROW(VaultNode::DeleteTree(VaultNode::fromString(text)),
                         xercesc::SAXParseException)
                << t.what;
            continue;
        }
        VaultNode* back = VaultNode::fromString(text);
        ASSERT_NE(back, nullptr) << t.what;
        vctest::TreeGuard backGuard{back};
        EXPECT_EQ(nameOf(back), t.bytes) << t.what;
        ASSERT_EQ(back->childCount(), 2) << t.what;
        EXPECT_EQ(nameOf(back->getElemtentAt(1)), t.bytes) << t.what;
        EXPECT_EQ(valueOf(back->getElemtentAt(1)), t.bytes) << t.what;
        EXPECT_EQ(valueOf(back->getElemtentAt(2)), t.bytes + "&") << t.what;
    }
}

namespace {
// n bytes; any 256 in a row are all the values 00 to FF (0x1B is odd), in an order that puts
// each digit A to F in both halves of many bytes.
std::string byteRun(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 0x1B + 0xA5) & 0xFF);
    return s;
}
} // namespace

// Byte values of 16 bytes and more that hold the digits A to F come out in upper-case digits,
// character by character: from setByteValue, and as the hex-coded values of the message text.
TEST(HexCodedValues, LongByteValuesAndHexCodedValuesHaveUpperCaseDigits) {
    for (std::size_t n : {16, 17, 31, 32, 33, 255, 256, 512}) {
        std::string bytes = byteRun(n);
        const std::string expected = upperHex(bytes);

        VaultNode attr(VaultNode::Attr, "bytes");
        _SEQUENCE_SEQUENCE_octet seq(static_cast<uint32_t>(n), static_cast<uint32_t>(n),
                                     reinterpret_cast<uint8_t*>(bytes.data()), 0);
        ASSERT_EQ(attr.setByteValue(seq), 0) << n;
        const std::string got = valueOf(&attr);
        ASSERT_EQ(got.size(), expected.size()) << n;
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], expected[i]) << "setByteValue of " << n << " bytes, digit " << i;

        for (const char* name : kHexNames) {
            VaultNode hexCoded(VaultNode::Attr, name);
            hexCoded.setStringValue(bytes);
            QORUnicodeString text;
            hexCoded.toString(text);
            const std::string head = kDecl + "<Attr Name=\"" + name + "\" Val=\"";
            ASSERT_EQ(text.str().size(), head.size() + expected.size() + 3) << name << " " << n;
            const std::string written = text.str().substr(head.size(), expected.size());
            for (std::size_t i = 0; i < written.size(); ++i)
                ASSERT_EQ(written[i], expected[i]) << name << " " << n << " bytes, digit " << i;
        }
    }
}
