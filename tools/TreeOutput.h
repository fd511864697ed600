#pragma once

// Printing a message tree for people (an indented outline) and for programs (JSON).

#include "vaultclient/message/VaultNode.h"

#include <string>

namespace vctool {

// One line a node: two blanks per level, the kind, the name, and "= value" for an Attr node.
std::string treeAsOutline(VaultNode* root);
// {"kind": ..., "name": ..., "value": ... (Attr nodes), "children": [...]}, on one line.
std::string treeAsJson(VaultNode* root);

} // namespace vctool
