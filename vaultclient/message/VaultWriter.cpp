// Message writer: VaultNode::toString and the value encodings.

#include "vaultclient/core/detail/CheckedMemory.h"
#include "vaultclient/core/detail/HexTables.h"
#include "vaultclient/core/detail/LargeText.h"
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

// The characters that the writer escapes, and their references.
constexpr char kSpecialChars[8] = {'&', '<', '>', '"', '\'', '\t', '\n', '\r'};
constexpr const char* kReferences[8] = {"&amp;",  "&lt;", "&gt;",  "&quot;",
                                        "&apos;", "&#9;", "&#10;", "&#13;"};

// Each byte's form in the text, itself or its reference, padded to 8 bytes so that it is
// copied with one fixed-size store, and that form's length.
struct ByteForms {
    char form[256][8] = {};
    uint8_t width[256] = {};
    constexpr ByteForms() {
        for (int c = 0; c < 256; ++c) {
            form[c][0] = static_cast<char>(c);
            width[c] = 1;
        }
        for (int i = 0; i < 8; ++i) {
            auto c = static_cast<unsigned char>(kSpecialChars[i]);
            uint8_t n = 0;
            for (; kReferences[i][n]; ++n) form[c][n] = kReferences[i][n];
            width[c] = n;
        }
    }
    // The bytes that a character's reference adds to the text.
    constexpr std::size_t extra(char c) const { return width[static_cast<unsigned char>(c)] - 1u; }
};
constexpr ByteForms kForms;
constexpr std::size_t kLongestEscape = 6; // "&quot;", "&apos;"

#if defined(__SSE2__)
// The characters to escape, each repeated 16 times.
struct alignas(16) SpecialVectors {
    char c[8][16];
    constexpr SpecialVectors() : c{} {
        for (int k = 0; k < 8; ++k)
            for (int j = 0; j < 16; ++j) c[k][j] = kSpecialChars[k];
    }
};
constexpr SpecialVectors kSpecials;

// Bit k set when byte k of the 16 at p needs escaping.
inline unsigned specialMask(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto eq = [&](int k) {
        return _mm_cmpeq_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(kSpecials.c[k])));
    };
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(eq(0), eq(1)), _mm_or_si128(eq(2), eq(3))),
                     _mm_or_si128(_mm_or_si128(eq(4), eq(5)), _mm_or_si128(eq(6), eq(7))));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The escaper works in blocks of 16 input bytes. A block at i may be read whole when 16 bytes
// remain, or, outside a memory checker, when the 16 bytes from i stay inside one page (the bytes
// past the end of the text cannot fault then, and are masked off).
inline bool wholeBlock(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    if (n - i >= 16) return true;
#if !VAULTCLIENT_CHECKED_MEMORY
    return (reinterpret_cast<uintptr_t>(p + i) & 4095) <= 4096 - 16;
#endif
#endif
    (void)p, (void)i, (void)n;
    return false;
}

#if defined(__SSE2__)
inline unsigned blockMask(const char* p, std::size_t i, std::size_t n) {
    unsigned mask = specialMask(p + i);
    return n - i >= 16 ? mask : mask & ((1u << (n - i)) - 1);
}
#endif

// Whether three or more bits are set: the mask less its lowest bit, twice.
inline bool threeOrMore(unsigned mask) {
    mask &= mask - 1;
    return (mask & (mask - 1)) != 0;
}

#if defined(__SSE2__)
// Adds to length the bytes that the references of the whole blocks from i add, each block's
// summed at once; returns where the whole blocks end. Kept out of line: the loop for text with
// few references stays as tight as it is without it.
[[gnu::noinline]] std::size_t addDenseExtra(const char* p, std::size_t i, std::size_t n,
                                            std::size_t& length) {
    __m128i sum = _mm_setzero_si128();
    for (; n - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        auto eq = [&](int k) {
            return _mm_cmpeq_epi8(v,
                                  _mm_load_si128(reinterpret_cast<const __m128i*>(kSpecials.c[k])));
        };
        __m128i extra = _mm_setzero_si128();
        for (int k = 0; k < 8; ++k)
            extra = _mm_or_si128(extra, _mm_and_si128(eq(k), _mm_set1_epi8(static_cast<char>(
                                                                 kForms.extra(kSpecialChars[k])))));
        sum = _mm_add_epi64(sum, _mm_sad_epu8(extra, _mm_setzero_si128()));
    }
    length += static_cast<std::size_t>(_mm_cvtsi128_si64(sum)) +
              static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_srli_si128(sum, 8)));
    return i;
}
#endif

// Length of the escaped form of s.
std::size_t escapedLength(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t length = n, i = 0;
#if defined(__SSE2__)
    for (; i < n && wholeBlock(p, i, n); i += 16) {
        unsigned mask = blockMask(p, i, n);
        if (threeOrMore(mask) && n - i >= 16) { // dense: the rest goes block by block at once
            i = addDenseExtra(p, i, n, length);
            break;
        }
        for (; mask; mask &= mask - 1) length += kForms.extra(p[i + __builtin_ctz(mask)]);
    }
#endif
    for (; i < n; ++i) length += kForms.extra(p[i]);
    return length;
}

// The growing buffer the text is written into. room(n) makes n bytes writable at the returned
// position; the writer then moves the position with done().
class TextBuffer {
public:
    // Room for a text of that length and for the escaper's last block store.
    explicit TextBuffer(std::size_t length) : at_(0) { reserve(length); }
    // The same in storage that has that room already: its bytes are overwritten, not cleared
    // first. Fresh memory, as above, when it has not.
    TextBuffer(std::size_t length, std::string& storage) : at_(0) {
        if (storage.capacity() >= length + kSlack)
            text_ = std::move(storage);
        else
            reserve(length);
    }
    char* room(std::size_t n) {
        if (text_.size() - at_ < n) extend(at_ + n);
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

    // Long pieces are written at most this long, each right after its room is made.
    static constexpr std::size_t kStep = 64 << 10;

private:
    // The reserved memory is made writable (and so cleared) a step at a time, just before it is
    // written: what the estimate kept in reserve is never touched.
    [[gnu::noinline]] void extend(std::size_t size) {
        if (size + kSlack > text_.capacity())
            text_.resize(std::max(2 * text_.size(), size + kSlack));
        else
            text_.resize(std::min(text_.capacity(), std::max(size, text_.size() + kStep)));
    }
    void reserve(std::size_t length) {
        if (length >= vaultclient::detail::kLargeText)
            vaultclient::detail::reserveText(text_, length + kSlack);
        else
            text_.reserve(length + kSlack);
    }
    static constexpr std::size_t kSlack = 128;
    std::string text_;
    std::size_t at_;
};

// Writes the escaped form of s; returns whether anything was escaped.
bool putEscaped(TextBuffer& out, std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    bool escaped = false;
    auto escapeOne = [&](char*& o, unsigned char c) {
        std::memcpy(o, kForms.form[c], 8);
        o += kForms.width[c];
        escaped |= kForms.width[c] != 1;
    };
#if defined(__SSE2__)
    // A block without anything to escape is copied with one store (which may run past the
    // block's end into the buffer's room); one with something to escape byte by byte.
    while (i < n && wholeBlock(p, i, n)) {
        if (n - i >= 32 && !specialMask(p + i)) { // a long run: found first, copied at once
            std::size_t end = i + 16;
            while (n - end >= 16 && end - i < TextBuffer::kStep && !specialMask(p + end)) end += 16;
            out.put(p + i, end - i);
            i = end;
            continue;
        }
        std::size_t take = std::min<std::size_t>(16, n - i);
        char* o = out.room(16 * kLongestEscape + 16);
        unsigned mask = blockMask(p, i, n);
        if (threeOrMore(mask)) {
            for (std::size_t k = 0; k < take; ++k)
                escapeOne(o, static_cast<unsigned char>(p[i + k]));
        } else if (mask) {
            // The block goes through a copy on the stack, so that each piece between two
            // references is copied with one fixed-size store.
            alignas(16) char block[32] = {};
            std::memcpy(block, p + i, take);
            std::size_t k = 0;
            for (; mask; mask &= mask - 1) {
                std::size_t j = static_cast<std::size_t>(__builtin_ctz(mask));
                std::memcpy(o, block + k, 16);
                o += j - k;
                auto c = static_cast<unsigned char>(block[j]);
                std::memcpy(o, kForms.form[c], 8);
                o += kForms.width[c];
                k = j + 1;
            }
            std::memcpy(o, block + k, 16);
            o += take - k;
            escaped = true;
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
            o += take;
        }
        out.done(o);
        i += take;
    }
#endif
    if (i < n) {
        char* o = out.room((n - i) * kLongestEscape + 8);
        for (; i < n; ++i) escapeOne(o, static_cast<unsigned char>(p[i]));
        out.done(o);
    }
    return escaped;
}

void putHex(TextBuffer& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); i += TextBuffer::kStep / 2) {
        std::size_t n = std::min(s.size() - i, TextBuffer::kStep / 2);
        char* o = out.room(2 * n);
        vaultclient::detail::encodeHex(reinterpret_cast<const uint8_t*>(s.data() + i), n, o);
        out.done(o + 2 * n);
    }
}

} // namespace

void VaultNode::encodeString(QORUnicodeString& text) {
    std::size_t length = escapedLength(text.view());
    if (length == text.view().size()) return;
    TextBuffer out(length);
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

// Texts this long or longer are measured exactly; shorter ones by their length, the room
// kept for their escapes making up the difference in all but odd cases (the buffer grows then).
constexpr std::size_t kMeasuredLength = 48;

inline std::size_t estimatedLength(std::string_view s) {
    return s.size() < kMeasuredLength ? s.size() : escapedLength(s);
}

} // namespace

// The tree in document order, without recursion: the text shows Instance, Sequence and Attr
// nodes, without the children of Attr nodes and without nodes of other kinds and what lies below
// them. A child list that leads back to a node still open (a cycle made by changing a list) is
// not followed again.
//
// Writing walks twice: the first estimates the length of the text if every node is reached
// once, so that the text is mostly written into one buffer of about that size; the second
// encodes each Attr value when its node is reached, writes it and keeps it as the node's new
// value. A node that a changed child list holds twice is thus encoded again at its second
// visit, as a writer that walks once would; the buffer grows as the text needs.
//
// A node's kind is asked through its virtual getType, once per visit: the first walk asks and
// keeps the answers in walk order, the second reads them back (the lists do not change between
// the walks, so both visit the same nodes in the same order).
namespace vaultclient::detail {

struct NodeWriter {
    // The kinds of the nodes visited, in walk order; `next` is where the second walk reads.
    struct Kinds {
        std::vector<int16_t> asked;
        std::size_t next = 0;
        bool replay = false;
        int16_t of(VaultNode* n) {
            if (replay) return asked[next++];
            asked.push_back(n->getType());
            return asked.back();
        }
    };
    template <typename Visitor> static void walk(VaultNode* root, Visitor& visit, Kinds& kinds);
    static std::size_t estimate(VaultNode* root, Kinds& kinds);
    static void write(VaultNode* root, TextBuffer& out, Kinds& kinds);
};

template <typename Visitor> void NodeWriter::walk(VaultNode* root, Visitor& visit, Kinds& kinds) {
    // The child lists do not change during a walk: each frame reads its list's slots directly.
    struct Frame {
        VaultNode* node;
        void* const* slots;
        std::size_t count;
        std::size_t next;
        bool instance;
    };
    std::vector<Frame> stack;
    auto open = [&](VaultNode* n, int16_t t) {
        bool instance = t == VaultNode::Instance;
        visit.open(n, instance);
        const QORListPtrVaultNode* list = n->children;
        stack.push_back({n, list ? list->Slots() : nullptr,
                         list ? static_cast<std::size_t>(list->Size()) : 0, 0, instance});
    };
    auto isOpen = [&](VaultNode* n) {
        for (const Frame& f : stack)
            if (f.node == n) return true;
        return false;
    };
    int16_t rootType = kinds.of(root);
    if (rootType == VaultNode::Attr) visit.attr(root);
    if (rootType == VaultNode::Instance || rootType == VaultNode::Sequence) open(root, rootType);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.count) {
            bool instance = top.instance;
            stack.pop_back();
            visit.close(instance);
            continue;
        }
        auto* child = static_cast<VaultNode*>(top.slots[top.next++]);
        if (!child) continue;
        int16_t t = kinds.of(child);
        if (t == VaultNode::Attr) {
            visit.attr(child);
        } else if (t == VaultNode::Instance || t == VaultNode::Sequence) {
            // Only a child that the list holds but does not own can close a cycle.
            if (child->parent != top.node && isOpen(child)) continue;
            open(child, t); // may move the stack: top is not used after this
        }
    }
}

std::size_t NodeWriter::estimate(VaultNode* root, Kinds& kinds) {
    struct Estimate {
        std::size_t length = 0;
        void attr(VaultNode* n) {
            std::string_view v = n->value.view();
            length += kAttrOpen.size() + estimatedLength(n->name.view()) + kVal.size() +
                      (vaultclient::detail::travelsAsHex(n->name, n->value) ? 2 * v.size()
                                                                            : estimatedLength(v)) +
                      kAttrClose.size();
        }
        void open(VaultNode* n, bool instance) {
            length += (instance ? kInstanceOpen : kSequenceOpen).size() +
                      estimatedLength(n->name.view()) + kTagEnd.size();
        }
        void close(bool instance) { length += (instance ? kInstanceClose : kSequenceClose).size(); }
    } e;
    if (!root->parent) e.length = sizeof kDeclaration - 1;
    walk(root, e, kinds);
    kinds.replay = true;
    return e.length + e.length / 16;
}

void NodeWriter::write(VaultNode* root, TextBuffer& out, Kinds& kinds) {
    struct Write {
        TextBuffer& out;
        void attr(VaultNode* n) {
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
            if (changed)
                vaultclient::detail::assignText(value, out.data() + start, out.size() - start);
            out.put(kAttrClose.data(), kAttrClose.size());
        }
        void open(VaultNode* n, bool instance) {
            std::string_view tag = instance ? kInstanceOpen : kSequenceOpen;
            out.put(tag.data(), tag.size());
            putEscaped(out, n->name.view());
            out.put(kTagEnd.data(), kTagEnd.size());
        }
        void close(bool instance) {
            std::string_view tag = instance ? kInstanceClose : kSequenceClose;
            out.put(tag.data(), tag.size());
        }
    } w{out};
    if (!root->parent) out.put(kDeclaration, sizeof kDeclaration - 1);
    walk(root, w, kinds);
}

} // namespace vaultclient::detail

using vaultclient::detail::NodeWriter;

int32_t VaultNode::toString(QORUnicodeString& out) {
    VaultNode* root = this;
    while (root->parent) root = root->parent;
    NodeWriter::Kinds kinds;
    // A string that has the room already is written in place: rendering many messages into
    // one string touches no fresh memory.
    TextBuffer text(NodeWriter::estimate(root, kinds), out.str());
    NodeWriter::write(root, text, kinds);
    out.str() = text.take();
    return 0;
}

int32_t VaultNode::toStringFromTree(VaultNode* node, VaultString& buffer) {
    if (!node) return 0;
    NodeWriter::Kinds kinds;
    TextBuffer text(NodeWriter::estimate(node, kinds));
    NodeWriter::write(node, text, kinds);
    buffer.Append(text.data(), text.size());
    return 0;
}
