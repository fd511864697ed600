#pragma once

// Printing a message tree for people (an indented outline) and for programs (JSON), written to
// the stream node by node as the tree is walked.

#include "vaultclient/message/VaultNode.h"

#include <ostream>
#include <string>

namespace vctool {

// Outlines stop indenting at this depth; deeper lines start with "[depth N] " instead.
constexpr int kOutlineMaxIndent = 32;

// One line a node: two blanks per level (up to kOutlineMaxIndent levels), the kind, the name,
// and "= value" for an Attr node. Control characters (C0, DEL, C1, U+2028, U+2029) and bytes
// that are not UTF-8 are shown escaped.
void writeOutline(VaultNode* root, std::ostream& out);
// {"kind": ..., "name": ..., "value": ... (Attr nodes), "children": [...]}, on one line.
void writeJson(VaultNode* root, std::ostream& out);

// A text as the outline shows it (the escapes of writeOutline).
std::string printable(const std::string& s);

} // namespace vctool
