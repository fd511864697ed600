#include "vaultclient/message/VaultNode.h"

#include "vaultclient/core/detail/HexValue.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
// The raw slot of a child list, read as a node pointer.
VaultNode* slotAt(QORRawCollPV& list, int32_t position) {
    return static_cast<VaultNode*>(list[position]);
}
} // namespace

VaultNode::VaultNode(int16_t t, const QORUnicodeString& n) : type(t), name(n) {}

VaultNode::~VaultNode() {
    // Post-order deletion, last child first, with an explicit stack instead of recursion: a
    // node with children is deleted once its own list is empty.
    struct Frame {
        VaultNode* owner; // null for this node
        QORListPtrVaultNode* list;
        int32_t position;
    };
    if (children) {
        std::vector<Frame> stack;
        stack.push_back({nullptr, children, children->Size()});
        children = nullptr;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.position < 1) {
                VaultNode* owner = top.owner;
                delete top.list;
                stack.pop_back();
                delete owner; // its list is detached, so its destructor does not descend
                continue;
            }
            QORRawCollPV& list = *top.list;
            int32_t pos = top.position--;
            VaultNode* child = slotAt(list, pos);
            list[pos] = nullptr;
            if (!child) continue;
            if (child->children) {
                QORListPtrVaultNode* grand = child->children;
                child->children = nullptr;
                stack.push_back({child, grand, grand->Size()});
            } else {
                delete child;
            }
        }
    }
    parent = nullptr;
}

int16_t VaultNode::getType() {
    return type;
}

int32_t VaultNode::getName(QORUnicodeString& out) {
    out = name;
    return 0;
}

VaultNode* VaultNode::create(int16_t t, const QORUnicodeString& n) {
    auto* node = new VaultNode(t, n);
    node->parent = this;
    if (!children) children = new QORListPtrVaultNode(0);
    node->positionHint = children->Append(node);
    return node;
}

int32_t VaultNode::getIntValue(int32_t& out) {
    if (value.IsEmpty()) return -1;
    out = static_cast<int32_t>(std::strtol(value.ConvertToChar(), nullptr, 10));
    return 0;
}

int32_t VaultNode::getLongValue(int32_t& out) {
    if (value.IsEmpty()) return -1;
    value.ConvertToNum(out, "%d");
    return 0;
}

int32_t VaultNode::getByteValue(_SEQUENCE_SEQUENCE_octet& out) {
    if (value.IsEmpty()) return -1;
    return vaultclient::detail::hexToBytes(value, out);
}

int32_t VaultNode::getStringValue(QORUnicodeString& out) {
    if (value.IsEmpty()) return -1;
    out = value;
    return 0;
}

int32_t VaultNode::getBooleanValue(uint8_t& out) {
    if (value.IsEmpty()) return -1;
    out = (value == "true") ? 1 : 0;
    return 0;
}

VaultNode* VaultNode::getNextSibling() {
    if (!parent || !parent->children) return nullptr;
    QORRawCollPV& list = *parent->children;
    int32_t pos = positionHint;
    if (pos < 1 || pos > list.Size() || slotAt(list, pos) != this) {
        pos = list.Locate(this, 1);
        if (pos == 0) return nullptr;
        positionHint = pos;
    }
    if (pos >= list.Size()) return nullptr;
    VaultNode* next = slotAt(list, pos + 1);
    if (next && next->parent == this->parent) next->positionHint = pos + 1;
    return next;
}

VaultNode* VaultNode::getFirstChild() {
    return getElemtentAt(1);
}

VaultNode* VaultNode::getSecondChild() {
    return getElemtentAt(2);
}

VaultNode* VaultNode::getElemtentAt(int32_t position) {
    if (!children || position < 1 || position > children->Size()) return nullptr;
    return slotAt(*children, position);
}

int32_t VaultNode::getChildNodes(QORListPtrVaultNode** list) {
    if (!children) return -1;
    if (list) *list = children;
    return 0;
}

int32_t VaultNode::setIntValue(int32_t v) {
    if (type != Attr) return -1;
    value = QORUnicodeString(std::to_string(v));
    return 0;
}

int32_t VaultNode::setLongValue(int32_t v) {
    if (type != Attr) return -1;
    value.BuildFromNum(v, "%d");
    return 0;
}

int32_t VaultNode::setByteValue(const _SEQUENCE_SEQUENCE_octet& v) {
    if (type != Attr) return -1;
    return vaultclient::detail::bytesToHex(v, value);
}

int32_t VaultNode::setStringValue(const QORUnicodeString& v) {
    if (type != Attr) return -1;
    value = v;
    return 0;
}

int32_t VaultNode::setBooleanValue(const uint8_t& v) {
    if (type != Attr) return -1;
    value = (v == 1) ? "true" : "false";
    return 0;
}

void VaultNode::DeleteTree(VaultNode* node) {
    if (!node) return;
    while (node->parent) node = node->parent;
    delete node;
}
