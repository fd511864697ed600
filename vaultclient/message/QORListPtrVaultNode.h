#pragma once

/// \file
/// Lists of message nodes: QORListPtrVaultNode.

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORRawCollPV.h"

#include <cstdint>

class VaultNode;

/// Typed list of VaultNode pointers; positions run from 1 to Size(). It owns no node.
class VAULTCLIENT_API QORListPtrVaultNode : public QORRawCollPV {
public:
    /// Comparison of two nodes: negative when the first sorts first, 0 when equal.
    using NodeCompare = int32_t (*)(VaultNode*, VaultNode*);

    /// An empty list with room reserved for initialSize nodes.
    explicit QORListPtrVaultNode(int32_t initialSize = 0);
    /// The first count nodes of array, in order.
    QORListPtrVaultNode(VaultNode* const* array, int32_t count);
    /// A copy of the pointers; the nodes are shared, not copied.
    QORListPtrVaultNode(const QORListPtrVaultNode& other);
    /// Releases the list's storage; no node is deleted.
    virtual ~QORListPtrVaultNode();

    /// Becomes a copy of other's pointers.
    QORListPtrVaultNode& operator=(const QORListPtrVaultNode& other);
    /// 0 when both hold the same nodes in the same order, else 1.
    int32_t operator!=(const QORListPtrVaultNode& other) const;
    /// 1 when both hold the same nodes in the same order, else 0.
    int32_t operator==(const QORListPtrVaultNode& other) const;
    /// The slot at a position from 1 to Size(); outside that range, a scratch slot holding null.
    VaultNode*& operator[](int32_t position);
    /// The node at a position from 1 to Size(); null outside that range.
    VaultNode* operator[](int32_t position) const;

    /// Appends a node; returns the new count.
    int32_t Append(VaultNode* node);
    /// Appends other's nodes in order; returns the new count.
    int32_t Append(const QORListPtrVaultNode& other);
    /// Inserts so that the node takes the position (1 to Size() + 1); returns the position, or -1
    /// outside that range.
    int32_t InsertAt(int32_t position, VaultNode* node);
    /// Position of the first occurrence at or after start; 0 when absent.
    int32_t Locate(VaultNode* node, int32_t start = 1) const;
    /// The number of occurrences of node.
    int32_t NbOccur(VaultNode* node);
    /// Copies up to count nodes into array.
    void FillArray(VaultNode** array, int32_t count) const;
    /// Stable sort in ascending order of the comparison.
    void QuickSort(NodeCompare compare);
    /// Swaps two nodes; nothing when a position is outside 1 to Size().
    void Swap(int32_t position1, int32_t position2);
    /// Node-wise comparison, then by size: negative, 0 or positive.
    static int32_t Compare(const QORListPtrVaultNode& a, const QORListPtrVaultNode& b,
                           NodeCompare compare);
    /// result becomes the nodes of a that b also holds, once each, in a's order.
    static void Intersection(const QORListPtrVaultNode& a, const QORListPtrVaultNode& b,
                             QORListPtrVaultNode& result);
    /// Removes every node that other holds; returns the number removed.
    int32_t Remove(const QORListPtrVaultNode& other);
    /// Removes every occurrence of node; returns the number removed.
    int32_t RemoveValue(VaultNode* node);
    /// Removes count nodes from the position; returns the number removed (-1 for a position outside
    /// the list).
    int32_t RemovePosition(int32_t position, uint32_t count);
    /// Removes the node at the position, if there is one.
    void RemovePosition(int32_t position);
    /// Removes every node (none is deleted); FreeMemory also gives the storage back.
    void RemoveAll(QORCollec::MemoryHandling handling);
    /// Removes later duplicates, appending each to removed when it is not null; returns the number
    /// removed.
    int32_t RemoveDuplicates(QORListPtrVaultNode* removed);
    /// Removes every null pointer; returns the number removed.
    int32_t RemoveNulls();
    /// Sets the count; new slots hold null, a negative size changes nothing.
    void Size(int32_t newSize);
    /// The number of nodes.
    int32_t Size() const;
};
