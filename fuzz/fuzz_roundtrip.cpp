// Message text from outside, read and written twice: parse, render, parse, render. The two
// rendered texts are equal, and the trees of both parses hold, node for node in the order the
// writer writes them, the same kind, name and value.

#include "fuzz/XmlChars.h"
#include "vaultclient/VaultClient.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>
#include <xercesc/sax/SAXParseException.hpp>

namespace {

using Node = std::tuple<int16_t, std::string, std::string>;

// The nodes that the writer writes, in its order: Instance, Sequence and Attr nodes, without the
// children of Attr nodes and without nodes of other kinds and their subtrees.
std::vector<Node> written(VaultNode* root) {
    std::vector<Node> nodes;
    std::vector<VaultNode*> stack{root};
    while (!stack.empty()) {
        VaultNode* n = stack.back();
        stack.pop_back();
        int16_t t = n->getType();
        if (t < 1 || t > 3) continue;
        QORUnicodeString name, value;
        n->getName(name);
        n->getStringValue(value);
        nodes.emplace_back(t, name.str(), value.str());
        if (t == VaultNode::Attr) continue;
        for (int32_t i = n->childCount(); i >= 1; --i)
            if (VaultNode* c = n->getElemtentAt(i)) stack.push_back(c);
    }
    return nodes;
}

struct Tree {
    VaultNode* root = nullptr;
    ~Tree() { VaultNode::DeleteTree(root); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tree first, second;
    try {
        first.root =
            VaultNode::fromString(QORUnicodeString(reinterpret_cast<const char*>(data), size));
    } catch (const xercesc::SAXParseException&) {
        return 0;
    }
    if (!first.root) return 0;
    int16_t kind = first.root->getType();
    if (kind < 1 || kind > 3) return 0; // nothing but the declaration is written
    std::vector<Node> before = written(first.root);
    QORUnicodeString text1;
    first.root->toString(text1);
    if (!xmlCharsOnly(text1.str())) return 0;
    try {
        second.root = VaultNode::fromString(text1);
    } catch (const xercesc::SAXParseException&) {
        std::abort(); // the writer's text is well-formed
    }
    if (!second.root || written(second.root) != before) std::abort();
    QORUnicodeString text2;
    second.root->toString(text2);
    if (text2.str() != text1.str()) std::abort();
    return 0;
}
