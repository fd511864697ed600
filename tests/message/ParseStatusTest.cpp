// fromString's exception-free form: the status carries what the parser's exception carries.

#include "tests/support/TestSupport.h"

#include <string>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

namespace {
// Converts the parser's UTF-16 text to UTF-8. The converter owns the bytes, so they are copied out
// by length before it goes away.
std::string utf8(const XMLCh* s) {
    xercesc::TranscodeToStr bytes(s, xercesc::XMLString::stringLen(s), "UTF-8");
    return std::string(reinterpret_cast<const char*>(bytes.str()), bytes.length());
}
} // namespace

// Reads each text twice, first through the throwing form to learn the parser's own line, column
// and message, then through the status form, which must report the same.
TEST(ParseStatus, ATextThatIsNotWellFormedReportsTheParsersError) {
    // Long enough that fromString keeps it out of the parser; the reported position must still
    // count it.
    const std::string longValue(4096, 'v');
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"unclosed element", "<?xml version=\"1.0\" ?>\n<Instance Name=\"a\">"},
        {"declaration only", "<?xml version=\"1.0\" ?>"},
        {"a DOCTYPE", "<?xml version=\"1.0\" ?><!DOCTYPE x [<!ENTITY e \"e\">]><Attr/>"},
        {"a quote in a name", "<?xml version=\"1.0\" ?><Attr Na\"me=\"a\"/>"},
        {"an error after a long value",
         "<?xml version=\"1.0\" ?><Attr Name=\"a\" Val=\"" + longValue + "\"></Sequence>"},
        {"not UTF-8", std::string("<?xml version=\"1.0\" ?><Attr Name=\"\xC3\x28\"/>")},
    };
    for (const Case& c : cases) {
        bool thrown = false;
        uint64_t line = 0, column = 0;
        std::string message;
        try {
            // Should a text parse after all, its tree is released before the assertion below stops
            // the test.
            VaultNode::DeleteTree(VaultNode::fromString(c.text.c_str()));
        } catch (const xercesc::SAXParseException& e) {
            thrown = true;
            line = e.getLineNumber();
            column = e.getColumnNumber();
            message = utf8(e.getMessage());
        }
        ASSERT_TRUE(thrown) << c.what;
        VaultParseStatus status;
        status.line = 99; // reset by the call
        EXPECT_EQ(VaultNode::fromString(c.text.c_str(), status), nullptr) << c.what;
        EXPECT_EQ(status.code, VAULT_E_ERROR) << c.what;
        EXPECT_EQ(status.line, line) << c.what;
        EXPECT_EQ(status.column, column) << c.what;
        EXPECT_EQ(status.message.str(), message) << c.what;
        // Guards the comparison above, which two empty messages would also pass.
        EXPECT_FALSE(message.empty()) << c.what;
    }
}

TEST(ParseStatus, AReadableOrEmptyTextReportsNoError) {
    VaultParseStatus status;
    // Stale error data shows that a successful call clears the status as well.
    status.code = E_FAIL;
    status.message = "left from before";
    VaultNode* root = VaultNode::fromString(
        "<?xml version=\"1.0\" ?><Attr Name=\"Description\" Val=\"414243\"/>", status);
    ASSERT_NE(root, nullptr);
    QORUnicodeString value;
    EXPECT_EQ(root->getStringValue(value), 0);
    // The name Description marks the value as hex-coded: 41, 42, 43 become A, B, C.
    EXPECT_EQ(value.str(), "ABC");
    VaultNode::DeleteTree(root);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.message.str(), "");
    EXPECT_EQ(status.line, 0u);

    status.code = E_FAIL;
    // Null comes back here without an error, so a caller must look at the code to tell an empty
    // text from a malformed one.
    EXPECT_EQ(VaultNode::fromString("", status), nullptr);
    EXPECT_EQ(status.code, 0);
}
