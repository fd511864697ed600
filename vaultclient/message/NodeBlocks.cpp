// Node storage of the reader: blocks of nodes (detail/NodeBlocks.h).

#include "vaultclient/message/detail/NodeBlocks.h"

#include "vaultclient/core/detail/MemoryChecker.h"
#include "vaultclient/message/VaultNode.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace vaultclient::detail {

namespace {

// At the start of each block: the references to it. Nodes of one tree may be deleted on several
// threads at once (a node taken out of its tree, deleted while the tree is), so the count is
// atomic, and the one that drops it to zero gives the block back. While the reader makes nodes
// in a block it holds kReaderHold, far more than a block has nodes, and counts the nodes it
// makes on its own; when it lets the block go it gives back its hold less those nodes, so that
// the count is then the nodes still alive. Making a node thus costs no atomic operation.
constexpr std::size_t kReaderHold = std::size_t{1} << (4 * sizeof(std::size_t));
struct BlockHeader {
    std::atomic<std::size_t> references;
    std::size_t size; // of the whole block, in bytes
};

// Blocks grow from the first, so that a small message takes little, to the largest. Each node
// is preceded by the address of its block's header, so that its delete finds the block.
constexpr std::size_t kFirstBlock = 2 << 10, kLargestBlock = 64 << 10;
constexpr std::size_t kNodesStart = (sizeof(BlockHeader) + 15) / 16 * 16;

void release(BlockHeader* header, std::size_t references = 1) {
    if (header->references.fetch_sub(references, std::memory_order_acq_rel) != references) return;
    unpoisonMemory(header, header->size);
    header->~BlockHeader();
    ::operator delete(static_cast<void*>(header));
}

BlockHeader*& headerOf(void* node) {
    return *(static_cast<BlockHeader**>(node) - 1);
}

// The link in front of each node, sized to keep the nodes aligned.
constexpr std::size_t kLink =
    (sizeof(void*) + alignof(VaultNode) - 1) / alignof(VaultNode) * alignof(VaultNode);

// A node in a block; only its storage differs from a VaultNode's.
class BlockNode final : public VaultNode {
public:
    explicit BlockNode(int16_t type) : VaultNode(type, QORUnicodeString()) {}

    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
    // The slot is dead from now on (a memory checker reports any use of it); the block goes
    // with its last reference.
    static void operator delete(void* p) noexcept {
        BlockHeader* header = headerOf(p);
        poisonMemory(static_cast<char*>(p) - kLink, kLink + sizeof(BlockNode));
        release(header);
    }
};
constexpr std::size_t kNodeBytes =
    kLink + (sizeof(BlockNode) + alignof(BlockNode) - 1) / alignof(BlockNode) * alignof(BlockNode);
static_assert(kNodesStart % alignof(BlockNode) == 0 && kLink % alignof(BlockNode) == 0,
              "nodes start aligned");

// The reader lets a block go: its hold less the nodes it made there.
void letGo(char* block, std::size_t used) {
    release(reinterpret_cast<BlockHeader*>(block), kReaderHold - (used - kNodesStart) / kNodeBytes);
}
} // namespace

NodeBlocks::~NodeBlocks() {
    if (block_) letGo(block_, used_);
}

VaultNode* NodeBlocks::make(int16_t type) {
    if (!block_ || used_ + kNodeBytes > size_) {
        std::size_t size = block_ ? std::min(2 * size_, kLargestBlock) : kFirstBlock;
        char* block = static_cast<char*>(::operator new(size));
        new (block) BlockHeader{{kReaderHold}, size};
        // Slots not yet handed out are dead to a memory checker.
        poisonMemory(block + kNodesStart, size - kNodesStart);
        if (block_) letGo(block_, used_);
        block_ = block;
        size_ = size;
        used_ = kNodesStart;
    }
    char* slot = block_ + used_ + kLink;
    unpoisonMemory(slot - kLink, kLink + sizeof(BlockNode));
    headerOf(slot) = reinterpret_cast<BlockHeader*>(block_);
    auto* node = new (slot) BlockNode(type);
    used_ += kNodeBytes;
    return node;
}

} // namespace vaultclient::detail
