#include "tests/support/AllocationCounter.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WorkedExamples.h"
#include "vaultclient/message/VaultHandler.h"
#include "vaultclient/platform/QORXMLParser.h"

#include <memory>
#include <random>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/SAXParseException.hpp>

namespace {

std::string nameOf(VaultNode* n) {
    QORUnicodeString s;
    n->getName(s);
    return s.str();
}
std::string valueOf(VaultNode* n) {
    QORUnicodeString s;
    n->getStringValue(s);
    return s.str();
}
const std::string kDecl = "<?xml version=\"1.0\" ?>";
} // namespace

TEST(Reader, WorkedExampleParsesBack) {
    std::string text = vctest::kWorkedMessage;
    VaultNode* root = VaultNode::fromString(text);
    vctest::TreeGuard guard{root};
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getType(), VaultNode::Instance);
    EXPECT_EQ(nameOf(root), "parameters");
    EXPECT_EQ(valueOf(root->getElemtentAt(1)), "Plan \xC3\xA9.txt");
    EXPECT_EQ(valueOf(root->getElemtentAt(2)), "text/plain");
    EXPECT_EQ(valueOf(root->getElemtentAt(3)), "D:/data/store.Vault");
    VaultNode* list = root->getElemtentAt(4);
    EXPECT_EQ(list->getType(), VaultNode::Sequence);
    EXPECT_EQ(root->getElemtentAt(5), nullptr);
    int32_t size = 0;
    list->getFirstChild()->getIntValue(size);
    EXPECT_EQ(size, 42);
    EXPECT_EQ(valueOf(list->getSecondChild()), "a<b & \"c\"");
}

TEST(Reader, SingleElementDocuments) {
    struct Case {
        std::string body;
        int16_t kind;
        std::string name;
        std::string value;
    } cases[] = {
        {"<Attr Name=\"Description\" Val=\"414243\"/>", 2, "Description", "ABC"},
        {"<Attr Val=\"414243\" Name=\"Description\"/>", 2, "Description", "414243"},
        {"<Attr Name=\"LocationPath\" Val=\"x.Vault\"/>", 2, "LocationPath", "x.Vault"},
        {"<Attr Name=\"LocationPath\" Val=\"782E5661756C74\"/>", 2, "LocationPath", "x.Vault"},
        {"<Attr Name=\"Name\" Val=\"4\"/>", 2, "Name", "4"},
        {"<Attr Name=\"Name\" Val=\"41G2\"/>", 2, "Name", "A\xFF"},
        {"<Attr Name=\"Name\" Val=\"414\"/>", 2, "Name", ""}, // odd: zero bytes
        {"<Attr Name=\"note\" Val=\"a&amp;b\"/>", 2, "note", "a&b"},
        {"<Attr Name=\"t\" Val=\"a&#9;b&#10;c&#13;\"/>", 2, "t", "a\tb\nc\r"},
        {"<Attr Val=\"v\"/>", 2, "", "v"},
        {"<Attr Name=\"n\"/>", 2, "n", ""},
        {"<Attr X=\"Description\" Val=\"41\"/>", 2, "", "A"}, // the attribute before Val decides
        {"<Instance Name=\"p\" Val=\"x\"></Instance>", 1, "p", ""},
        {"<Sequence Name=\"s\">\n  text  \n</Sequence>", 3, "s", ""},
        {"<Attr Name=\"\xC3\xA9\" Val=\"\xE2\x82\xAC\"/>", 2, "\xC3\xA9", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        VaultNode* root = VaultNode::fromString(kDecl + c.body);
        vctest::TreeGuard guard{root};
        ASSERT_NE(root, nullptr) << c.body;
        EXPECT_EQ(root->getType(), c.kind) << c.body;
        EXPECT_EQ(nameOf(root), c.name) << c.body;
        EXPECT_EQ(valueOf(root), c.value) << c.body;
        EXPECT_EQ(root->getFirstChild(), nullptr) << c.body;
    }
}

TEST(Reader, UnknownElementsAndChildrenOfAttr) {
    VaultNode* root = VaultNode::fromString(
        kDecl +
        "<Foo Name=\"x\"><Attr Name=\"a\" Val=\"1\"><Attr Name=\"in\" Val=\"2\"/></Attr></Foo>");
    vctest::TreeGuard guard{root};
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getType(), 0);
    EXPECT_EQ(nameOf(root), "x");
    VaultNode* a = root->getFirstChild();
    EXPECT_EQ(valueOf(a), "1");
    EXPECT_EQ(valueOf(a->getFirstChild()), "2");
}

TEST(Reader, EmptyTextGivesNull) {
    EXPECT_EQ(VaultNode::fromString(""), nullptr);
}

// Element events arrive before the parser's error, so a malformed text leaves a partial tree
// behind in the reader; it must be released before the exception passes. Every block that the
// call obtains from operator new is counted and must be given back.
TEST(Reader, MalformedTextThrowsTheParserExceptionAndLeaksNothing) {
    const std::string bad[] = {
        kDecl,
        kDecl + "<Instance Name=\"a\"><Attr Name=\"b\" Val=\"1\"/>",
        kDecl + "<Instance Name=\"a\"><Sequence Name=\"s\"><Attr Name=\"b\" Val=\"1\"/>",
        kDecl + "<Attr Name=\"a\"b\" Val=\"1\"/>",
        "no xml at all",
        kDecl + "<Attr Name=\"a\" Val=\"\x01\"/>",
        kDecl + "<Attr Name=\"a\" Val=\"\xFF\xFE\"/>",
        std::string("<?xml version=\"1.0\" ?><Attr Name=\"a\" Val=\"\0\"/>", 45),
        kDecl + "<Instance Name=\"a\"><Attr Name=\"b\" Val=\"&undefined;\"/></Instance>",
        // after long values that the parser never holds
        kDecl + "<Instance Name=\"a\"><Attr Name=\"Description\" Val=\"" + std::string(4096, 'A') +
            "\"/><Attr Name=\"b\" Val=\"" + std::string(4096, 'b') +
            "\"/><Attr Name=\"c\" Val=\"<\"/></Instance>",
        kDecl + "<Instance Name=\"a\"><Attr Name=\"b\" Val=\"" + std::string(4096, 'b'),
    };
    auto parse = [](const std::string& text) {
        bool threw = false;
        try {
            VaultNode* n = VaultNode::fromString(text);
            VaultNode::DeleteTree(n);
        } catch (const xercesc::SAXParseException& e) {
            threw = true;
            EXPECT_GT(e.getLineNumber(), 0u);
        }
        return threw;
    };
    for (const auto& text : bad) EXPECT_TRUE(parse(text)) << text; // first use fills caches
    for (const auto& text : bad) {
        const int64_t live = vctest::liveAllocations();
        const int64_t total = vctest::totalAllocations();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(parse(text)) << text;
        EXPECT_GT(vctest::totalAllocations(), total) << text; // the parse was counted
        EXPECT_EQ(vctest::liveAllocations(), live) << text;
    }

    // The count sees the nodes of a tree: a tree kept holds blocks until it is deleted.
    const int64_t live = vctest::liveAllocations();
    VaultNode* kept = VaultNode::fromString(kDecl + "<Instance Name=\"a\"><Attr Name=\"b\" "
                                                    "Val=\"1\"/></Instance>");
    ASSERT_NE(kept, nullptr);
    EXPECT_GE(vctest::liveAllocations(), live + 2);
    VaultNode::DeleteTree(kept);
    EXPECT_EQ(vctest::liveAllocations(), live);
}

// Text from outside may hold DOCTYPE tricks: none may read a file, fetch a DTD or expand
// entities without bound. Every DOCTYPE is refused with the parser's exception.
TEST(Reader, RefusesEveryDoctype) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("secret.txt"), "TOP-SECRET");
    std::string secret = "file://" + dir.file("secret.txt");
    const std::string tricks[] = {
        "<!DOCTYPE Attr [<!ENTITY x SYSTEM \"" + secret + "\">]><Attr Name=\"a\" Val=\"&x;\"/>",
        "<!DOCTYPE Instance [<!ENTITY x SYSTEM \"" + secret +
            "\">]><Instance Name=\"a\">&x;</Instance>",
        "<!DOCTYPE Attr SYSTEM \"" + secret + "\"><Attr Name=\"a\" Val=\"1\"/>",
        "<!DOCTYPE Attr SYSTEM \"http://127.0.0.1:9/x.dtd\"><Attr Name=\"a\" Val=\"1\"/>",
        // One text over four lines: a thousand-fold entity expansion.
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
        "<!DOCTYPE Attr [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
        "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "]><Attr Name=\"a\" Val=\"&d;&d;&d;&d;&d;&d;&d;&d;&d;\"/>",
        "<!DOCTYPE Attr [<!ENTITY % p SYSTEM \"" + secret + "\"> %p;]><Attr Name=\"a\" Val=\"1\"/>",
        "<!DOCTYPE Attr [<!ATTLIST Attr Val CDATA \"default\">]><Attr Name=\"a\"/>",
    };
    for (const auto& t : tricks) {
        std::string caught;
        try {
            VaultNode* n = VaultNode::fromString(kDecl + t);
            QORUnicodeString out;
            if (n) n->toString(out);
            EXPECT_EQ(out.str().find("TOP-SECRET"), std::string::npos);
            VaultNode::DeleteTree(n);
        } catch (const xercesc::SAXParseException& e) {
            caught = "yes";
        }
        EXPECT_EQ(caught, "yes") << t;
    }
}

TEST(Reader, RandomTreesRoundTrip) {
    std::mt19937 rng(11);
    const char* names[] = {
        "Name",         "Description",          "OriginalName",     "OriginalPath",
        "OriginalHost", "LocationPath",         "MimeType",         "size",
        "x y",          "a&b<c>\"d'e\tf\ng\rh", "\xC3\xA9t\xC3\xA9"};
    const std::string alphabet[] = {"a",
                                    "Z",
                                    "0",
                                    " ",
                                    "&",
                                    "<",
                                    ">",
                                    "\"",
                                    "'",
                                    "\t",
                                    "\n",
                                    "\r",
                                    "\xC3\xA9",
                                    "\xE2\x82\xAC",
                                    "\xF0\x9F\x98\x80",
                                    ".Vault"};
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 50; ++round) {
        auto* root = new VaultNode(VaultNode::Instance, "root");
        vctest::TreeGuard guard{root};
        std::vector<VaultNode*> containers{root};
        struct Expect {
            std::string name, value;
            int16_t kind;
        };
        std::vector<Expect> expected; // in document order
        for (int i = 0; i < 40; ++i) {
            VaultNode* parent = containers[pick(containers.size())];
            std::string name = names[pick(std::size(names))];
            int16_t kind = pick(4) == 0 ? (pick(2) ? VaultNode::Instance : VaultNode::Sequence)
                                        : VaultNode::Attr;
            VaultNode* n = parent->create(kind, name);
            if (kind == VaultNode::Attr) {
                std::string value;
                for (std::size_t k = pick(12); k > 0; --k)
                    value += alphabet[pick(std::size(alphabet))];
                n->setStringValue(value);
            } else {
                containers.push_back(n);
            }
        }
        // Walk the original in document order, without values being rendered yet.
        std::vector<VaultNode*> stack{root};
        while (!stack.empty()) {
            VaultNode* n = stack.back();
            stack.pop_back();
            expected.push_back({nameOf(n), valueOf(n), n->getType()});
            for (int32_t p = 1;; ++p)
                if (!n->getElemtentAt(p)) {
                    for (int32_t q = p - 1; q >= 1; --q) stack.push_back(n->getElemtentAt(q));
                    break;
                }
        }
        QORUnicodeString text;
        root->toString(text);
        EXPECT_EQ(text.str().find('\n'), std::string::npos);
        VaultNode* back = VaultNode::fromString(text);
        vctest::TreeGuard backGuard{back};
        std::size_t i = 0;
        stack = {back};
        while (!stack.empty()) {
            VaultNode* n = stack.back();
            stack.pop_back();
            ASSERT_LT(i, expected.size());
            EXPECT_EQ(nameOf(n), expected[i].name);
            EXPECT_EQ(valueOf(n), expected[i].value) << expected[i].name;
            EXPECT_EQ(n->getType(), expected[i].kind);
            ++i;
            for (int32_t p = 1;; ++p)
                if (!n->getElemtentAt(p)) {
                    for (int32_t q = p - 1; q >= 1; --q) stack.push_back(n->getElemtentAt(q));
                    break;
                }
        }
        EXPECT_EQ(i, expected.size());
    }
}

// Names and values of every length up to past several 8-unit blocks, plain, with a two-byte
// and a four-byte character at each position, in plain and hex-coded Attrs: each reads back as
// it was written.
TEST(Reader, TextsOfEveryLengthAndPositionReadBack) {
    const std::string wide[] = {"\xC3\xA9", "\xF0\x9F\x98\x80"};
    for (const char* attrName : {"note", "Description"}) {
        for (std::size_t n = 0; n < 40; ++n) {
            for (int variant = -1; variant < 2 * static_cast<int>(n); ++variant) {
                std::string value;
                for (std::size_t i = 0; i < n; ++i) {
                    if (variant >= 0 && static_cast<std::size_t>(variant / 2) == i)
                        value += wide[variant % 2];
                    else
                        value += static_cast<char>('a' + i % 26);
                }
                auto* root = new VaultNode(VaultNode::Instance, value.c_str());
                vctest::TreeGuard guard{root};
                root->create(VaultNode::Attr, attrName)->setStringValue(value.c_str());
                QORUnicodeString text;
                root->toString(text);
                VaultNode* back = VaultNode::fromString(text);
                ASSERT_NE(back, nullptr);
                vctest::TreeGuard backGuard{back};
                QORUnicodeString name, v;
                back->getName(name);
                EXPECT_EQ(name.str(), value);
                ASSERT_NE(back->getFirstChild(), nullptr);
                back->getFirstChild()->getStringValue(v);
                EXPECT_EQ(v.str(), value) << attrName << " " << n << " " << variant;
            }
        }
    }
}

// The parser hands each attribute's text over in a buffer that it reuses from element to
// element, so a short text may be followed by the wide characters of a longer one before it.
// Short names and values of every length, each after a longer one ending in wide characters,
// read back as they were written.
TEST(Reader, ShortTextsAfterLongerWideOnesReadBack) {
    auto* root = new VaultNode(VaultNode::Sequence, "list");
    vctest::TreeGuard guard{root};
    std::vector<std::string> texts;
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string plain;
        for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>('a' + i % 26);
        for (const std::string& text :
             {plain + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
              plain}) {
            root->create(VaultNode::Attr, text.c_str())->setStringValue(text.c_str());
            texts.push_back(text);
        }
    }
    QORUnicodeString text;
    root->toString(text);
    VaultNode* back = VaultNode::fromString(text);
    ASSERT_NE(back, nullptr);
    vctest::TreeGuard backGuard{back};
    ASSERT_EQ(back->childCount(), static_cast<int32_t>(texts.size()));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        VaultNode* n = back->getElemtentAt(static_cast<int32_t>(i + 1));
        EXPECT_EQ(nameOf(n), texts[i]) << i;
        EXPECT_EQ(valueOf(n), texts[i]) << i;
    }
}

// Long names and values: around 256 characters, where a text stops being short, and well past
// it, plain and with a wide character first or last, as names of an Instance and of an Attr
// and as a plain value. Each reads back as it was written.
TEST(Reader, LongTextsReadBack) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 240; n <= 272; ++n) lengths.push_back(n);
    for (std::size_t n : {1000, 4097, 70000}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        std::string plain(n, 'x');
        for (std::size_t i = 0; i < n; i += 7) plain[i] = static_cast<char>('A' + i % 26);
        const std::string variants[] = {plain, "\xE2\x82\xAC" + plain.substr(1),
                                        plain.substr(1) + "\xF0\x9F\x98\x80"};
        for (const std::string& text : variants) {
            auto* root = new VaultNode(VaultNode::Instance, text.c_str());
            vctest::TreeGuard guard{root};
            root->create(VaultNode::Attr, text.c_str())->setStringValue(text.c_str());
            QORUnicodeString message;
            root->toString(message);
            VaultNode* back = VaultNode::fromString(message);
            ASSERT_NE(back, nullptr);
            vctest::TreeGuard backGuard{back};
            EXPECT_EQ(nameOf(back), text) << n;
            ASSERT_NE(back->getFirstChild(), nullptr);
            EXPECT_EQ(nameOf(back->getFirstChild()), text) << n;
            EXPECT_EQ(valueOf(back->getFirstChild()), text) << n;
        }
    }
}

namespace {
// What the hex decoder makes of a hex-coded value: shorter than one pair, kept; an odd length,
// empty; else one byte per pair, 0xFF for a pair with a non-digit, up to the first zero byte.
std::string decodedAsTheCodecDoes(const std::string& digits) {
    if (digits.size() < 2) return digits;
    if (digits.size() % 2 != 0) return "";
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int high = digit(digits[i]), low = digit(digits[i + 1]);
        char b = high < 0 || low < 0 ? static_cast<char>(0xFF) : static_cast<char>(high * 16 + low);
        if (b == 0) break;
        out += b;
    }
    return out;
}
} // namespace

// Hex-coded values of every length up to past four blocks of sixteen digits, in upper, lower
// and mixed case, with a non-digit at each position and a zero pair at each pair: each reads
// as the hex decoder reads it.
TEST(Reader, HexCodedDigitsOfEveryKindAndPosition) {
    const char* const caseForms[] = {"0123456789ABCDEF", "0123456789abcdef", "0123456789aBcDeF"};
    const char nonDigits[] = {'G', 'g', '/', ':', '@', '`', 'x', '.'};
    std::mt19937 rng(7);
    for (const char* digits : caseForms) {
        for (std::size_t n = 0; n <= 72; ++n) {
            std::string base(n, '0');
            for (auto& c : base) c = digits[rng() % 16];
            std::vector<std::string> values{base};
            for (std::size_t i = 0; i < n; ++i) {
                std::string v = base;
                v[i] = nonDigits[i % sizeof nonDigits];
                values.push_back(v);
            }
            for (std::size_t i = 0; i + 1 < n; i += 2) {
                std::string v = base;
                v[i] = v[i + 1] = '0';
                values.push_back(v);
            }
            for (const std::string& v : values) {
                std::string text = kDecl;
                text += "<Attr Name=\"Description\" Val=\"";
                text += v;
                text += "\"/>";
                VaultNode* node = VaultNode::fromString(text);
                ASSERT_NE(node, nullptr);
                vctest::TreeGuard guard{node};
                EXPECT_EQ(valueOf(node), decodedAsTheCodecDoes(v)) << v;
            }
        }
    }
}

namespace {

// The tree as text: kind, name and value of each node, children indented below it.
std::string describe(VaultNode* node, int depth = 0) {
    if (!node) return "(none)";
    std::string s = std::string(static_cast<std::size_t>(depth), ' ') +
                    std::to_string(node->getType()) + " [" + nameOf(node) + "] [" + valueOf(node) +
                    "]\n";
    for (VaultNode* c = node->getFirstChild(); c; c = c->getNextSibling())
        s += describe(c, depth + 1);
    return s;
}

// The parser's error as text: where it names it, and its message.
std::string errorText(const xercesc::SAXParseException& e) {
    char* message = xercesc::XMLString::transcode(e.getMessage());
    std::string text = "error at " + std::to_string(e.getLineNumber()) + ":" +
                       std::to_string(e.getColumnNumber()) + ": " + (message ? message : "");
    xercesc::XMLString::release(&message);
    return text;
}

// What a text reads as through the handler alone, under the same hardened parser but reading
// the text as it is: the tree's description, or the parser's error and where it names it.
std::string readByHandler(const std::string& text) {
    xercesc::Parser* parser = nullptr;
    xercesc::InputSource* source = nullptr;
    QORXMLParser::CreateSAXParser(parser, 0);
    QORXMLParser::CreateMemBufInputSource(reinterpret_cast<const uint8_t*>(text.data()),
                                          static_cast<uint32_t>(text.size()), "", 0, source);
    std::unique_ptr<xercesc::Parser> parserOwner(parser);
    std::unique_ptr<xercesc::InputSource> sourceOwner(source);
    VaultHandler handler;
    parser->setDocumentHandler(&handler);
    parser->setErrorHandler(&handler);
    try {
        parser->parse(*source);
    } catch (const xercesc::SAXParseException& e) {
        VaultNode::DeleteTree(handler.getRoot());
        return errorText(e);
    }
    VaultNode* root = handler.getCurrentNode();
    vctest::TreeGuard guard{root};
    return describe(root);
}

// The same through fromString.
std::string readByFromString(const std::string& text) {
    try {
        VaultNode* root = VaultNode::fromString(text);
        vctest::TreeGuard guard{root};
        return describe(root);
    } catch (const xercesc::SAXParseException& e) {
        return errorText(e);
    }
}

std::string repeat(const std::string& piece, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += piece;
    return s;
}

} // namespace

// fromString keeps long values of plain characters out of the parser and reads them from the
// text: every text, long values of each kind in every place, must read as the parser delivers
// it to the handler, and a malformed one must fail at the same line and column.
TEST(Reader, LongValuesReadAsTheParserDeliversThem) {
    const std::string hex = repeat("4142434445464748", 320); // "ABCDEFGH..."
    const std::string plain = repeat("plain text, with (parentheses) ", 300);
    const std::string refs = repeat("a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; ", 300);
    const std::string attr = "<Attr Name=\"";
    const std::string cases[] = {
        // hex-coded: even, odd, with a non-digit, with a zero pair, lower case, with references
        attr + "Description\" Val=\"" + hex + "\"/>",
        attr + "Name\" Val=\"" + hex + "4\"/>",
        attr + "OriginalName\" Val=\"" + hex + "4G" + hex + "\"/>",
        attr + "OriginalPath\" Val=\"" + hex + "00" + hex + "\"/>",
        attr + "OriginalHost\" Val=\"" + repeat("6162636465", 300) + "\"/>",
        attr + "Description\" Val=\"" + hex + "&#52;1\"/>",
        attr + "Description\" Val=\"4&#49;" + hex + "\"/>",
        // plain, with the predefined references, in single quotes, with what is left to the
        // parser (character references, tabs and line ends, UTF-8)
        attr + "note\" Val=\"" + plain + "\"/>",
        attr + "note\" Val=\"" + refs + "\"/>",
        attr + "note\" Val='" + plain + "\"quoted\"" + plain + "'/>",
        attr + "note\" Val=\"" + plain + "&#65;&#x42;" + plain + "\"/>",
        attr + "note\" Val=\"" + plain + "\t\n\r\n" + plain + "\"/>",
        attr + "note\" Val=\"" + plain + "\xC3\xA9\xE2\x82\xAC" + plain + "\"/>",
        // LocationPath: hex unless the text ends with its first ".Vault"
        attr + "LocationPath\" Val=\"" + plain + "x.Vault\"/>",
        attr + "LocationPath\" Val=\"" + hex + "\"/>",
        // a long name, a long attribute before Val, Val first, Val in other elements
        attr + repeat("n", 400) + "\" Val=\"" + plain + "\"/>",
        "<Attr X=\"" + repeat("Description", 40) + "\" Val=\"41\"/>",
        "<Attr Q=\"" + plain + "\" X=\"Description\" Val=\"" + hex + "\" Name=\"" + plain + "\"/>",
        "<Attr Val=\"" + plain + "\" Name=\"Description\"/>",
        "<Instance Name=\"i\" Val=\"" + plain + "\"><Attr Name=\"Description\" Val=\"" + hex +
            "\"/></Instance>",
        // markup that holds quotes and tags the scanner must pass over
        "<Instance Name=\"p\"><!-- <Attr Val=\"" + plain + "\"/> --><?pi a=\"" + plain +
            "\"?>text \"quoted\" 'too' > <![CDATA[<Attr Val=\"" + plain +
            "\">]]><Attr Name=\"note\" Val=\"" + plain +
            "\"/><Sequence Name=\"s\"><Attr "
            "Name=\"Description\" Val=\"" +
            hex +
            "\"/><Attr Name=\"short\" Val=\"x\"/>"
            "</Sequence></Instance>",
        // many long and short values, nested
        "<Instance Name=\"p\">" +
            repeat("<Sequence Name=\"s\"><Attr Name=\"a\" Val=\"1\"/><Attr Name=\"Name\" Val=\"" +
                       hex + "\"/><Attr Name=\"b\" Val=\"" + refs + "\"/></Sequence>",
                   30) +
            "</Instance>",
    };
    const std::string declarations[] = {kDecl, "\xEF\xBB\xBF" + kDecl, "",
                                        "<?xml version=\"1.0\" encoding='utf-8'?>\n",
                                        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"};
    for (const std::string& decl : declarations)
        for (const std::string& body : cases) {
            std::string text = decl + body;
            std::string expected = readByHandler(text);
            EXPECT_EQ(expected.rfind("error", 0), std::string::npos) << text.substr(0, 200);
            EXPECT_EQ(readByFromString(text), expected) << text.substr(0, 200);
        }

    // Malformed texts after, around and in long values: the same error, at the same place.
    const std::string bad[] = {
        attr + "note\" Val=\"" + plain + "\"/><bad",
        attr + "note\" Val=\"" + plain + "\" Val=\"" + plain + "\"/>",
        "<Instance Name=\"p\"><Attr Name=\"a\" Val=\"" + plain + "\"/><Attr Name=\"b\" Val=\"" +
            hex + "\"/><Attr Name=\"c\" Val=\"<\"/></Instance>",
        "<Instance Name=\"p\">\n<Attr Name=\"a\" Val=\"" + plain + "\"/>\r\n<Attr Val=\"" + hex +
            "\"/> <Attr Val=\"" + plain + "\"/>&bad;</Instance>",
        "<Instance Name=\"p\"><Attr Name=\"a\" Val=\"" + plain + "\"/></Sequence>",
        attr + "note\" Val=\"" + plain,
        attr + "note\" Val=\"" + plain + "\"",
        "<!DOCTYPE Attr><Attr Name=\"note\" Val=\"" + plain + "\"/>",
        attr + "note\" Val=\"" + plain + "&amp" + plain + "\"/>",
    };
    for (const std::string& body : bad) {
        std::string text = kDecl + body;
        std::string expected = readByHandler(text);
        EXPECT_EQ(expected.rfind("error", 0), 0u) << text.substr(0, 200);
        EXPECT_EQ(readByFromString(text), expected) << text.substr(0, 200);
    }
}

// The error that fromString throws is the one the parser gives for the whole text, wherever
// long values (which fromString keeps out of the parser) stand before, beside or after it: next
// to characters that the parser counts as two columns (beyond U+FFFF) or as line ends (NEL and
// LSEP in XML 1.1, in text and in attribute values), and next to bytes that are not UTF-8, which
// the parser reports where the piece of text it was converting began.
TEST(Reader, ErrorsNamedAsTheParserNamesThemInTheWholeText) {
    const std::string versions[] = {"1.0", "1.1"};
    const std::size_t lengths[] = {256,   255,   257,   4095,  4096,  4097,
                                   32767, 32768, 32769, 65535, 65536, 65537};
    struct Neighbour {
        const char* what;
        std::string bytes;
    };
    const Neighbour neighbours[] = {{"none", ""},
                                    {"U+1D11E", "\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E"},
                                    {"NEL", "a\xC2\x85"
                                            "b"},
                                    {"LSEP", "a\xE2\x80\xA8"
                                             "b"},
                                    {"invalid UTF-8", "a\xFF"
                                                      "b"}};
    struct Error {
        const char* what;
        std::string text; // after the long value's element
    };
    const Error errors[] = {
        {"character reference", "<Attr Name=\"b\" Val=\"&#0;\"/>"},
        {"unclosed tag", "<Attr Name=\"b\" Val=\"1\"</Instance>"},
        {"invalid UTF-8", "<Attr Name=\"b\" Val=\"\xC3(\"/>"},
        {"end tag", "</Sequence>"},
        {"none", ""},
    };
    std::size_t failures = 0;
    for (const std::string& version : versions)
        for (std::size_t length : lengths)
            for (const Neighbour& n : neighbours)
                for (const Error& e : errors)
                    for (int where = 0; where < 3; ++where) {
                        const std::string value(length, where == 2 ? 'A' : 'x');
                        std::string text = "<?xml version=\"" + version + "\" ?>";
                        // where 0: the neighbour in the text and in a value before the long
                        // value; 1: in the long value's tag after it; 2: a hex-coded long value
                        if (where == 0)
                            text += "<Instance Name=\"p\">" + n.bytes + "<Attr Name=\"a" + n.bytes +
                                    "\" Val=\"" + n.bytes + "\" Note=\"" + value + "\"/>";
                        else if (where == 1)
                            text += "<Instance Name=\"p\"><Attr Name=\"a\" Val=\"" + value +
                                    "\" Other=\"" + n.bytes + "\"/>" + n.bytes;
                        else
                            text += "<Instance Name=\"p" + n.bytes +
                                    "\"><Attr Name=\"Description\" Val=\"" + value + "\"/>";
                        text += e.text + "</Instance>";
                        std::string expected = readByHandler(text);
                        std::string got = readByFromString(text);
                        if (got != expected && ++failures <= 10)
                            ADD_FAILURE() << "XML " << version << ", value of " << length << ", "
                                          << n.what << ", error: " << e.what << ", place " << where
                                          << ": " << got << " instead of " << expected;
                    }
    EXPECT_EQ(failures, 0u);
}

// The reader's nodes come from blocks that go with their last node: however a tree is deleted
// (DeleteTree, delete of the root, with nodes added by create, while other trees live), every
// block comes back, and the nodes hold what the text says.
// A node taken out of its parsed tree is the caller's: it outlives the tree's root, whatever is
// parsed after the root is gone, and its storage goes back when it is deleted.
TEST(Reader, ANodeTakenOutOfItsTreeOutlivesTheRoot) {
    std::string body = kDecl + "<Instance Name=\"p\"><Sequence Name=\"s\">";
    for (int i = 0; i < 3000; ++i)
        body += "<Attr Name=\"a" + std::to_string(i) + "\" Val=\"" + std::to_string(i) + "\"/>";
    body += "</Sequence></Instance>";
    VaultNode::DeleteTree(VaultNode::fromString(body)); // first use fills caches
    const int64_t live = vctest::liveAllocations();
    VaultNode* root = VaultNode::fromString(body);
    ASSERT_NE(root, nullptr);
    VaultNode* kept = root->getFirstChild();
    std::string before = describe(kept);
    QORListPtrVaultNode* list = nullptr;
    ASSERT_EQ(root->getChildNodes(&list), 0);
    list->RemovePosition(1); // the list lets it go; deleting the root spares it
    delete root;
    for (int i = 0; i < 3; ++i) { // memory given back by the root is used again
        VaultNode* other = VaultNode::fromString(body);
        ASSERT_NE(other, nullptr);
        VaultNode::DeleteTree(other);
    }
    EXPECT_EQ(describe(kept), before);
    std::string().swap(before); // (its text is an allocation of its own)
    delete kept;
    EXPECT_EQ(vctest::liveAllocations(), live);
}

TEST(Reader, ParsedTreesGiveEveryBlockBack) {
    auto message = [](int attrs) {
        std::string body = kDecl + "<Instance Name=\"p\"><Sequence Name=\"s\">";
        for (int i = 0; i < attrs; ++i)
            body += "<Attr Name=\"a" + std::to_string(i) + "\" Val=\"" + std::to_string(i) + "\"/>";
        return body + "</Sequence></Instance>";
    };
    struct Case {
        const char* how;
        int attrs;
        void (*drop)(VaultNode* root);
    } cases[] = {
        {"DeleteTree", 5000, [](VaultNode* root) { VaultNode::DeleteTree(root); }},
        {"delete root", 5000, [](VaultNode* root) { delete root; }},
        {"DeleteTree of a leaf", 3000,
         [](VaultNode* root) { VaultNode::DeleteTree(root->getFirstChild()->getFirstChild()); }},
        {"with nodes added", 2000,
         [](VaultNode* root) {
             VaultNode* seq = root->getFirstChild();
             for (int i = 0; i < 100; ++i)
                 seq->create(VaultNode::Attr, "added")->setStringValue("x");
             root->create(VaultNode::Instance, "more")->create(VaultNode::Attr, "deep");
             delete root;
         }},
        {"one node", 0, [](VaultNode* root) { delete root; }},
    };
    VaultNode::DeleteTree(VaultNode::fromString(message(1))); // first use fills caches
    for (const Case& c : cases) {
        const int64_t live = vctest::liveAllocations();
        VaultNode* other = VaultNode::fromString(message(c.attrs));
        VaultNode* root = VaultNode::fromString(message(c.attrs));
        ASSERT_NE(root, nullptr) << c.how;
        VaultNode* seq = root->getFirstChild();
        ASSERT_EQ(seq->childCount(), c.attrs) << c.how;
        int i = 0;
        for (VaultNode* a = seq->getFirstChild(); a; a = a->getNextSibling(), ++i) {
            ASSERT_EQ(nameOf(a), "a" + std::to_string(i)) << c.how;
            ASSERT_EQ(valueOf(a), std::to_string(i)) << c.how;
            ASSERT_EQ(a->getParent(), seq) << c.how;
        }
        c.drop(root);
        {
            VaultNode* again = VaultNode::fromString(message(c.attrs));
            vctest::TreeGuard guard{again};
            EXPECT_EQ(describe(other), describe(again)) << c.how;
        }
        VaultNode::DeleteTree(other);
        EXPECT_EQ(vctest::liveAllocations(), live) << c.how;
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address checker the reader's nodes still come from its blocks, and the slot of a
// deleted node is marked dead: a use of it is reported as a use of poisoned memory (not of a
// freed allocation of its own).
TEST(ReaderDeathTest, AUseOfADeletedNodeInItsBlockIsReported) {
    VaultNode* root = VaultNode::fromString(
        kDecl + "<Instance Name=\"p\"><Attr Name=\"a\" Val=\"1\"/><Attr Name=\"b\" Val=\"2\"/>"
                "</Instance>");
    vctest::TreeGuard guard{root};
    ASSERT_NE(root, nullptr);
    QORListPtrVaultNode* list = nullptr;
    root->getChildNodes(&list);
    ASSERT_NE(list, nullptr);
    VaultNode* taken = (*list)[1];
    list->RemovePosition(1);
    delete taken;
    EXPECT_DEATH(
        {
            QORUnicodeString name;
            taken->getName(name);
        },
        "use-after-poison");
}
#endif
