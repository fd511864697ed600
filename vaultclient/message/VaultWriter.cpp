// Message writer: VaultNode::toString and the value encodings.

#include "vaultclient/encoding/detail/HexTables.h"
#include "vaultclient/message/VaultNode.h"
#include "vaultclient/message/VaultString.h"
#include "vaultclient/message/detail/WireNames.h"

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

void appendEscaped(VaultString& out, std::string_view s) {
    forEachEscaped(s, [&](const char* p, std::size_t n) { out.Append(p, n); });
}

} // namespace

void VaultNode::encodeString(QORUnicodeString& text) {
    if (!needsEscape(text.view())) return;
    std::string escaped;
    escaped.reserve(text.str().size() + text.str().size() / 4 + 8);
    forEachEscaped(text.view(), [&](const char* p, std::size_t n) { escaped.append(p, n); });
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

int32_t VaultNode::toString(QORUnicodeString& out) {
    VaultNode* root = this;
    while (root->parent) root = root->parent;
    VaultString buffer(1024);
    toStringFromTree(root, buffer);
    out = QORUnicodeString(buffer.GetString(), static_cast<uint64_t>(buffer.GetLength()));
    return 0;
}

int32_t VaultNode::toStringFromTree(VaultNode* node, VaultString& buffer) {
    if (!node) return 0;
    if (!node->parent) buffer.Append(kDeclaration, sizeof kDeclaration - 1);

    struct Frame {
        VaultNode* node;
        int16_t type;
        int32_t position;
        int32_t count;
    };
    std::vector<Frame> stack;

    auto open = [&](VaultNode* n) {
        int16_t t = n->getType();
        if (t == Instance || t == Sequence) {
            buffer.Append(t == Instance ? "<Instance Name=\"" : "<Sequence Name=\"");
            appendEscaped(buffer, n->name.view());
            buffer.Append("\">", 2);
            stack.push_back({n, t, 1, n->children ? n->children->Size() : 0});
        } else if (t == Attr) {
            buffer.Append("<Attr Name=\"", 12);
            appendEscaped(buffer, n->name.view());
            buffer.Append("\" Val=\"", 7);
            if (vaultclient::detail::travelsAsHex(n->name, n->value))
                UENCString(n->value);
            else
                encodeString(n->value);
            buffer.Append(n->value.str().data(), n->value.str().size());
            buffer.Append("\"/>", 3);
        }
    };

    open(node);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.position > top.count) {
            buffer.Append(top.type == Instance ? "</Instance>" : "</Sequence>");
            stack.pop_back();
            continue;
        }
        VaultNode* child = top.node->getElemtentAt(top.position++);
        if (child) open(child);
    }
    return 0;
}
