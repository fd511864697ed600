// One parsed tree used by several threads at once: read by four, or deleted on one thread while
// nodes taken out of it are deleted on another. Run under ThreadSanitizer in CI (and under the
// address checker with its leak check); the block count shows a lost release in any build.

#include "tests/support/AllocationCounter.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Lets n threads go at once: each arrives and waits until all have.
class StartTogether {
public:
    explicit StartTogether(int n) : n_(n) {}
    void arrive() {
        waiting_.fetch_add(1);
        while (waiting_.load() < n_) std::this_thread::yield();
    }

private:
    const int n_;
    std::atomic<int> waiting_{0};
};

std::string sequenceOf(int attrs) {
    std::string text = "<?xml version=\"1.0\" ?><Instance Name=\"p\"><Sequence Name=\"s\">";
    for (int i = 0; i < attrs; ++i)
        text += "<Attr Name=\"a" + std::to_string(i) + "\" Val=\"" + std::to_string(i) + "\"/>";
    return text + "</Sequence></Instance>";
}

} // namespace

// A node taken out of its parsed tree shares the tree's storage; deleting the taken-out nodes on
// one thread while the tree is deleted on another gives every block back, round after round.
TEST(SharedTree, TakenOutNodesDeletedWhileTheirTreeIsDeleted) {
    const std::string text = sequenceOf(2000);
    VaultNode::DeleteTree(VaultNode::fromString(text)); // first use fills caches
    const int64_t live = vctest::liveAllocations();
    for (int round = 0; round < 300; ++round) {
        VaultNode* root = VaultNode::fromString(text);
        ASSERT_NE(root, nullptr);
        QORListPtrVaultNode* list = nullptr;
        root->getFirstChild()->getChildNodes(&list);
        ASSERT_NE(list, nullptr);
        std::vector<VaultNode*> taken;
        taken.reserve(1000);
        for (int32_t i = 1; i <= list->Size(); i += 2) taken.push_back((*list)[i]);
        for (VaultNode* n : taken) list->RemoveValue(n);
        StartTogether start(2);
        std::thread tree([&] {
            start.arrive();
            VaultNode::DeleteTree(root);
        });
        std::thread nodes([&] {
            start.arrive();
            for (VaultNode* n : taken) delete n;
        });
        tree.join();
        nodes.join();
    }
    EXPECT_EQ(vctest::liveAllocations(), live);
}

// Four threads walk one parsed tree with every getter at once: each reads what the text holds,
// and reading writes nothing that another thread reads.
TEST(SharedTree, FourThreadsReadOneTree) {
    std::string text = "<?xml version=\"1.0\" ?><Instance Name=\"p\">";
    for (int s = 0; s < 8; ++s) {
        text += "<Sequence Name=\"s" + std::to_string(s) + "\">";
        for (int i = 0; i < 300; ++i) {
            text +=
                "<Attr Name=\"a" + std::to_string(i) + "\" Val=\"" + std::to_string(s * i) + "\"/>";
            if (i % 50 == 0) text += "<Attr Name=\"Name\" Val=\"C3A97465\"/>"; // "éte"
        }
        text += "<Attr Name=\"flag\" Val=\"true\"/><Attr Name=\"bytes\" Val=\"00FF\"/></Sequence>";
    }
    text += "</Instance>";
    VaultNode* root = VaultNode::fromString(text);
    vctest::TreeGuard guard{root};
    ASSERT_NE(root, nullptr);
    std::atomic<int> wrong{0};
    StartTogether start(4);
    std::vector<std::thread> readers;
    readers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            start.arrive();
            for (int pass = 0; pass < 3; ++pass) {
                int s = 0;
                for (VaultNode* seq = root->getFirstChild(); seq;
                     seq = seq->getNextSibling(), ++s) {
                    QORUnicodeString name;
                    seq->getName(name);
                    if (name.str() != "s" + std::to_string(s) || seq->getType() != 3) ++wrong;
                    QORListPtrVaultNode* list = nullptr;
                    seq->getChildNodes(&list);
                    if (!list || list->Size() != 308 || seq->getSecondChild() != (*list)[2])
                        ++wrong;
                    int i = 0;
                    for (VaultNode* a = seq->getFirstChild(); a; a = a->getNextSibling()) {
                        QORUnicodeString n, v;
                        a->getName(n);
                        a->getStringValue(v);
                        if (n.str() == "Name") {
                            if (v.str() != "\xC3\xA9te") ++wrong;
                        } else if (n.str() == "flag") {
                            uint8_t flag = 0;
                            if (a->getBooleanValue(flag) != 0 || flag != 1) ++wrong;
                        } else if (n.str() == "bytes") {
                            unsigned char b[2] = {1, 1};
                            _SEQUENCE_SEQUENCE_octet seqOfBytes(2, 2, b, 0);
                            if (a->getByteValue(seqOfBytes) != 0 || b[0] != 0 || b[1] != 0xFF)
                                ++wrong;
                        } else {
                            int32_t number = -1, longNumber = -1;
                            a->getIntValue(number);
                            a->getLongValue(longNumber);
                            if (n.str() != "a" + std::to_string(i) || number != s * i ||
                                longNumber != s * i || a->getParent() != seq)
                                ++wrong;
                            ++i;
                        }
                    }
                    if (i != 300 || seq->getElemtentAt(308) == nullptr ||
                        seq->getElemtentAt(309) != nullptr)
                        ++wrong;
                }
                if (s != 8 || root->childCount() != 8) ++wrong;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
}
