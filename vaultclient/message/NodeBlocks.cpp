// Node storage of the reader: blocks of nodes (detail/NodeBlocks.h).

#include "vaultclient/message/detail/NodeBlocks.h"

#include "vaultclient/core/detail/MemoryChecker.h"
#include "vaultclient/message/VaultNode.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace vaultclient::detail {

namespace {

// At the start of each block: its nodes still alive, and whether the reader may still make
// nodes in it.
struct BlockHeader {
    std::size_t live;
    bool open;
};

// Blocks grow from the first, so that a small message takes little, to the largest. Every
// block starts at a multiple of the largest size, so that a node finds its block's header from
// its own address.
constexpr std::size_t kFirstBlock = 2 << 10, kLargestBlock = 64 << 10;
constexpr std::align_val_t kBlockAlignment{kLargestBlock};
constexpr std::size_t kNodesStart = (sizeof(BlockHeader) + 15) / 16 * 16;

void giveBack(BlockHeader* header) {
    ::operator delete(static_cast<void*>(header), kBlockAlignment);
}

// The node's address less its offset in the block (no integer turned back into a pointer).
BlockHeader* headerOf(void* node) {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(node) & (uintptr_t{kLargestBlock} - 1);
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(node) - offset);
}

// A node in a block; only its storage differs from a VaultNode's.
class BlockNode final : public VaultNode {
public:
    explicit BlockNode(int16_t type) : VaultNode(type, QORUnicodeString()) {}

    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
    // The block goes with its last node, once the reader has let it go.
    static void operator delete(void* p) noexcept {
        BlockHeader* header = headerOf(p);
        if (--header->live == 0 && !header->open) giveBack(header);
    }
};
constexpr std::size_t kNodeBytes =
    (sizeof(BlockNode) + alignof(BlockNode) - 1) / alignof(BlockNode) * alignof(BlockNode);

void letGo(char* block) {
    if (!block) return;
    auto* header = reinterpret_cast<BlockHeader*>(block);
    header->open = false;
    if (header->live == 0) giveBack(header);
}

} // namespace

NodeBlocks::~NodeBlocks() {
    letGo(block_);
}

VaultNode* NodeBlocks::make(int16_t type) {
    if (VAULTCLIENT_MEMORY_CHECKER) return new VaultNode(type, QORUnicodeString());
    if (!block_ || used_ + kNodeBytes > size_) {
        std::size_t size = block_ ? std::min(2 * size_, kLargestBlock) : kFirstBlock;
        char* block = static_cast<char*>(::operator new(size, kBlockAlignment));
        new (block) BlockHeader{0, true};
        letGo(block_);
        block_ = block;
        size_ = size;
        used_ = kNodesStart;
    }
    auto* node = new (block_ + used_) BlockNode(type);
    used_ += kNodeBytes;
    ++reinterpret_cast<BlockHeader*>(block_)->live;
    return node;
}

} // namespace vaultclient::detail
