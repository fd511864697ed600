// Node storage of the reader: blocks of nodes (detail/NodeBlocks.h).

#include "vaultclient/message/detail/NodeBlocks.h"

#include "vaultclient/core/detail/MemoryChecker.h"
#include "vaultclient/message/VaultNode.h"

#include <algorithm>
#include <new>

namespace vaultclient::detail {

namespace {

// At the start of each block: the block made before it.
struct BlockHeader {
    BlockHeader* previous;
};

// Blocks grow from the first, so that a small message takes little, to the largest.
constexpr std::size_t kFirstBlock = 2 << 10, kLargestBlock = 64 << 10;
constexpr std::size_t kNodesStart = (sizeof(BlockHeader) + 15) / 16 * 16;

// The blocks of one tree, given back after the tree's nodes are gone: a base of the root
// declared before VaultNode, so destroyed after it (and so after every node of the tree).
struct BlockOwner {
    BlockHeader* last = nullptr;
    BlockOwner() = default;
    BlockOwner(const BlockOwner&) = delete;
    BlockOwner& operator=(const BlockOwner&) = delete;
    ~BlockOwner() {
        while (last) {
            BlockHeader* previous = last->previous;
            ::operator delete(static_cast<void*>(last));
            last = previous;
        }
    }
};

// The root of a tree that the reader made: an ordinary allocation that owns its tree's blocks.
class BlockRoot final : public BlockOwner, public VaultNode {
public:
    explicit BlockRoot(int16_t type) : VaultNode(type, QORUnicodeString()) {}
};

// Any other node of such a tree: its storage is its root's, given back with the root. Deleting
// one on its own (after taking it out of its list) runs its destructor, which deletes its
// subtree; its storage stays with the block.
class BlockNode final : public VaultNode {
public:
    explicit BlockNode(int16_t type) : VaultNode(type, QORUnicodeString()) {}
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
    static void operator delete(void*) noexcept {}
};
constexpr std::size_t kNodeBytes =
    (sizeof(BlockNode) + alignof(BlockNode) - 1) / alignof(BlockNode) * alignof(BlockNode);

} // namespace

VaultNode* NodeBlocks::make(int16_t type, bool root) {
    if (VAULTCLIENT_MEMORY_CHECKER) return new VaultNode(type, QORUnicodeString());
    if (root) {
        auto* node = new BlockRoot(type);
        owner_ = node;
        block_ = nullptr;
        return node;
    }
    auto* owner = static_cast<BlockOwner*>(static_cast<BlockRoot*>(owner_));
    if (!owner) return new VaultNode(type, QORUnicodeString());
    if (!block_ || used_ + kNodeBytes > size_) {
        std::size_t size = block_ ? std::min(2 * size_, kLargestBlock) : kFirstBlock;
        block_ = static_cast<char*>(::operator new(size));
        owner->last = new (block_) BlockHeader{owner->last};
        size_ = size;
        used_ = kNodesStart;
    }
    auto* node = new (block_ + used_) BlockNode(type);
    used_ += kNodeBytes;
    return node;
}

} // namespace vaultclient::detail
