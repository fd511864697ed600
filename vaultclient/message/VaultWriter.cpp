// Message writer: VaultNode::toString and the value encodings.

#include "vaultclient/core/detail/HugePageText.h"
#include "vaultclient/core/detail/Kernels.h"
#include "vaultclient/message/VaultNode.h"
#include "vaultclient/message/VaultString.h"
#include "vaultclient/message/detail/HexCodedValues.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" ?>";

// Length of the escaped form of s.
inline std::size_t escapedLength(std::string_view s) {
    return vaultclient::detail::escapedLength(s.data(), s.size());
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
        if (length >= vaultclient::detail::kHugePageText)
            vaultclient::detail::reserveText(text_, length + kSlack);
        else
            text_.reserve(length + kSlack);
    }
    static constexpr std::size_t kSlack = 128;
    std::string text_;
    std::size_t at_;
};

// Writes the escaped form of s; returns whether anything was escaped. A run of blocks without
// anything to escape is found first and copied at once; the rest goes block by block.
bool putEscaped(TextBuffer& out, std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    bool escaped = false;
    while (i < n) {
        if (n - i >= 32) {
            std::size_t run = vaultclient::detail::plainBlocks(p + i, n - i, TextBuffer::kStep);
            if (run) {
                out.put(p + i, run);
                i += run;
                continue;
            }
        }
        char* o = out.room(vaultclient::detail::kEscapeRoom);
        out.done(vaultclient::detail::escapeBlock(p + i, n - i, o, escaped));
        i += std::min(n - i, vaultclient::detail::kBlockBytes);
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
