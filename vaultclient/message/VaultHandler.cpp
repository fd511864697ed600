#include "vaultclient/message/VaultHandler.h"

#include "vaultclient/core/detail/Kernels.h"
#include "vaultclient/message/VaultNode.h"
#include "vaultclient/message/detail/HexCodedValues.h"
#include "vaultclient/message/detail/Reading.h"

#include <cstring>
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
    char* bytes = small;
    if (m > sizeof small) { // decoded straight into the value
        out.resize(m);
        bytes = out.data();
    }
    vaultclient::detail::decodeHex(s, m, reinterpret_cast<uint8_t*>(bytes));
    const void* nul = std::memchr(bytes, 0, m); // the text ends at a zero byte
    const std::size_t k = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : m;
    if (bytes == small)
        out.assign(bytes, k);
    else
        out.resize(k);
    return true;
}

// Whether a parser text is exactly that name (the terminator included).
template <std::size_t N>
[[gnu::always_inline]] inline bool isName(const XMLCh* s, const char16_t (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (s[i] != name[i]) return false;
    return true;
}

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

    // The long values that fromString's stream kept out of the parser: such an attribute of
    // this element is empty here, its text is in the message.
    using vaultclient::detail::LongValue;
    vaultclient::detail::Reading* state = vaultclient::detail::reading;
    if (state && state->handler != this) state = nullptr;
    const XMLSize_t count = attributes.getLength();
    std::size_t firstLong = 0, endLong = 0; // this element's long values
    if (state) {
        const uint64_t element = state->elements++;
        auto& values = state->values;
        while (state->next < values.size() && values[state->next].element < element) ++state->next;
        firstLong = endLong = state->next;
        while (endLong < values.size() && values[endLong].element == element) ++endLong;
        state->next = endLong;
    }
    auto longAt = [&](XMLSize_t i) -> const LongValue* {
        for (std::size_t k = firstLong; k < endLong; ++k)
            if (state->values[k].index == i) return &state->values[k];
        return nullptr;
    };
    auto textOf = [&](XMLSize_t i, std::string& out) {
        if (const LongValue* v = longAt(i))
            vaultclient::detail::longValueText(*v, out);
        else
            toUtf8(attributes.getValue(i), out);
    };

    // Only an Attr keeps a value, so for any other kind Val is not read at all.
    QORUnicodeString name, value;
    std::string& nodeName = name.str();
    XMLSize_t nameIndex = count; // index of the last Name attribute seen
    for (XMLSize_t i = 0; i < count; ++i) {
        const XMLCh* an = attributes.getName(i);
        if (isName(an, u"Name")) {
            textOf(i, nodeName);
            nameIndex = i;
        } else if (kind == VaultNode::Attr && isName(an, u"Val")) {
            std::string& nodeValue = value.str();
            if (i == 0) {
                textOf(i, nodeValue);
                continue;
            }
            // The value of the attribute just before Val decides, whatever its name.
            using vaultclient::detail::HexRule;
            HexRule rule;
            if (nameIndex == i - 1) {
                rule = vaultclient::detail::hexRuleOf(nodeName);
            } else {
                std::string other;
                textOf(i - 1, other);
                rule = vaultclient::detail::hexRuleOf(other);
            }
            const LongValue* lv = longAt(i);
            if (rule == HexRule::Always) {
                if (lv) {
                    vaultclient::detail::decodeLongHex(*lv, nodeValue);
                    continue;
                }
                if (decodeHexDirect(attributes.getValue(i), value)) continue;
            }
            textOf(i, nodeValue);
            if (vaultclient::detail::travelsAsHex(rule, nodeValue)) decodeHexValue(value);
        }
    }

    // Under fromString a node from its blocks, linked as create links a child; else a child
    // through the current node's create, a root of its own, and the value through the new
    // node's setStringValue, which any kind but Attr refuses.
    if (state) {
        VaultNode* parent = currentNode;
        if (parent && !parent->children) parent->children = new QORListPtrVaultNode(0);
        VaultNode* node = state->nodes.make(kind);
        node->name = std::move(name);
        if (kind == VaultNode::Attr) node->value = std::move(value);
        if (parent) {
            node->parent = parent;
            try {
                node->positionHint.store(parent->children->Append(node), std::memory_order_relaxed);
            } catch (...) {
                node->parent = nullptr;
                delete node;
                throw;
            }
        }
        currentNode = node;
        return;
    }
    VaultNode* node = currentNode ? currentNode->create(kind, name) : new VaultNode(kind, name);
    currentNode = node;
    node->setStringValue(value);
}

void VaultHandler::endElement(const XMLCh* const) {
    if (currentNode && currentNode->parent) currentNode = currentNode->parent;
}
