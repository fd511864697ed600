#pragma once

// Internal: storage for the nodes that fromString makes, in blocks of many nodes instead of one
// allocation each. The root is an allocation of its own that holds the blocks of its tree and
// gives them back when it is deleted, after its whole tree (DeleteTree, delete of the root).
// Under a memory checker each node is an allocation of its own, so that the checker sees every
// node.

#include <cstddef>
#include <cstdint>

class VaultNode;

namespace vaultclient::detail {

class NodeBlocks {
public:
    NodeBlocks() = default;
    NodeBlocks(const NodeBlocks&) = delete;
    NodeBlocks& operator=(const NodeBlocks&) = delete;

    // A node of that kind without name, value or links; the caller names it and links it into
    // its tree. The first is the root, which the others belong to.
    VaultNode* make(int16_t type, bool root);

private:
    VaultNode* owner_ = nullptr; // the root
    char* block_ = nullptr;      // the block nodes are made in
    std::size_t size_ = 0;       // its size in bytes
    std::size_t used_ = 0;       // the bytes of it in use, its header included
};

} // namespace vaultclient::detail
