#include "vaultclient/message/VaultHandler.h"

#include "vaultclient/encoding/detail/HexTables.h"
#include "vaultclient/message/VaultNode.h"
#include "vaultclient/message/detail/WireNames.h"
#include "vaultclient/platform/QORXMLParser.h"

#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

namespace {

// UTF-16 (as the parser delivers it) to UTF-8. A lone surrogate becomes U+FFFD.
void toUtf8(const XMLCh* s, std::string& out) {
    out.clear();
    if (!s) return;
    for (; *s; ++s) {
        uint32_t c = *s;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[1]) - 0xDC00);
            ++s;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        }
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Replaces a hexadecimal UTF-8 value by the text it carries. An odd length decodes to zero
// bytes (the text then ends at once), a non-digit pair to 0xFF.
void decodeHexValue(QORUnicodeString& value) {
    const std::string& v = value.str();
    std::size_t m = v.size() / 2;
    if (m == 0) return;
    std::string bytes(m, '\0');
    if (v.size() % 2 == 0)
        vaultclient::detail::decodeHex(reinterpret_cast<const uint8_t*>(v.data()), m,
                                       reinterpret_cast<uint8_t*>(bytes.data()));
    value.BuildFromUTF8(reinterpret_cast<const uint8_t*>(bytes.data()), m);
}

const XMLCh kParseFailed[] = {'p', 'a', 'r', 's', 'e', ' ', 'f', 'a', 'i', 'l', 'e', 'd', 0};

} // namespace

VaultHandler::VaultHandler()
    : instanceName(xercesc::XMLString::transcode("Instance")),
      sequenceName(xercesc::XMLString::transcode("Sequence")),
      attrName(xercesc::XMLString::transcode("Attr")),
      nameName(xercesc::XMLString::transcode("Name")),
      valName(xercesc::XMLString::transcode("Val")), currentNode(nullptr) {}

VaultHandler::~VaultHandler() {
    xercesc::XMLString::release(&instanceName);
    xercesc::XMLString::release(&sequenceName);
    xercesc::XMLString::release(&attrName);
    xercesc::XMLString::release(&nameName);
    xercesc::XMLString::release(&valName);
    currentNode = nullptr;
}

VaultNode* VaultHandler::getRoot() const {
    VaultNode* n = currentNode;
    while (n && n->parent) n = n->parent;
    return n;
}

void VaultHandler::startElement(const XMLCh* const element, xercesc::AttributeList& attributes) {
    using xercesc::XMLString;
    int16_t kind = VaultNode::Unknown;
    if (XMLString::compareString(element, instanceName) == 0)
        kind = VaultNode::Instance;
    else if (XMLString::compareString(element, sequenceName) == 0)
        kind = VaultNode::Sequence;
    else if (XMLString::compareString(element, attrName) == 0)
        kind = VaultNode::Attr;

    QORUnicodeString nodeName, nodeValue;
    XMLSize_t count = attributes.getLength();
    XMLSize_t nameIndex = count; // index of the last Name attribute seen
    for (XMLSize_t i = 0; i < count; ++i) {
        const XMLCh* an = attributes.getName(i);
        if (XMLString::equals(an, nameName)) {
            toUtf8(attributes.getValue(i), scratch);
            nodeName.str().assign(scratch);
            nameIndex = i;
        } else if (XMLString::equals(an, valName)) {
            toUtf8(attributes.getValue(i), scratch);
            nodeValue.str().assign(scratch);
            if (i == 0) continue;
            // The value of the attribute just before Val decides, whatever its name.
            QORUnicodeString previous;
            if (nameIndex == i - 1) {
                previous = nodeName;
            } else {
                toUtf8(attributes.getValue(i - 1), scratch);
                previous.str().assign(scratch);
            }
            if (vaultclient::detail::travelsAsHex(previous, nodeValue)) decodeHexValue(nodeValue);
        }
    }

    VaultNode* node =
        currentNode ? currentNode->create(kind, nodeName) : new VaultNode(kind, nodeName);
    node->setStringValue(nodeValue);
    currentNode = node;
}

void VaultHandler::endElement(const XMLCh* const) {
    if (currentNode && currentNode->parent) currentNode = currentNode->parent;
}

VaultNode* VaultNode::fromString(const QORUnicodeString& text) {
    const std::string& bytes = text.str();
    if (bytes.empty()) return nullptr;
    // The parser reads the string's own UTF-8 bytes; the string outlives the parse.
    struct Parts {
        xercesc::Parser* parser = nullptr;
        xercesc::InputSource* source = nullptr;
        VaultHandler* handler = nullptr;
        ~Parts() {
            delete parser;
            delete source;
            delete handler;
        }
    } parts;
    if (bytes.size() > UINT32_MAX) return nullptr;
    QORXMLParser::CreateMemBufInputSource(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          static_cast<uint32_t>(bytes.size()), QORUnicodeString(),
                                          0, parts.source);
    QORXMLParser::CreateSAXParser(parts.parser, 0);
    parts.handler = new VaultHandler();
    if (!parts.parser || !parts.source) return nullptr;
    parts.parser->setDocumentHandler(parts.handler);
    parts.parser->setErrorHandler(parts.handler);
    try {
        parts.parser->parse(*parts.source);
    } catch (const xercesc::SAXParseException&) {
        DeleteTree(parts.handler->getRoot());
        throw;
    } catch (const xercesc::XMLException& e) {
        DeleteTree(parts.handler->getRoot());
        throw xercesc::SAXParseException(e.getMessage(), nullptr, nullptr, 0, 0);
    } catch (...) {
        DeleteTree(parts.handler->getRoot());
        throw xercesc::SAXParseException(kParseFailed, nullptr, nullptr, 0, 0);
    }
    return parts.handler->getCurrentNode();
}
