// The code of docs/guide.md, run: a request rendered, a reply read, a document located,
// downloaded from a server on 127.0.0.1 and verified.
#include "GuideCode.inc"

#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WorkedExamples.h"

#include <fcntl.h>
#include <unistd.h>

namespace {
// Builds a reply the way a server would and returns its XML. An empty `size` leaves the Size
// attribute out altogether, which is how the tests make an incomplete reply; the address and the
// checksum are written even when empty. The tree is rendered once and then deleted, since a second
// rendering would encode the values again.
std::string replyText(const std::string& size, const std::string& address,
                      const std::string& checksum) {
    VaultNode* reply = VaultNode::initReturn();
    if (!size.empty()) reply->create(VaultNode::Attr, _VaultDic.attr_Size)->setStringValue(size);
    reply->create(VaultNode::Attr, _VaultDic.attr_LocationPath)->setStringValue(address);
    reply->create(VaultNode::Attr, _VaultDic.attr_CKSum)->setStringValue(checksum);
    VaultNode::endReturn(reply);
    QORUnicodeString text;
    reply->toString(text);
    VaultNode::DeleteTree(reply);
    return text.str();
}

// Describes one server for both reading and writing under the given alias. For "demo" the keys run
// from "VaultClient_demo_ReadVaultServerName" to "VaultClient_demo_WriteVaultServerDaemonPort",
// six in all.
PRAXIVaultProperties serversOf(const std::string& alias, int port) {
    PRAXIVaultProperties properties;
    for (const char* side : {"Read", "Write"}) {
        std::string key = "VaultClient_" + alias + "_" + side + "VaultServer";
        properties.setProperty((key + "Name").c_str(), "vault");
        properties.setProperty((key + "HostName").c_str(), "127.0.0.1");
        properties.setProperty((key + "DaemonPort").c_str(), std::to_string(port).c_str());
    }
    return properties;
}
} // namespace

TEST(Guide, BuildsTheRequestAndReadsTheReply) {
    // The request must equal the worked example character for character, so the order of
    // attributes and the escaping count too.
    EXPECT_EQ(buildRequest(), vctest::kWorkedRequest);

    DocumentReply reply;
    ASSERT_TRUE(readReply(replyText("4096", "http://127.0.0.1/doc", "12345"), reply));
    EXPECT_EQ(reply.size, 4096);
    EXPECT_EQ(reply.address.str(), "http://127.0.0.1/doc");
    EXPECT_EQ(reply.checksum.str(), "12345");

    DocumentReply partial;
    // Three ways to be unusable: a reply without Size, an element that is never closed, and no
    // text at all. The last two must come back as false too, since an exception escaping from
    // readReply would fail the test.
    EXPECT_FALSE(readReply(replyText("", "http://127.0.0.1/doc", "1"), partial));
    EXPECT_FALSE(readReply("<?xml version=\"1.0\" ?><Instance Name=\"parameters\">", partial));
    EXPECT_FALSE(readReply("", partial));
}

TEST(Guide, FetchesAndVerifiesTheDocument) {
    vctest::TempDir dir;
    vctest::TestHttpServer server;
    std::string document = vctest::randomBytes(200000, 7);
    server.addFile("document", document);
    std::string original = dir.file("original");
    vctest::writeFile(original, document);
    uint32_t sum = 0, length = 0;
    PRAXIVaultError error;
    // The expected sum comes from a local copy of the same bytes, so the download is compared with
    // something that never passed through the server.
    ASSERT_EQ(PRAXVaultServices::getCKSum(original.c_str(), sum, length, error), 0);

    DocumentReply reply;
    // The reply carries the document's real size, address and sum, so the fetch below depends on
    // the same fields a client would read.
    ASSERT_TRUE(readReply(
        replyText(std::to_string(document.size()), server.url("document"), std::to_string(sum)),
        reply));
    PRAXIVaultProperties properties = serversOf("demo", server.port());
    std::string target = dir.file("downloaded");
    EXPECT_EQ(fetchDocument(properties, "demo", reply, target.c_str(), error), 0)
        << error.message.ConvertToChar();
    EXPECT_EQ(vctest::readFile(target), document);

    // A checksum that does not match, an alias without servers.
    DocumentReply wrong = reply;
    // Flipping the lowest bit always gives a different number. Size and address stay right, so the
    // checksum is the only thing that can make this fetch fail.
    wrong.checksum = std::to_string(sum ^ 1u);
    EXPECT_EQ(fetchDocument(properties, "demo", wrong, dir.file("again").c_str(), error), E_FAIL);
    // The properties hold keys for "demo" only, so no server can be found for this alias, although
    // the reply itself is good.
    EXPECT_EQ(fetchDocument(properties, "other", reply, dir.file("none").c_str(), error), E_FAIL);
}

TEST(Guide, ChecksTheRootAndTheNumbersOfAReply) {
    // XML of another vocabulary parses with no error; the root tells it apart.
    VaultNode* other = VaultNode::fromString("<?xml version=\"1.0\" ?><doc><title>x</title></doc>");
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(isReply(other));
    VaultNode::DeleteTree(other);
    VaultNode* reply = VaultNode::fromString(replyText("1", "/doc", "2").c_str());
    EXPECT_TRUE(isReply(reply));
    VaultNode::DeleteTree(reply);
    VaultNode* named = VaultNode::fromString("<?xml version=\"1.0\" ?><doc Name=\"parameters\"/>");
    EXPECT_FALSE(isReply(named)); // the right name on an element of another vocabulary
    VaultNode::DeleteTree(named);
    // The opposite case to the one above: the right kind of element with the wrong name. Kind and
    // name must both fit, and a null root is refused as well.
    VaultNode instance(VaultNode::Instance, "result");
    EXPECT_FALSE(isReply(&instance));
    EXPECT_FALSE(isReply(nullptr));

    // The whole text must be a number: "05.07.02" may not be read as 5, and the sign and the
    // leading space, which strtol would accept, are refused. "1234567890" is refused too, although
    // it is below 2147483647 and would fit the type.
    struct {
        const char* text;
        bool number;
        int32_t value;
    } values[] = {{"4096", true, 4096}, {"0", true, 0},          {"05.07.02", false, 0},
                  {"abc", false, 0},    {"-5", false, 0},        {" 7", false, 0},
                  {"", false, 0},       {"1234567890", false, 0}};
    for (const auto& v : values) {
        VaultNode attr(VaultNode::Attr, "n");
        attr.setStringValue(v.text);
        int32_t out = -1;
        EXPECT_EQ(readNumber(&attr, out), v.number) << v.text;
        // The output is compared only for accepted texts; what it holds after a refusal is left
        // open.
        if (v.number) {
            EXPECT_EQ(out, v.value) << v.text;
        }
    }
    // One bad field is enough: a Size that is not a number makes the whole reply unusable, though
    // address and checksum are present.
    DocumentReply read;
    EXPECT_FALSE(readReply(replyText("05.07.02", "http://127.0.0.1/doc", "1"), read));
}

TEST(Guide, FoldsTheChecksumOfPiecesThatArriveOutOfOrder) {
    vctest::TempDir dir;
    // 5243003 bytes, so the length is no multiple of a mebibyte and the end of the document is an
    // odd remainder.
    std::string document = vctest::randomBytes(5 * (1 << 20) + 123, 11);
    std::string original = dir.file("original");
    vctest::writeFile(original, document);
    uint32_t expected = 0, length = 0;
    PRAXIVaultError error;
    ASSERT_EQ(PRAXVaultServices::getCKSum(original.c_str(), expected, length, error), 0);

    // Pieces of three segments of 4 bytes, interleaved as connections deliver them.
    const std::string text = "0123456789a";
    Checksummed folded(4);
    // The segments are "0123", "4567" and "89a". The pieces arrive as "89", "0", "4567", "123" and
    // "a": the last segment starts first and segments are interleaved, but inside each segment the
    // pieces come in order. Together they cover the 11 bytes exactly once.
    for (auto [offset, size] :
         {std::pair<std::size_t, std::size_t>{8, 2}, {0, 1}, {4, 4}, {1, 3}, {10, 1}}) {
        EXPECT_TRUE(
            folded.Receive(offset, reinterpret_cast<const uint8_t*>(text.data()) + offset, size));
    }
    vctest::writeFile(dir.file("text"), text);
    uint32_t textSum = 0;
    ASSERT_EQ(PRAXVaultServices::getCKSum(dir.file("text").c_str(), textSum, length, error), 0);
    // Folding the segments must give the same sum as reading the text from start to end.
    EXPECT_EQ(folded.checksum(), textSum);

    // A real download over four connections.
    vctest::TestHttpServer server;
    server.addFile("document", document);
    QORHttpClient client(server.baseUrl().c_str());
    QORUnicodeString address = "/files/document";
    std::string target = dir.file("downloaded");
    // The test opens the file and closes it at the end. The descriptor has to stay open between
    // the two calls below, which both use it.
    int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fetchAndCheck(client, address, document.size(), fd, expected, error), 0)
        << error.message.str() << " " << client.GetLastError();
    // The same download with an expected sum that is off by one bit must be reported as a failure.
    // The bytes in the file are still right afterwards, as the last comparison shows.
    EXPECT_EQ(fetchAndCheck(client, address, document.size(), fd, expected ^ 1u, error), E_FAIL);
    ::close(fd);
    EXPECT_EQ(vctest::readFile(target), document);
}

TEST(Guide, AServerThatIgnoresRangesNeedsOneSegmentOfAllTheContent) {
    vctest::TempDir dir;
    vctest::TestHttpServer server;
    std::string document = vctest::randomBytes(300000, 5);
    server.addFile("document", document);
    QORHttpClient client("");
    QORUnicodeString address = server.faultUrl("ignore", "document");
    PRAXIVaultError error;
    std::string target = dir.file("downloaded");
    // Segments smaller than the content fail as the guide says.
    EXPECT_LT(PRAXVaultServices::DownloadFile(&client, address, document.size(), target.c_str(),
                                              error, 64 * 1024),
              0);
    // The client keeps the kind of its last failure, so a caller can tell a server that ignores
    // ranges from other errors.
    EXPECT_EQ(client.GetLastFailure(), QORHttpClient::Failure::Range) << client.GetLastError();
    // The same client and target file are used again, so the failed attempt must not spoil the
    // next one, and whatever it left in the file has to be replaced.
    EXPECT_EQ(fetchFromAnyServer(client, address, document.size(), target.c_str(), error), 0)
        << error.message.str() << " " << client.GetLastError();
    EXPECT_EQ(vctest::readFile(target), document);
}

TEST(Guide, WhatSurprisesAClientProgrammer) {
    VaultNode* tree = VaultNode::initReturn();
    tree->create(VaultNode::Attr, "note")->setStringValue("a&b");
    // Rendering stores the encoded value back in the node. The first call turns a&b into a&amp;b,
    // and the second escapes that ampersand again and gives a&amp;amp;b.
    const std::string once = renderOnce(tree);
    EXPECT_NE(once.find("Val=\"a&amp;b\""), std::string::npos);
    EXPECT_NE(renderOnce(tree).find("Val=\"a&amp;amp;b\""), std::string::npos);
    VaultNode::DeleteTree(tree);

    // Each name in the list must have its value written as hex, two digits per byte: "Plan.txt"
    // becomes 50 6C 61 6E 2E 74 78 74.
    for (const QORUnicodeString* name : kHexCodedNames) {
        VaultNode attr(VaultNode::Attr, *name);
        attr.setStringValue("Plan.txt");
        EXPECT_EQ(renderOnce(&attr), "<?xml version=\"1.0\" ?><Attr Name=\"" + name->str() +
                                         "\" Val=\"506C616E2E747874\"/>");
    }

    struct Address {
        const char* given;
        const char* kept;
    } addresses[] = {{"/docs/42", "/docs/42"},
                     {"http://other:9000/docs/42?v=1", "/docs/42?v=1"},
                     {"http://other:9000", "/"}};
    // Scheme, host and port are dropped while path and query stay, so that the request goes to the
    // server that was located. An address without a path becomes "/".
    for (const Address& a : addresses) EXPECT_EQ(onLocatedServer(a.given).str(), a.kept);

    vctest::TestHttpServer server;
    QORHttpClient client(server.baseUrl().c_str());
    vctest::TempDir dir;
    PRAXIVaultError error;
    QORUnicodeString missing = "/files/missing";
    int32_t r = PRAXVaultServices::CopyFile(&client, missing, 10, dir.file("t").c_str(), error, 4);
    // Only the beginning of the message is fixed, up to the status text; whatever follows "Not
    // Found" may vary.
    EXPECT_EQ(whyItFailed(r, error, client)
                  .rfind("VAULT_E_WRITEFAULT: ERROR: CopyFile failed: "
                         "GetSegment ERROR. (404 Not Found",
                         0),
              0u)
        << whyItFailed(r, error, client);

    // An empty result means that the text parsed. For an element left open the problem starts with
    // its position; the column is not pinned down.
    EXPECT_EQ(parseProblem("<?xml version=\"1.0\" ?><Instance Name=\"x\"></Instance>"), "");
    EXPECT_EQ(parseProblem("<Instance>").rfind("line 1, column ", 0), 0u);

    std::vector<std::string> texts = renderOnThreads(4);
    // ASSERT, because the next line reads texts[3] and must not run on a shorter list. Each text
    // stands at its thread's index, so the last one carries Size 3.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_NE(texts[3].find("<Attr Name=\"Size\" Val=\"3\"/>"), std::string::npos) << texts[3];

    uint8_t bytes[] = {1, 2};
    _SEQUENCE_SEQUENCE_octet context(2, 2, bytes, 0), oid(2, 2, bytes, 0);
    EXPECT_EQ(argumentCount(context, oid), 1);
}
