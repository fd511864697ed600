/*
 * Puts typed methods for VaultNode pointers on QORRawCollPV, which stores them as void pointers
 * and does the work. Calls pass through with casts where needed, so positions and return values
 * are the base's own; comparison functions are first wrapped by nodeComparator. No node is created
 * or deleted here: VaultNode's destructor deletes the children in its list, then the list itself.
 */
#include "vaultclient/message/QORListPtrVaultNode.h"

#include "vaultclient/message/VaultNode.h"

namespace {
// Adapts a typed comparison to the base's void pointers. A null function gives an empty Comparator
// rather than a wrapper that would call through null.
QORRawCollPV::Comparator nodeComparator(QORListPtrVaultNode::NodeCompare compare) {
    if (!compare) return {};
    return [compare](void* a, void* b) {
        return compare(static_cast<VaultNode*>(a), static_cast<VaultNode*>(b));
    };
}
} // namespace

QORListPtrVaultNode::QORListPtrVaultNode(int32_t initialSize) : QORRawCollPV(initialSize) {}

QORListPtrVaultNode::QORListPtrVaultNode(VaultNode* const* array, int32_t count)
    : QORRawCollPV(reinterpret_cast<void* const*>(array), count) {}

QORListPtrVaultNode::QORListPtrVaultNode(const QORListPtrVaultNode& other) : QORRawCollPV(other) {}

QORListPtrVaultNode::~QORListPtrVaultNode() = default;

QORListPtrVaultNode& QORListPtrVaultNode::operator=(const QORListPtrVaultNode& other) {
    if (this != &other) QORRawCollPV::operator=(other);
    return *this;
}

int32_t QORListPtrVaultNode::operator!=(const QORListPtrVaultNode& other) const {
    return QORRawCollPV::operator!=(other);
}

int32_t QORListPtrVaultNode::operator==(const QORListPtrVaultNode& other) const {
    return (*this != other) == 0 ? 1 : 0;
}

VaultNode*& QORListPtrVaultNode::operator[](int32_t position) {
    // Views the base's void pointer slot as a VaultNode pointer by reference, so assigning through
    // the result changes the list itself; a static_cast could not give such a reference.
    return reinterpret_cast<VaultNode*&>(QORRawCollPV::operator[](position));
}

VaultNode* QORListPtrVaultNode::operator[](int32_t position) const {
    return static_cast<VaultNode*>(QORRawCollPV::operator[](position));
}

// The count returned is also the new node's position: with three nodes held it is 4, which
// VaultNode::create keeps as positionHint.
int32_t QORListPtrVaultNode::Append(VaultNode* node) {
    return QORRawCollPV::Append(node);
}

int32_t QORListPtrVaultNode::Append(const QORListPtrVaultNode& other) {
    return QORRawCollPV::Append(static_cast<const QORRawCollPV&>(other));
}

int32_t QORListPtrVaultNode::InsertAt(int32_t position, VaultNode* node) {
    return QORRawCollPV::InsertAt(position, node);
}

int32_t QORListPtrVaultNode::Locate(VaultNode* node, int32_t start) const {
    return QORRawCollPV::Locate(node, start);
}

int32_t QORListPtrVaultNode::NbOccur(VaultNode* node) {
    return QORRawCollPV::NbOccur(node);
}

void QORListPtrVaultNode::FillArray(VaultNode** array, int32_t count) const {
    QORRawCollPV::FillArray(reinterpret_cast<void**>(array), count);
}

void QORListPtrVaultNode::QuickSort(NodeCompare compare) {
    SortWith(nodeComparator(compare));
}

// A node's positionHint is not updated here; getNextSibling compares the slot with the node and
// falls back on Locate when they differ.
void QORListPtrVaultNode::Swap(int32_t position1, int32_t position2) {
    QORRawCollPV::Swap(position1, position2);
}

int32_t QORListPtrVaultNode::Compare(const QORListPtrVaultNode& a, const QORListPtrVaultNode& b,
                                     NodeCompare compare) {
    return CompareWith(a, b, nodeComparator(compare));
}

void QORListPtrVaultNode::Intersection(const QORListPtrVaultNode& a, const QORListPtrVaultNode& b,
                                       QORListPtrVaultNode& result) {
    QORRawCollPV::Intersection(a, b, result);
}

int32_t QORListPtrVaultNode::Remove(const QORListPtrVaultNode& other) {
    return QORRawCollPV::Remove(other);
}

int32_t QORListPtrVaultNode::RemoveValue(VaultNode* node) {
    return QORRawCollPV::RemoveValue(node);
}

int32_t QORListPtrVaultNode::RemovePosition(int32_t position, uint32_t count) {
    return QORRawCollPV::RemovePosition(position, count);
}

void QORListPtrVaultNode::RemovePosition(int32_t position) {
    QORRawCollPV::RemovePosition(position);
}

void QORListPtrVaultNode::RemoveAll(QORCollec::MemoryHandling handling) {
    QORRawCollPV::RemoveAll(handling);
}

int32_t QORListPtrVaultNode::RemoveDuplicates(QORListPtrVaultNode* removed) {
    return QORRawCollPV::RemoveDuplicates(removed);
}

int32_t QORListPtrVaultNode::RemoveNulls() {
    return QORRawCollPV::RemoveNulls();
}

void QORListPtrVaultNode::Size(int32_t newSize) {
    // The null fill matters in a child list, since VaultNode's destructor deletes whatever
    // non-null pointer a slot holds.
    QORRawCollPV::Size(newSize, nullptr);
}

int32_t QORListPtrVaultNode::Size() const {
    return QORRawCollPV::Size();
}
