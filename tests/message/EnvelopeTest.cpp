/*
 * Checks the exact message text of request and reply envelopes built as VaultNode trees. A request
 * starts with initInput, which takes the two identifiers and the names of interface and method; a
 * reply starts with initReturn and is finished by endReturn. Attributes are created in between,
 * toString renders the result, and DeleteTree frees the tree at the end.
 */
#include "tests/support/TestSupport.h"
#include "tests/support/WorkedExamples.h"

TEST(Envelopes, WorkedRequestIs344Characters) {
    uint8_t ctx[] = {0x01, 0x02}, oid[] = {0x0A, 0x0B, 0x0C};
    _SEQUENCE_SEQUENCE_octet c(2, 2, ctx, 0), o(3, 3, oid, 0);
    VaultNode* params = VaultNode::initInput(c, o, "IVSDocument", "getDocContent");
    ASSERT_NE(params, nullptr);
    params->create(VaultNode::Attr, "offset")->setIntValue(0);
    params->create(VaultNode::Attr, "length")->setIntValue(4096);
    QORUnicodeString text;
    params->toString(text);
    EXPECT_EQ(text.str(), vctest::kWorkedRequest);
    EXPECT_EQ(text.GetLengthInByte(), 344);
    VaultNode::DeleteTree(params); // the whole request goes
}

TEST(Envelopes, WorkedReplyIs128Characters) {
    VaultNode* reply = VaultNode::initReturn();
    reply->create(VaultNode::Attr, "size")->setIntValue(4096);
    // The expected text has the version after the size, so results are created before this call.
    VaultNode::endReturn(reply);
    QORUnicodeString text;
    reply->toString(text);
    EXPECT_EQ(text.str(), "<?xml version=\"1.0\" ?><Instance Name=\"parameters\">"
                          "<Attr Name=\"size\" Val=\"4096\"/>"
                          "<Attr Name=\"version\" Val=\"05.07.02\"/></Instance>");
    // 22 for the declaration, 28 for the opening tag, 30 and 37 for the attributes, 11 for the
    // closing tag.
    EXPECT_EQ(text.GetLengthInByte(), 128);
    VaultNode::endReturn(nullptr);
    VaultNode::DeleteTree(reply);
}

TEST(Envelopes, EmptyAndOverlongIdentifiers) {
    std::vector<uint8_t> big(513, 7);
    _SEQUENCE_SEQUENCE_octet empty(0, 0, big.data(), 0), tooLong(513, 513, big.data(), 0);
    vctest::TraceCapture trace;
    VaultNode* params = VaultNode::initInput(empty, tooLong, "I", "m");
    QORUnicodeString text;
    params->toString(text);
    EXPECT_NE(text.str().find("<Attr Name=\"context\" Val=\"\"/><Attr Name=\"oid\" Val=\"\"/>"),
              std::string::npos);
    EXPECT_NE(text.str().find("<Instance Name=\"parameters\"></Instance>"), std::string::npos);
    EXPECT_EQ(trace.lines().size(), 1u);
    VaultNode::endReturn(params);
    VaultNode::endReturn(params);
    // The second child is the last, so two endReturn calls leave no third.
    EXPECT_EQ(params->getSecondChild()->getNextSibling(), nullptr);
    VaultNode::DeleteTree(params);
}
