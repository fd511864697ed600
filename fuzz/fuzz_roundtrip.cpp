// Message text from outside, read and written twice: parse, render, parse, render. The two
// rendered texts are equal, and the trees of both parses hold, node for node in the order the
// writer writes them, the same kind, name and value.

#include "fuzz/MessageChecks.h"
#include "vaultclient/VaultClient.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>
#include <xercesc/sax/SAXParseException.hpp>

namespace {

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
    std::vector<WrittenNode> before = writtenNodes(first.root);
    QORUnicodeString text1;
    first.root->toString(text1);
    if (!xmlCharsOnly(text1.str())) return 0;
    try {
        second.root = VaultNode::fromString(text1);
    } catch (const xercesc::SAXParseException&) {
        std::abort(); // the writer's text is well-formed
    }
    if (!second.root || writtenNodes(second.root) != before) std::abort();
    QORUnicodeString text2;
    second.root->toString(text2);
    if (text2.str() != text1.str()) std::abort();
    return 0;
}
