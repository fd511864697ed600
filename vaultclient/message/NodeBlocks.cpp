// Node storage of the reader: blocks of nodes (detail/NodeBlocks.h).

#include "vaultclient/message/detail/NodeBlocks.h"

#include "vaultclient/core/detail/MemoryChecker.h"
#include "vaultclient/message/VaultNode.h"

#include <algorithm>
#include <new>

namespace vaultclient::detail {

namespace {

// At the start of each block: its nodes still alive, and whether the reader may still make
// nodes in it.
struct BlockHeader {
    std::size_t live;
    bool open;
};

// Blocks grow from the first, so that a small message takes little, to the largest. Each node
// is preceded by the address of its block's header, so that its delete finds the block.
constexpr std::size_t kFirstBlock = 2 << 10, kLargestBlock = 64 << 10;
constexpr std::size_t kNodesStart = (sizeof(BlockHeader) + 15) / 16 * 16;

void giveBack(BlockHeader* header) {
    ::operator delete(static_cast<void*>(header));
}

BlockHeader*& headerOf(void* node) {
    return *(static_cast<BlockHeader**>(node) - 1);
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
constexpr std::size_t kLink =
    (sizeof(void*) + alignof(BlockNode) - 1) / alignof(BlockNode) * alignof(BlockNode);
constexpr std::size_t kNodeBytes =
    kLink + (sizeof(BlockNode) + alignof(BlockNode) - 1) / alignof(BlockNode) * alignof(BlockNode);
static_assert(kNodesStart % alignof(BlockNode) == 0, "nodes start aligned");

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
        char* block = static_cast<char*>(::operator new(size));
        new (block) BlockHeader{0, true};
        letGo(block_);
        block_ = block;
        size_ = size;
        used_ = kNodesStart;
    }
    char* slot = block_ + used_ + kLink;
    auto* node = new (slot) BlockNode(type);
    headerOf(slot) = reinterpret_cast<BlockHeader*>(block_);
    used_ += kNodeBytes;
    ++reinterpret_cast<BlockHeader*>(block_)->live;
    return node;
}

} // namespace vaultclient::detail
