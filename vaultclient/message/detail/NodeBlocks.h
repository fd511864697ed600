#pragma once

// Internal: storage for the nodes that fromString makes, in blocks of many nodes instead of one
// allocation each. A node from a block is deleted as any node is (delete, DeleteTree), on any
// thread; the block is given back with the last of its nodes, once the reader has let it go. A
// node kept after its tree is deleted (one taken out of its list) keeps its whole block. Under
// AddressSanitizer the slots of deleted nodes and those not yet handed out are marked dead.

#include <cstddef>
#include <cstdint>

class VaultNode;

namespace vaultclient::detail {

class NodeBlocks {
public:
    NodeBlocks() = default;
    NodeBlocks(const NodeBlocks&) = delete;
    NodeBlocks& operator=(const NodeBlocks&) = delete;
    // Lets the last block go: it is given back with its last node (now, when it has none).
    ~NodeBlocks();

    // A node of that kind without name, value or links; the caller names it and links it into
    // its tree.
    VaultNode* make(int16_t type);

private:
    char* block_ = nullptr; // the block nodes are made in
    std::size_t size_ = 0;  // its size in bytes
    std::size_t used_ = 0;  // the bytes of it in use, its header included
};

} // namespace vaultclient::detail
