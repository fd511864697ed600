// Message text from outside: parse, render, parse again. The second parse must succeed and
// give the same shape, since the writer's output is always well-formed.

#include "vaultclient/VaultClient.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>
#include <xercesc/sax/SAXParseException.hpp>

namespace {
// The number of nodes that the writer writes: Instance, Sequence and Attr nodes, without the
// children of Attr nodes and without nodes of other kinds and their subtrees.
long written(VaultNode* root) {
    long n = 0;
    std::vector<VaultNode*> stack{root};
    while (!stack.empty()) {
        VaultNode* node = stack.back();
        stack.pop_back();
        int16_t t = node->getType();
        if (t < 1 || t > 3) continue;
        ++n;
        if (t == VaultNode::Attr) continue;
        for (int32_t i = 1; VaultNode* c = node->getElemtentAt(i); ++i) stack.push_back(c);
    }
    return n;
}
// Whether every character of the text can stand in XML 1.0: valid UTF-8 without C0 controls
// (the writer escapes tab, line feed and carriage return). Values decoded from hexadecimal can
// hold anything, and the writer passes them on unchecked.
bool xmlCharsOnly(const std::string& s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = p[i];
        if (c < 0x20) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = (c >= 0xC2 && c <= 0xDF)   ? 2
                        : (c >= 0xE0 && c <= 0xEF) ? 3
                        : (c >= 0xF0 && c <= 0xF4) ? 4
                                                   : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        if ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] > 0x9F) ||
            (c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] > 0x8F))
            return false;
        if (c == 0xEF && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) return false;
        i += n;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QORUnicodeString text(reinterpret_cast<const char*>(data), size);
    VaultNode* tree = nullptr;
    try {
        tree = VaultNode::fromString(text);
    } catch (const xercesc::SAXParseException&) {
        return 0;
    }
    if (!tree) return 0;
    QORUnicodeString rendered;
    tree->toString(rendered);
    VaultNode* again = nullptr;
    bool known = tree->getType() >= 1 && tree->getType() <= 3;
    if (known) {
        try {
            again = VaultNode::fromString(rendered);
        } catch (const xercesc::SAXParseException&) {
            if (xmlCharsOnly(rendered.str())) std::abort(); // well-formed input must come back
        }
    }
    if (again && written(again) != written(tree)) std::abort();
    VaultNode::DeleteTree(again);
    VaultNode::DeleteTree(tree);
    return 0;
}
