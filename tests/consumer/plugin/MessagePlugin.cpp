// A plug-in as a host loads it: built with default visibility, it includes the umbrella header,
// reads and writes messages, and names nothing of the XML parser.
#include "vaultclient/VaultClient.h"

#include <cstring>

extern "C" int plugin_round_trip() {
    VaultNode* root = VaultNode::fromString("<?xml version=\"1.0\" ?><Instance Name=\"p\"><Attr "
                                            "Name=\"Name\" Val=\"414243\"/></Instance>");
    QORUnicodeString text;
    if (root) root->toString(text);
    VaultNode::DeleteTree(root);
    VaultParseStatus status;
    VaultNode::DeleteTree(VaultNode::fromString("<Attr", status));
    return std::strstr(text.ConvertToChar(), "Val=\"414243\"") && status.code == VAULT_E_ERROR ? 1
                                                                                               : 0;
}
