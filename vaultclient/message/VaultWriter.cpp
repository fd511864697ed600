// Message writer: VaultNode::toString and the value encodings.

#include "vaultclient/core/detail/HexTables.h"
#include "vaultclient/message/VaultNode.h"
#include "vaultclient/message/VaultString.h"
#include "vaultclient/message/detail/WireNames.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" ?>";

// The references of the characters that the writer escapes, each padded to 8 bytes so that it
// is copied with one fixed-size store; index 0 is "no escape".
struct EscapeTable {
    uint8_t index[256] = {};
    char text[9][8] = {};
    uint8_t length[9] = {};
    constexpr EscapeTable() {
        const char* refs[] = {"&amp;",  "&lt;", "&gt;",  "&quot;",
                              "&apos;", "&#9;", "&#10;", "&#13;"};
        const unsigned char chars[] = {'&', '<', '>', '"', '\'', '\t', '\n', '\r'};
        for (int i = 0; i < 8; ++i) {
            index[chars[i]] = static_cast<uint8_t>(i + 1);
            uint8_t n = 0;
            for (; refs[i][n]; ++n) text[i + 1][n] = refs[i][n];
            length[i + 1] = n;
        }
    }
};
constexpr EscapeTable kEscape;
constexpr std::size_t kLongestEscape = 6; // "&quot;", "&apos;"

// Position of the first character in [i, n) that needs escaping, or n.
inline std::size_t nextSpecial(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                  quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\''), tab = _mm_set1_epi8('\t'),
                  lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot))),
                         _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, apos), _mm_cmpeq_epi8(v, tab)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
        int mask = _mm_movemask_epi8(hit);
        if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (i < n && !kEscape.index[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

// The growing buffer the text is written into. room(n) makes n bytes writable at the returned
// position; the writer then moves the position with done().
class TextBuffer {
public:
    explicit TextBuffer(std::size_t initial) {
        text_.resize(initial);
        at_ = 0;
    }
    char* room(std::size_t n) {
        if (text_.size() - at_ < n) text_.resize(std::max(2 * text_.size(), at_ + n));
        return text_.data() + at_;
    }
    void done(const char* end) { at_ = static_cast<std::size_t>(end - text_.data()); }
    std::size_t size() const { return at_; }
    const char* data() const { return text_.data(); }
    void put(const char* s, std::size_t n) {
        std::memcpy(room(n), s, n);
        at_ += n;
    }
    std::string take() {
        text_.resize(at_);
        return std::move(text_);
    }

private:
    std::string text_;
    std::size_t at_;
};

// Writes the escaped form of s; returns whether anything was escaped.
bool putEscaped(TextBuffer& out, std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = nextSpecial(p, 0, n);
    if (i == n) {
        out.put(p, n);
        return false;
    }
    out.put(p, i);
    // Whole input blocks at a time, so that the room asked for stays bounded.
    constexpr std::size_t kBlock = 4096;
    while (i < n) {
        std::size_t end = std::min(n, i + kBlock);
        char* o = out.room((end - i) * kLongestEscape + 8);
        while (i < end) {
            uint8_t e = kEscape.index[static_cast<unsigned char>(p[i])];
            if (e) {
                std::memcpy(o, kEscape.text[e], 8);
                o += kEscape.length[e];
                ++i;
                continue;
            }
            std::size_t j = nextSpecial(p, i, end);
            std::memcpy(o, p + i, j - i);
            o += j - i;
            i = j;
        }
        out.done(o);
    }
    return true;
}

void putHex(TextBuffer& out, std::string_view s) {
    char* o = out.room(2 * s.size());
    vaultclient::detail::encodeHex(reinterpret_cast<const uint8_t*>(s.data()), s.size(), o);
    out.done(o + 2 * s.size());
}

} // namespace

void VaultNode::encodeString(QORUnicodeString& text) {
    if (nextSpecial(text.str().data(), 0, text.str().size()) == text.str().size()) return;
    TextBuffer out(text.str().size() + text.str().size() / 4 + 16);
    putEscaped(out, text.view());
    text.str() = out.take();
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

constexpr std::string_view kInstanceOpen = "<Instance Name=\"", kSequenceOpen = "<Sequence Name=\"",
                           kAttrOpen = "<Attr Name=\"", kVal = "\" Val=\"", kAttrClose = "\"/>",
                           kTagEnd = "\">", kInstanceClose = "</Instance>",
                           kSequenceClose = "</Sequence>";

} // namespace

// One pass over the tree in document order, without recursion: the text shows Instance,
// Sequence and Attr nodes, without the children of Attr nodes and without nodes of other kinds
// and what lies below them. Each Attr value is encoded when its node is reached, written, and
// kept as the node's new value, so a node that a changed child list holds twice is encoded at
// each visit, in order. A child list that leads back to a node still open (a cycle made by
// changing a list) is not followed again.
struct VaultNodeInternals {
    static void write(VaultNode* root, TextBuffer& out);
    static void writeAttr(VaultNode* n, TextBuffer& out);
};

void VaultNodeInternals::writeAttr(VaultNode* n, TextBuffer& out) {
    out.put(kAttrOpen.data(), kAttrOpen.size());
    putEscaped(out, n->name.view());
    out.put(kVal.data(), kVal.size());
    std::string& value = n->value.str();
    std::size_t start = out.size();
    bool changed;
    if (vaultclient::detail::travelsAsHex(n->name, n->value)) {
        putHex(out, value);
        changed = !value.empty();
    } else {
        changed = putEscaped(out, value);
    }
    if (changed) value.assign(out.data() + start, out.size() - start);
    out.put(kAttrClose.data(), kAttrClose.size());
}

void VaultNodeInternals::write(VaultNode* root, TextBuffer& out) {
    if (!root->parent) out.put(kDeclaration, sizeof kDeclaration - 1);
    struct Frame {
        VaultNode* node;
        int16_t type;
        int32_t position;
    };
    std::vector<Frame> stack;
    auto open = [&](VaultNode* n, int16_t t) {
        std::string_view tag = t == VaultNode::Instance ? kInstanceOpen : kSequenceOpen;
        out.put(tag.data(), tag.size());
        putEscaped(out, n->name.view());
        out.put(kTagEnd.data(), kTagEnd.size());
        stack.push_back({n, t, 1});
    };
    auto isOpen = [&](VaultNode* n) {
        for (const Frame& f : stack)
            if (f.node == n) return true;
        return false;
    };
    int16_t rootType = root->getType();
    if (rootType == VaultNode::Attr) writeAttr(root, out);
    if (rootType == VaultNode::Instance || rootType == VaultNode::Sequence) open(root, rootType);
    while (!stack.empty()) {
        Frame& top = stack.back();
        VaultNode* owner = top.node;
        VaultNode* child = owner->getElemtentAt(top.position);
        if (!child && top.position > owner->childCount()) {
            std::string_view close =
                top.type == VaultNode::Instance ? kInstanceClose : kSequenceClose;
            stack.pop_back();
            out.put(close.data(), close.size());
            continue;
        }
        ++top.position;
        if (!child) continue;
        int16_t t = child->getType();
        if (t == VaultNode::Attr) {
            writeAttr(child, out);
        } else if (t == VaultNode::Instance || t == VaultNode::Sequence) {
            // Only a child that the list holds but does not own can close a cycle.
            if (child->parent != owner && isOpen(child)) continue;
            open(child, t);
        }
    }
}

int32_t VaultNode::toString(QORUnicodeString& out) {
    VaultNode* root = this;
    while (root->parent) root = root->parent;
    TextBuffer text(4096);
    VaultNodeInternals::write(root, text);
    out = QORUnicodeString(text.take());
    return 0;
}

int32_t VaultNode::toStringFromTree(VaultNode* node, VaultString& buffer) {
    if (!node) return 0;
    TextBuffer text(4096);
    VaultNodeInternals::write(node, text);
    buffer.Append(text.data(), text.size());
    return 0;
}
