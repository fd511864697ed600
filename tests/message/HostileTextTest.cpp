// Message text from outside that tries to hurt: each case parses, renders and deletes, or
// gives the parser's exception, without a crash or a leak (the sanitizer run checks that).

#include "tests/support/TestSupport.h"

#include <xercesc/sax/SAXParseException.hpp>

namespace {
// The NUL case spells the declaration out instead, because a literal holding a zero byte needs an
// explicit length.
const std::string kDecl = "<?xml version=\"1.0\" ?>";

// "tree" when the text parsed and rendered, "exception" when the parser refused it.
std::string outcome(const std::string& text) {
    try {
        VaultNode* n = VaultNode::fromString(text);
        if (!n) return "null";
        QORUnicodeString out;
        n->toString(out);
        VaultNode::DeleteTree(n);
        return "tree";
    } catch (const xercesc::SAXParseException&) {
        return "exception";
    }
}
} // namespace

TEST(HostileText, EachIsParsedOrRefusedCleanly) {
    std::string manyAttrs = kDecl + "<Attr Name=\"n\"";
    // The names run from a0 to a999999, all different, because a repeated attribute name is an
    // error in XML and would end the parse early.
    for (int i = 0; i < 1000000; ++i) manyAttrs += " a" + std::to_string(i) + "=\"v\"";
    manyAttrs += " Val=\"1\"/>";
    std::string deepUnclosed = kDecl;
    // 100000 elements are opened and none is closed, so the parser reaches the end of the text at
    // full depth and must refuse it.
    for (int i = 0; i < 100000; ++i) deepUnclosed += "<Instance Name=\"x\">";
    struct Case {
        std::string name, text, expect;
    } cases[] = {
        {"a million attributes", manyAttrs, "tree"},
        {"deep and unclosed", deepUnclosed, "exception"},
        {"invalid UTF-8", kDecl + "<Attr Name=\"\xC3\x28\" Val=\"1\"/>", "exception"},
        {"overlong UTF-8", kDecl + "<Attr Name=\"\xC0\xAF\" Val=\"1\"/>", "exception"},
        {"NUL", std::string("<?xml version=\"1.0\" ?><Attr Name=\"a\0\" Val=\"1\"/>", 46),
         "exception"},
        {"character reference to NUL", kDecl + "<Attr Name=\"a\" Val=\"&#0;\"/>", "exception"},
        {"unknown entity", kDecl + "<Attr Name=\"a\" Val=\"&x;\"/>", "exception"},
        {"entity in a name", kDecl + "<Attr Name=\"&amp;&lt;&#x41;\" Val=\"1\"/>", "tree"},
        {"duplicate attribute", kDecl + "<Attr Name=\"a\" Name=\"b\" Val=\"1\"/>", "exception"},
        {"two roots", kDecl + "<Attr Name=\"a\"/><Attr Name=\"b\"/>", "exception"},
        {"processing instruction", kDecl + "<?evil x?><Attr Name=\"a\" Val=\"1\"/>", "tree"},
        {"CDATA and comments", kDecl + "<Instance Name=\"a\"><![CDATA[<x>]]><!-- c --></Instance>",
         "tree"},
        {"huge hex value",
         kDecl + "<Attr Name=\"Name\" Val=\"" + std::string(4 << 20, 'A') + "\"/>", "tree"},
        {"odd hex under every name", kDecl + "<Attr Name=\"OriginalHost\" Val=\"ABC\"/>", "tree"},
    };
    // EXPECT lets the remaining cases run after a failure, and the short name identifies the case
    // without printing a text of megabytes.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expect) << c.name;
}
