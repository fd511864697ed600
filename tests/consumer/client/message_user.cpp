// A client program that reads messages as the guide shows: it catches the parser's exception and
// names VaultHandler, so its one link line must bring the parser's module and Xerces-C.
#include <vaultclient/VaultClient.h>
#include <vaultclient/message/VaultHandler.h>
#include <vaultclient/platform/QORXMLParser.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <xercesc/sax/SAXParseException.hpp>

int main() {
    VaultNode* root = VaultNode::fromString("<?xml version=\"1.0\" ?><Instance Name=\"p\"><Attr "
                                            "Name=\"Name\" Val=\"414243\"/></Instance>");
    QORUnicodeString value;
    const bool parsed = root && root->getFirstChild() &&
                        root->getFirstChild()->getStringValue(value) == 0 && value == "ABC";
    VaultNode::DeleteTree(root);

    bool thrown = false;
    try {
        VaultNode::DeleteTree(
            VaultNode::fromString("<?xml version=\"1.0\" ?>\n<Instance Name=\"a\">"));
    } catch (const xercesc::SAXParseException& e) {
        thrown = e.getLineNumber() == 2;
    }

    // The handler on a parser made by the platform's factory.
    const char text[] = "<Attr Name=\"a\" Val=\"1\"/>";
    xercesc::Parser* made = nullptr;
    xercesc::InputSource* source = nullptr;
    QORXMLParser::CreateSAXParser(made, 0);
    QORXMLParser::CreateMemBufInputSource(reinterpret_cast<const uint8_t*>(text),
                                          static_cast<uint32_t>(std::strlen(text)),
                                          QORUnicodeString(), 0, source);
    std::unique_ptr<xercesc::Parser> parser(made);
    std::unique_ptr<xercesc::InputSource> input(source);
    bool handled = false;
    if (parser && input) {
        VaultHandler handler;
        parser->setDocumentHandler(&handler);
        parser->setErrorHandler(&handler);
        parser->parse(*input);
        VaultNode* node = handler.getRoot();
        QORUnicodeString one;
        handled = node && node->getStringValue(one) == 0 && one == "1";
        VaultNode::DeleteTree(node);
    }
    std::printf("parsed %d, thrown %d, handled %d\n", parsed, thrown, handled);
    return parsed && thrown && handled ? 0 : 1;
}
