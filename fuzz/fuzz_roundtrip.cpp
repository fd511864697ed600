// Message text from outside, read and written twice: parse, render, parse, render. The two
// rendered texts are equal, and the trees of both parses hold, node for node in the order the
// writer writes them, the same kind, name and value.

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

// Whether every character can stand in XML 1.0 text: valid UTF-8 without C0 controls. A value
// decoded from hexadecimal can hold anything; under a name that is not hex-coded the writer
// passes it on as it is, and the text cannot be read back.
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
