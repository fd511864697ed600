#pragma once

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORRawCollPV.h"

#include <cstdint>

class VaultNode;

// Typed list of VaultNode pointers; positions run from 1 to Size(). It owns no node.
class VAULTCLIENT_API QORListPtrVaultNode : public QORRawCollPV {
public:
    using NodeCompare = int32_t (*)(VaultNode*, VaultNode*);

    explicit QORListPtrVaultNode(int32_t initialSize = 0);
    QORListPtrVaultNode(VaultNode* const* array, int32_t count);
    QORListPtrVaultNode(const QORListPtrVaultNode& other);
    virtual ~QORListPtrVaultNode();

    QORListPtrVaultNode& operator=(const QORListPtrVaultNode& other);
    int32_t operator!=(const QORListPtrVaultNode& other) const;
    int32_t operator==(const QORListPtrVaultNode& other) const;
    VaultNode*& operator[](int32_t position);
    VaultNode* operator[](int32_t position) const;

    int32_t Append(VaultNode* node);
    int32_t Append(const QORListPtrVaultNode& other);
    int32_t InsertAt(int32_t position, VaultNode* node);
    int32_t Locate(VaultNode* node, int32_t start = 1) const;
    int32_t NbOccur(VaultNode* node);
    void FillArray(VaultNode** array, int32_t count) const;
    void QuickSort(NodeCompare compare);
    void Swap(int32_t position1, int32_t position2);
    static int32_t Compare(const QORListPtrVaultNode& a, const QORListPtrVaultNode& b,
                           NodeCompare compare);
    static void Intersection(const QORListPtrVaultNode& a, const QORListPtrVaultNode& b,
                             QORListPtrVaultNode& result);
    int32_t Remove(const QORListPtrVaultNode& other);
    int32_t RemoveValue(VaultNode* node);
    int32_t RemovePosition(int32_t position, uint32_t count);
    void RemovePosition(int32_t position);
    void RemoveAll(QORCollec::MemoryHandling handling);
    int32_t RemoveDuplicates(QORListPtrVaultNode* removed);
    int32_t RemoveNulls();
    void Size(int32_t newSize);
    int32_t Size() const;
};
