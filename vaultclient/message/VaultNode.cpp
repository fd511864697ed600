#include "vaultclient/message/VaultNode.h"

#include "vaultclient/core/detail/HexCodec.h"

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

namespace {
// The child lists still to be emptied on this thread, deepest last. The outermost node
// destructor drains it; a destructor that runs inside that drain hands its list over instead
// of descending, so that deletion never recurses, however deep the tree.
struct PendingList {
    QORListPtrVaultNode* list;
    int32_t position; // the next slot to delete, counting down to 1
};
thread_local std::vector<PendingList>* pendingLists = nullptr;
} // namespace

VaultNode::~VaultNode() {
    // The node's own destructor (a derived one included) has started and seen its children;
    // they go now, last first and depth first, each slot set to null after its child.
    QORListPtrVaultNode* list = children;
    children = nullptr;
    parent = nullptr;
    if (!list) return;
    if (pendingLists) {
        pendingLists->push_back({list, list->Size()});
        return;
    }
    std::vector<PendingList> stack;
    pendingLists = &stack;
    stack.push_back({list, list->Size()});
    while (!stack.empty()) {
        std::size_t top = stack.size() - 1;
        QORListPtrVaultNode* current = stack[top].list;
        int32_t position = stack[top].position--;
        if (position >= 1) {
            VaultNode* child = slotAt(*current, position);
            if (child) {
                // The parent may be gone by now (its destructor has handed its list over), so
                // the child's link to it is cleared first.
                child->parent = nullptr;
                delete child; // may push the child's list above this one
                (*current)[position] = nullptr;
            }
        }
        if (stack[top].position < 1) {
            delete current;
            stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(top));
        }
    }
    pendingLists = nullptr;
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
    node->positionHint.store(children->Append(node), std::memory_order_relaxed);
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
    return vaultclient::detail::fromHexa(value, out);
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

// The position hint is the one thing a read stores: a relaxed atomic, so that threads reading
// one tree at once may each leave theirs (any stored value is only a guess, checked here).
VaultNode* VaultNode::getNextSibling() {
    if (!parent || !parent->children) return nullptr;
    QORRawCollPV& list = *parent->children;
    int32_t pos = positionHint.load(std::memory_order_relaxed);
    if (pos < 1 || pos > list.Size() || slotAt(list, pos) != this) {
        pos = list.Locate(this, 1);
        if (pos == 0) return nullptr;
        positionHint.store(pos, std::memory_order_relaxed);
    }
    if (pos >= list.Size()) return nullptr;
    VaultNode* next = slotAt(list, pos + 1);
    if (next && next->parent == this->parent &&
        next->positionHint.load(std::memory_order_relaxed) != pos + 1)
        next->positionHint.store(pos + 1, std::memory_order_relaxed);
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
    return vaultclient::detail::toHexa(v, value);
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
