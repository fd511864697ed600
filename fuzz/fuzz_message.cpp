// Message text from outside: parse, render, parse again. The second parse must succeed and
// give the same shape, since the writer's output is always well-formed.

#include "fuzz/MessageChecks.h"
#include "vaultclient/VaultClient.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>
#include <xercesc/sax/SAXParseException.hpp>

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
    if (again && writtenNodes(again).size() != writtenNodes(tree).size()) std::abort();
    VaultNode::DeleteTree(again);
    VaultNode::DeleteTree(tree);
    return 0;
}
