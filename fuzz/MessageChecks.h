#pragma once

// Shared by the message fuzz targets.

#include "vaultclient/VaultClient.h"

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

// Whether every character of the text can stand in XML 1.0: valid UTF-8 without C0 controls
// (the writer escapes tab, line feed and carriage return). Values decoded from hexadecimal can
// hold anything, and the writer passes them on unchecked, so such a text cannot be read back.
inline bool xmlCharsOnly(const std::string& s) {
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

using WrittenNode = std::tuple<int16_t, std::string, std::string>;

// The nodes that the writer writes, in its order, with their kind, name and value: Instance,
// Sequence and Attr nodes, without the children of Attr nodes and without nodes of other kinds
// and their subtrees.
inline std::vector<WrittenNode> writtenNodes(VaultNode* root) {
    std::vector<WrittenNode> nodes;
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
