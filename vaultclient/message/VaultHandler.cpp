#include "vaultclient/message/VaultHandler.h"

#include "vaultclient/core/detail/Kernels.h"
#include "vaultclient/message/VaultNode.h"
#include "vaultclient/message/detail/HexCodedValues.h"
#include "vaultclient/platform/QORXMLParser.h"

#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include <cstring>
#include <memory>
#include <string>

namespace {

// UTF-16 (as the parser delivers it) to UTF-8. A lone surrogate becomes U+FFFD. An all-ASCII
// text is built at its exact size, in a new string that replaces out.
void toUtf8(const XMLCh* s, std::string& out) {
    if (!s) {
        out.clear();
        return;
    }
    bool ascii = true;
    const std::size_t n = vaultclient::detail::unitCount(s, ascii);
    if (ascii) { // the common case: one byte per unit
        constexpr std::size_t kShort = 256;
        if (n <= kShort) {
            char bytes[kShort + 8];
            vaultclient::detail::narrowAscii(s, n, bytes, true);
            out = std::string(bytes, n);
        } else {
            std::string text(n, '\0');
            vaultclient::detail::narrowAscii(s, n, text.data(), false);
            out = std::move(text);
        }
        return;
    }
    out.resize(n * 3);
    char* o = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c < 0x80) {
            *o++ = static_cast<char>(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *o++ = static_cast<char>(0xE0 | (c >> 12));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (c >> 18));
            *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
}

// Replaces a hexadecimal UTF-8 value by the text it carries (the text ends at a zero byte, as
// text built from UTF-8 bytes does). An odd length decodes to zero bytes, so the text is empty;
// a pair holding a non-digit gives the byte 0xFF.
void decodeHexValue(QORUnicodeString& value) {
    const std::string& v = value.str();
    std::size_t m = v.size() / 2;
    if (m == 0) return;
    std::string bytes;
    if (v.size() % 2 == 0) {
        bytes.resize(m);
        vaultclient::detail::decodeHex(reinterpret_cast<const uint8_t*>(v.data()), m,
                                       reinterpret_cast<uint8_t*>(bytes.data()));
        std::size_t nul = bytes.find('\0');
        if (nul != std::string::npos) bytes.resize(nul);
    }
    value.str() = std::move(bytes);
}

// The same decoding straight from the parser's text, for an all-ASCII value (whose 8-bit form
// has one byte per unit). Returns false, doing nothing, for any other value.
bool decodeHexDirect(const XMLCh* s, QORUnicodeString& value) {
    bool ascii = true;
    const std::size_t n = vaultclient::detail::unitCount(s, ascii);
    if (!ascii) return false;
    std::string& out = value.str();
    std::size_t m = n / 2;
    if (m == 0) { // too short to decode: kept as it came
        out.assign(n, n ? static_cast<char>(s[0]) : '\0');
        return true;
    }
    if (n % 2 != 0) { // the decoder refuses it and leaves zero bytes
        out.clear();
        return true;
    }
    char small[512];
    std::string large;
    char* bytes = small;
    if (m > sizeof small) {
        large.resize(m);
        bytes = large.data();
    }
    vaultclient::detail::decodeHex(s, m, reinterpret_cast<uint8_t*>(bytes));
    const void* nul = std::memchr(bytes, 0, m); // the text ends at a zero byte
    const std::size_t k = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : m;
    out = std::string(bytes, k);
    return true;
}

// Whether a parser text is exactly that name (the terminator included).
template <std::size_t N>
[[gnu::always_inline]] inline bool isName(const XMLCh* s, const char16_t (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (s[i] != name[i]) return false;
    return true;
}

const XMLCh kParseFailed[] = {'p', 'a', 'r', 's', 'e', ' ', 'f', 'a', 'i', 'l', 'e', 'd', 0};

} // namespace

VaultHandler::VaultHandler() : currentNode(nullptr) {}

VaultHandler::~VaultHandler() {
    currentNode = nullptr;
}

VaultNode* VaultHandler::getRoot() const {
    VaultNode* n = currentNode;
    while (n && n->parent) n = n->parent;
    return n;
}

void VaultHandler::startElement(const XMLCh* const element, xercesc::AttributeList& attributes) {
    int16_t kind = VaultNode::Unknown;
    if (isName(element, u"Attr"))
        kind = VaultNode::Attr;
    else if (isName(element, u"Instance"))
        kind = VaultNode::Instance;
    else if (isName(element, u"Sequence"))
        kind = VaultNode::Sequence;

    // Only an Attr keeps a value, so for any other kind Val is not read at all.
    QORUnicodeString name, value;
    std::string& nodeName = name.str();
    const XMLSize_t count = attributes.getLength();
    XMLSize_t nameIndex = count; // index of the last Name attribute seen
    for (XMLSize_t i = 0; i < count; ++i) {
        const XMLCh* an = attributes.getName(i);
        if (isName(an, u"Name")) {
            toUtf8(attributes.getValue(i), nodeName);
            nameIndex = i;
        } else if (kind == VaultNode::Attr && isName(an, u"Val")) {
            const XMLCh* raw = attributes.getValue(i);
            std::string& nodeValue = value.str();
            if (i == 0) {
                toUtf8(raw, nodeValue);
                continue;
            }
            // The value of the attribute just before Val decides, whatever its name.
            using vaultclient::detail::HexRule;
            HexRule rule;
            if (nameIndex == i - 1) {
                rule = vaultclient::detail::hexRuleOf(nodeName);
            } else {
                std::string other;
                toUtf8(attributes.getValue(i - 1), other);
                rule = vaultclient::detail::hexRuleOf(other);
            }
            if (rule == HexRule::Always && decodeHexDirect(raw, value)) continue;
            toUtf8(raw, nodeValue);
            if (vaultclient::detail::travelsAsHex(rule, nodeValue)) decodeHexValue(value);
        }
    }

    // A child through the current node's create, a root of its own; the value through the new
    // node's setStringValue, which any kind but Attr refuses.
    VaultNode* node = currentNode ? currentNode->create(kind, name) : new VaultNode(kind, name);
    currentNode = node;
    node->setStringValue(value);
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
