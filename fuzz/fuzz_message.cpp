// Message text from outside: parse, render, parse again. The second parse must succeed and
// give the same shape, since the writer's output is always well-formed.

#include "fuzz/XmlChars.h"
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
