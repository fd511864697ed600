// End to end: a vault client fetches a document and checks it.
//
//   1. resolve the servers of the alias "demo" from the client's properties file;
//   2. build and print the getDocContent request for the document;
//   3. take the server's reply, which carries the document's size, address and checksum;
//   4. download the document in segments over HTTP (from a server this program starts on
//      127.0.0.1, in place of the vault's content server);
//   5. verify the download with getCKSum against the reply.
//
// Usage: vault_transfer [DATA_DIR [TARGET_FILE]]
//
// DATA_DIR holds client.properties and sample-document.txt; without it, the data/ folder beside
// this source as the build named it (examples/CMakeLists.txt), else data/ in the current folder,
// as in the installed examples folder. The content server is cpp-httplib's (Debian's
// libcpp-httplib-dev); build with examples/CMakeLists.txt, or by hand from the installed folder:
//
//   c++ -std=c++17 vault_transfer.cpp -o vault_transfer -pthread
//       $(pkg-config --cflags --libs vaultclient cpp-httplib)         (one line)

#include "vaultclient/VaultClient.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <xercesc/sax/SAXParseException.hpp>

#ifndef EXAMPLE_DATA_DIR
#define EXAMPLE_DATA_DIR "data"
#endif

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int fail(const char* step, int32_t code, const PRAXIVaultError* e = nullptr) {
    std::fprintf(stderr, "vault_transfer: %s failed: code 0x%08X %s\n", step,
                 static_cast<uint32_t>(code), e ? e->message.ConvertToChar() : "");
    return 1;
}

// The vault server's reply to getDocContent, as message text.
std::string serverReply(uint32_t size, const std::string& address, uint32_t checksum) {
    VaultNode* reply = VaultNode::initReturn();
    reply->create(VaultNode::Attr, _VaultDic.attr_Size)->setIntValue(static_cast<int32_t>(size));
    reply->create(VaultNode::Attr, _VaultDic.attr_LocationPath)->setStringValue(address.c_str());
    reply->create(VaultNode::Attr, _VaultDic.attr_CKSum)
        ->setStringValue(std::to_string(checksum).c_str());
    VaultNode::endReturn(reply);
    QORUnicodeString text;
    reply->toString(text);
    VaultNode::DeleteTree(reply);
    return text.str();
}

} // namespace

int main(int argc, char** argv) {
    std::string dataDir = argc > 1 ? argv[1] : EXAMPLE_DATA_DIR;
    std::string target = argc > 2 ? argv[2] : "sample-document.downloaded";
    std::string documentPath = dataDir + "/sample-document.txt";
    PRAXIVaultError error;

    // 1. Which server serves the alias?
    PRAXIVaultProperties properties;
    QORUnicodeString why;
    if (properties.load((dataDir + "/client.properties").c_str(), &why) != 0) {
        std::fprintf(stderr, "vault_transfer: %s\n", why.ConvertToChar());
        return 1;
    }
    VaultLocator locator;
    if (int32_t r = locator.init("demo", properties); r < 0) return fail("locating alias demo", r);
    QORUnicodeString serverName, serverHost;
    int32_t serverPort = 0;
    locator.getVaultNameHostPortForRead("", serverName, serverHost, serverPort);
    std::printf("1. alias demo is read from %s on %s, daemon port %d\n", serverName.ConvertToChar(),
                serverHost.ConvertToChar(), serverPort);

    // 2. The request.
    uint8_t context[] = {0x01, 0x02};
    uint8_t oid[] = {0x0A, 0x0B, 0x0C};
    _SEQUENCE_SEQUENCE_octet ctx(sizeof context, sizeof context, context, 0);
    _SEQUENCE_SEQUENCE_octet id(sizeof oid, sizeof oid, oid, 0);
    VaultNode* params =
        VaultNode::initInput(ctx, id, _VaultDic.type_IVSDocument, _VaultDic.meth_getDocContent);
    params->create(VaultNode::Attr, _VaultDic.attr_VaultAliasName)->setStringValue("demo");
    QORUnicodeString request;
    params->toString(request);
    VaultNode::DeleteTree(params);
    std::printf("2. request: %s\n", request.ConvertToChar());

    // The content server: serves the document with byte ranges on an ephemeral port.
    std::string document = readFile(documentPath);
    if (document.empty()) {
        std::fprintf(stderr, "vault_transfer: cannot read %s\n", documentPath.c_str());
        return 1;
    }
    httplib::Server server;
    server.Get("/vault/sample-document.txt", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(document, "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "vault_transfer: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    // 3. The reply: size, address and checksum of the document (the server checksums its copy).
    uint32_t serverSum = 0, serverLength = 0;
    if (int32_t r =
            PRAXVaultServices::getCKSum(documentPath.c_str(), serverSum, serverLength, error);
        r < 0)
        return fail("checksumming the served document", r);
    std::string replyText =
        serverReply(serverLength, base + "/vault/sample-document.txt", serverSum);
    std::printf("3. reply: %s\n", replyText.c_str());

    VaultNode* reply = nullptr;
    try {
        reply = VaultNode::fromString(replyText.c_str());
    } catch (const xercesc::SAXParseException&) {
        std::fprintf(stderr, "vault_transfer: the reply is not well-formed\n");
        return 1;
    }
    int32_t size = 0;
    QORUnicodeString address, sumText;
    for (VaultNode* n = reply->getFirstChild(); n; n = n->getNextSibling()) {
        QORUnicodeString name;
        n->getName(name);
        if (name == _VaultDic.attr_Size) n->getIntValue(size);
        if (name == _VaultDic.attr_LocationPath) n->getStringValue(address);
        if (name == _VaultDic.attr_CKSum) n->getStringValue(sumText);
    }
    VaultNode::DeleteTree(reply);
    std::printf("   size %d, address %s, CKSum %s\n", size, address.ConvertToChar(),
                sumText.ConvertToChar());

    // 4. The download with the safe transfer (PRAXVaultTransfer): into TARGET_FILE.part,
    //    checked against the reply's checksum and renamed over TARGET_FILE only when complete;
    //    a failure leaves TARGET_FILE as it was. Segments of 4 KiB on one connection, so that
    //    the example shows several.
    const int32_t blockSize = 4096;
    PRAXVaultTransfer::Result result;
    {
        PRAXVaultTransfer transfer; // its connections close when it goes
        PRAXVaultTransfer::Options options;
        options.connections = 1;
        options.blockSize = blockSize;
        options.hasCrc = true;
        options.crc = static_cast<uint32_t>(std::strtoul(sumText.ConvertToChar(), nullptr, 10));
        options.hasLength = true;
        options.length = static_cast<uint64_t>(size);
        result = transfer.Download(address.str(), target, options);
    }
    server.stop();
    serving.join();
    if (!result.ok()) {
        std::fprintf(stderr, "vault_transfer: downloading failed: %s\n", result.message.c_str());
        return 1;
    }
    std::printf("4. downloaded %d bytes in %d segments of at most %d bytes to %s\n", size,
                (size + blockSize - 1) / blockSize, blockSize, target.c_str());

    // 5. The check.
    uint32_t sum = 0, length = 0;
    if (int32_t c = PRAXVaultServices::getCKSum(target.c_str(), sum, length, error); c < 0)
        return fail("checksumming the download", c);
    bool verified = std::to_string(sum) == sumText.str() && length == static_cast<uint32_t>(size);
    std::printf("5. cksum of the download: %u %u\n", sum, length);
    if (!verified) {
        std::printf("document NOT verified: checksum or length differs from the reply\n");
        return 1;
    }
    std::printf("document verified: checksum and length match the reply\n");
    return 0;
}
