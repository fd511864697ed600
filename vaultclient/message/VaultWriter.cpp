// Message writer: VaultNode::toString and the value encodings.

#include "vaultclient/core/detail/HexTables.h"
#include "vaultclient/message/VaultNode.h"
#include "vaultclient/message/VaultString.h"
#include "vaultclient/message/detail/WireNames.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" ?>";

// The entity or character reference of a character that the writer escapes, or null.
inline const char* escapeOf(unsigned char c, std::size_t& len) {
    switch (c) {
    case '&':
        len = 5;
        return "&amp;";
    case '<':
        len = 4;
        return "&lt;";
    case '>':
        len = 4;
        return "&gt;";
    case '"':
        len = 6;
        return "&quot;";
    case '\'':
        len = 6;
        return "&apos;";
    case '\t':
        len = 4;
        return "&#9;";
    case '\n':
        len = 5;
        return "&#10;";
    case '\r':
        len = 5;
        return "&#13;";
    default:
        return nullptr;
    }
}

struct EscapeTable {
    bool special[256] = {};
    constexpr EscapeTable() {
        for (unsigned char c : {'&', '<', '>', '"', '\'', '\t', '\n', '\r'}) special[c] = true;
    }
};
constexpr EscapeTable kEscape;

inline bool needsEscape(std::string_view s) {
    for (unsigned char c : s)
        if (kEscape.special[c]) return true;
    return false;
}

std::size_t escapedLength(std::string_view s) {
    std::size_t n = s.size();
    for (unsigned char c : s) {
        if (kEscape.special[c]) {
            std::size_t len = 0;
            escapeOf(c, len);
            n += len - 1;
        }
    }
    return n;
}

// Calls sink(piece, length) for the escaped form of s, in runs.
template <typename Sink> void forEachEscaped(std::string_view s, Sink&& sink) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (!kEscape.special[c]) continue;
        if (i > run) sink(s.data() + run, i - run);
        std::size_t len = 0;
        const char* ent = escapeOf(c, len);
        sink(ent, len);
        run = i + 1;
    }
    if (s.size() > run) sink(s.data() + run, s.size() - run);
}

} // namespace

void VaultNode::encodeString(QORUnicodeString& text) {
    if (!needsEscape(text.view())) return;
    std::string escaped(escapedLength(text.view()), '\0');
    char* p = escaped.data();
    forEachEscaped(text.view(), [&](const char* piece, std::size_t n) {
        std::memcpy(p, piece, n);
        p += n;
    });
    text.str() = std::move(escaped);
}

void VaultNode::UENCString(QORUnicodeString& text) {
    const std::string& bytes = text.str();
    if (bytes.empty()) return;
    std::string hex(bytes.size() * 2, '\0');
    vaultclient::detail::encodeHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                   hex.data());
    text.str() = std::move(hex);
}

namespace {

// Visits, in document order and without recursion, the nodes that the text shows: Instance,
// Sequence and Attr nodes, without the children of Attr nodes and without nodes of other kinds
// and what lies below them. open(node, kind) comes before a node's children, close(node, kind)
// after them (Instance and Sequence only).
template <typename Open, typename Close> void walkWritten(VaultNode* root, Open open, Close close) {
    struct Frame {
        VaultNode* node;
        int16_t type;
        int32_t position;
    };
    std::vector<Frame> stack;
    auto enter = [&](VaultNode* n) {
        int16_t t = n->getType();
        if (t != VaultNode::Instance && t != VaultNode::Sequence && t != VaultNode::Attr) return;
        open(n, t);
        if (t != VaultNode::Attr) stack.push_back({n, t, 1});
    };
    enter(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        VaultNode* child = top.node->getElemtentAt(top.position);
        if (!child && top.position > top.node->childCount()) {
            VaultNode* done = top.node;
            int16_t type = top.type;
            stack.pop_back();
            close(done, type);
            continue;
        }
        ++top.position;
        if (child) enter(child);
    }
}

// Writes into a buffer sized beforehand.
struct RawOut {
    char* p;
    void Append(const char* s, std::size_t n) {
        std::memcpy(p, s, n);
        p += n;
    }
    void Append(const char* s) { Append(s, std::strlen(s)); }
};

template <typename Out> void putEscaped(Out& out, std::string_view s) {
    forEachEscaped(s, [&](const char* p, std::size_t n) { out.Append(p, n); });
}

constexpr std::string_view kInstanceOpen = "<Instance Name=\"", kSequenceOpen = "<Sequence Name=\"",
                           kAttrOpen = "<Attr Name=\"", kVal = "\" Val=\"", kAttrClose = "\"/>",
                           kTagEnd = "\">", kInstanceClose = "</Instance>",
                           kSequenceClose = "</Sequence>";

} // namespace

// Writing happens in two passes over the tree: the first encodes every written Attr value in
// place and measures the text, the second writes it into a buffer of exactly that size.
struct VaultNodeInternals {
    static void encodeValuesAndMeasure(VaultNode* root, std::size_t& length);
    template <typename Out> static void writeEncoded(VaultNode* root, Out& out);
    static void encode(VaultNode* n) {
        if (vaultclient::detail::travelsAsHex(n->name, n->value))
            VaultNode::UENCString(n->value);
        else
            VaultNode::encodeString(n->value);
    }
};

void VaultNodeInternals::encodeValuesAndMeasure(VaultNode* root, std::size_t& length) {
    length = root->parent ? 0 : sizeof kDeclaration - 1;
    walkWritten(
        root,
        [&](VaultNode* n, int16_t t) {
            std::size_t name = escapedLength(n->name.view());
            if (t == VaultNode::Attr) {
                encode(n);
                length += kAttrOpen.size() + name + kVal.size() + n->value.str().size() +
                          kAttrClose.size();
            } else {
                length += kInstanceOpen.size() + name + kTagEnd.size() + kInstanceClose.size();
            }
        },
        [](VaultNode*, int16_t) {});
}

template <typename Out> void VaultNodeInternals::writeEncoded(VaultNode* root, Out& out) {
    if (!root->parent) out.Append(kDeclaration, sizeof kDeclaration - 1);
    walkWritten(
        root,
        [&](VaultNode* n, int16_t t) {
            if (t == VaultNode::Attr) {
                out.Append(kAttrOpen.data(), kAttrOpen.size());
                putEscaped(out, n->name.view());
                out.Append(kVal.data(), kVal.size());
                out.Append(n->value.str().data(), n->value.str().size());
                out.Append(kAttrClose.data(), kAttrClose.size());
            } else {
                std::string_view open = t == VaultNode::Instance ? kInstanceOpen : kSequenceOpen;
                out.Append(open.data(), open.size());
                putEscaped(out, n->name.view());
                out.Append(kTagEnd.data(), kTagEnd.size());
            }
        },
        [&](VaultNode*, int16_t t) {
            std::string_view close = t == VaultNode::Instance ? kInstanceClose : kSequenceClose;
            out.Append(close.data(), close.size());
        });
}

int32_t VaultNode::toString(QORUnicodeString& out) {
    VaultNode* root = this;
    while (root->parent) root = root->parent;
    std::size_t length = 0;
    VaultNodeInternals::encodeValuesAndMeasure(root, length);
    std::string text(length, '\0');
    RawOut raw{text.data()};
    VaultNodeInternals::writeEncoded(root, raw);
    out = QORUnicodeString(std::move(text));
    return 0;
}

int32_t VaultNode::toStringFromTree(VaultNode* node, VaultString& buffer) {
    if (!node) return 0;
    std::size_t length = 0;
    VaultNodeInternals::encodeValuesAndMeasure(node, length);
    VaultNodeInternals::writeEncoded(node, buffer);
    return 0;
}
