// Request and reply envelopes.

#include "vaultclient/message/VaultNode.h"

#include <new>

namespace {
constexpr char kVersion[] = "05.07.02";
}

// Returns the parameters node, the root's sixth child, not the root itself; the root is reached
// through the parent links, which DeleteTree climbs to delete the whole envelope.
VaultNode* VaultNode::initInput(const _SEQUENCE_SEQUENCE_octet& context,
                                const _SEQUENCE_SEQUENCE_octet& oid,
                                const QORUnicodeString& interfaceName,
                                const QORUnicodeString& methodName) {
    VaultNode* root = new (std::nothrow) VaultNode(Instance, "InComming");
    if (!root) return nullptr;
    if (VaultNode* n = root->create(Attr, "version")) n->setStringValue(kVersion);
    // Kept as hexadecimal text by setByteValue, which refuses any node but an Attr.
    if (VaultNode* n = root->create(Attr, "context")) n->setByteValue(context);
    if (VaultNode* n = root->create(Attr, "oid")) n->setByteValue(oid);
    if (VaultNode* n = root->create(Attr, "interface")) n->setStringValue(interfaceName);
    if (VaultNode* n = root->create(Attr, "method")) n->setStringValue(methodName);
    return root->create(Instance, "parameters");
}

VaultNode* VaultNode::initReturn() {
    return new VaultNode(Instance, "parameters");
}

// Appends the version after whatever children the node already has, so a second call adds a second
// version.
void VaultNode::endReturn(VaultNode* node) {
    if (!node) return;
    if (VaultNode* n = node->create(Attr, "version")) n->setStringValue(kVersion);
}
