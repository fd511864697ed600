// Builds a request, renders it as message text, then reads a reply text back into a tree and
// takes its values out.

#include "vaultclient/VaultClient.h"

#include <cstdio>
#include <xercesc/sax/SAXParseException.hpp>

int main() {
    // A getDocContent request: context and object identifier travel as hexadecimal bytes.
    uint8_t context[] = {0x01, 0x02};
    uint8_t oid[] = {0x0A, 0x0B, 0x0C};
    _SEQUENCE_SEQUENCE_octet ctx(sizeof context, sizeof context, context, 0);
    _SEQUENCE_SEQUENCE_octet id(sizeof oid, sizeof oid, oid, 0);
    VaultNode* params =
        VaultNode::initInput(ctx, id, _VaultDic.type_IVSDocument, _VaultDic.meth_getDocContent);
    params->create(VaultNode::Attr, _VaultDic.attr_offset)->setIntValue(0);
    params->create(VaultNode::Attr, _VaultDic.attr_length)->setIntValue(4096);
    QORUnicodeString request;
    params->toString(request);
    VaultNode::DeleteTree(params); // the whole request, from any of its nodes
    std::printf("request (%d characters):\n%s\n\n", request.GetLengthInByte(),
                request.ConvertToChar());

    // The reply, as the server would send it: the document's size and name.
    VaultNode* reply = VaultNode::initReturn();
    reply->create(VaultNode::Attr, _VaultDic.attr_Size)->setIntValue(4096);
    reply->create(VaultNode::Attr, _VaultDic.attr_Name)->setStringValue("Plan \xC3\xA9.txt");
    VaultNode::endReturn(reply);
    QORUnicodeString replyText;
    reply->toString(replyText);
    VaultNode::DeleteTree(reply);
    std::printf("reply:\n%s\n\n", replyText.ConvertToChar());

    // Reading it back: "Name" travelled as hexadecimal UTF-8 and comes back decoded.
    VaultNode* root = nullptr;
    try {
        root = VaultNode::fromString(replyText);
    } catch (const xercesc::SAXParseException&) {
        std::fprintf(stderr, "the reply is not well-formed\n");
        return 1;
    }
    int32_t size = 0;
    QORUnicodeString name, version;
    root->getElemtentAt(1)->getIntValue(size);
    root->getElemtentAt(2)->getStringValue(name);
    root->getElemtentAt(3)->getStringValue(version);
    std::printf("size %d, name \"%s\", version %s\n", size, name.ConvertToChar(),
                version.ConvertToChar());
    VaultNode::DeleteTree(root);
    return 0;
}
